#pragma once
// One HTTP layer for both processes. Requests run on the client's worker thread and complete on
// that same background thread; certificates are always verified; redirects are never followed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace veltrune::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE
  std::string url;
  Headers headers;              // values are stripped of control characters before sending
  std::string body;
  std::chrono::milliseconds timeout{60'000};  // whole request, connect included
};

struct Response {
  long status = 0;
  Headers headers;              // names lower-cased
  std::string body;             // at most maxBodyBytes
};

// A failure below HTTP: nothing usable came back. An HTTP error status is a Response, not this.
struct TransportError {
  enum class Kind { connect, timeout, tls, tooLarge, invalidUrl, cancelled, other };
  Kind kind = Kind::other;
  std::string message;          // never holds header values or bodies
};

using Result = std::variant<Response, TransportError>;
using Completion = std::function<void(Result)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Queues the request; `completion` runs exactly once on the client's worker thread (also when
  // the client is destroyed first: then with Kind::cancelled).
  virtual void send(Request request, Completion completion) = 0;
};

struct HttpOptions {
  std::string caFile;                          // extra trust anchor (PEM); empty: the system store
  std::size_t maxBodyBytes = 8 * 1024 * 1024;  // larger replies fail with Kind::tooLarge
  int socketMark = 0;                          // SO_MARK for the daemon's own sockets; 0: none
};

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpOptions options = {});

}  // namespace veltrune::http
