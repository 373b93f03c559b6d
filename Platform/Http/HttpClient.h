#pragma once
// One HTTP layer for both processes. Requests run on the client's worker thread and complete on
// that same background thread; certificates are always verified; redirects are never followed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltrune::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE; anything else fails with Kind::other
  std::string url;              // http or https only; anything else fails with Kind::invalidUrl
  Headers headers;              // values are stripped of control characters before sending;
                                // a name that is not an HTTP token fails with Kind::other
  std::string body;             // not sent with GET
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
  // Cancels what is still pending: each such completion runs with Kind::cancelled before the
  // destructor returns. When the last owner lets go inside one of the client's own completions,
  // the worker finishes that shutdown after the completion returns.
  virtual ~HttpClient() = default;
  // Queues the request; any thread may call it, also a completion. `completion` runs exactly
  // once on the client's worker thread (also when the client is destroyed first: then with
  // Kind::cancelled). Never blocks on the network.
  virtual void send(Request request, Completion completion) = 0;
};

// What a header value becomes on the wire: every control character (C0 and DEL) removed, so a
// value cannot end the header line and smuggle in another one.
std::string stripControlCharacters(std::string_view value);

struct HttpOptions {
  std::string caFile;                          // extra trust anchors (PEM), trusted besides the
                                               // system store; empty: the system store only.
                                               // Unreadable: every request fails with Kind::tls
  std::size_t maxBodyBytes = 8 * 1024 * 1024;  // larger replies fail with Kind::tooLarge
  int socketMark = 0;                          // SO_MARK for the daemon's own sockets; 0: none.
                                               // Cannot be set: the request fails with
                                               // Kind::connect rather than leave unmarked
};

// libcurl on one worker thread. Certificates and host names are always verified; redirects are
// returned as responses, never followed. Cookies set by replies are kept in memory for this
// client only and sent with its later requests (nothing is written to disk).
std::unique_ptr<HttpClient> makeCurlHttpClient(HttpOptions options = {});

// True when the HTTP layer's URL parser takes `text` as a whole absolute URL.
bool isWellFormedUrl(const std::string& text);

}  // namespace veltrune::http
