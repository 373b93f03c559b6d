// The program's control client against a fake daemon that answers with whatever bytes a case
// holds: every malformed reply or event is an error for the call (or a dropped connection),
// never an exception out of the client's reading thread.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Tunnel/ControlClient.h"

namespace veltrune::platform::control {
namespace {

using namespace std::chrono_literals;

// Puts a four-byte big-endian length before the body: 300 bytes give 00 00 01 2C. Each cast to
// char keeps only the low eight bits of the shifted value.
std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + body;
}

// Accepts one connection at a time; answers the first request of each with `answer`, in which
// "$ID" stands for the request's id.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::string answer) : answer_(std::move(answer)) {
    char pattern[] = "/tmp/packetmoor-client-XXXXXX";
    // mkdtemp fills in the pattern in place and creates the directory, so each daemon has a socket
    // path of its own.
    dir_ = ::mkdtemp(pattern);
    path_ = dir_ + "/control.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    // Started last, when the socket is already listening: a client may connect as soon as the
    // constructor returns, even before the thread reaches accept.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    // The flag is set before shutdown wakes a blocked accept, and the descriptor is closed only
    // after the join, when serve no longer uses it. serve may also be waiting for a client to hang
    // up, so clients have to go first; the tests declare them after the daemon, which destroys
    // them earlier.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::uint8_t header[4];
      // MSG_WAITALL waits for all four bytes. A client that leaves without a request gives a short
      // read, and the loop goes on to the next connection.
      if (::recv(fd, header, 4, MSG_WAITALL) == 4) {
        std::string body((header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3], '\0');
        ::recv(fd, body.data(), body.size(), MSG_WAITALL);
        const auto id = std::to_string(nlohmann::json::parse(body)["id"].get<std::uint64_t>());
        auto answer = answer_;
        // Ends because the inserted digits can never form another "$ID".
        for (auto at = answer.find("$ID"); at != std::string::npos; at = answer.find("$ID")) answer.replace(at, 3, id);
        const auto bytes = frame(answer);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Then holds the connection until the client lets go.
        char byte;
        // Closing right after the answer could let the client see a lost connection where the case
        // is about the reply.
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
      }
      ::close(fd);
    }
  }

  std::string answer_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  // Shared between the test's thread and the serving thread, hence atomic, like the connection
  // count.
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(ControlClient, MalformedRepliesAndEventsAreErrorsNeverExceptions) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // Some answers carry the call's id and are wrong elsewhere. Others, such as the events or the id
  // given as text, cannot be matched to the call, yet it must still end with the malformed error.
  const std::vector<Case> cases = {
      {"not JSON", "{\"id\":$ID,"},
      {"not an object", "[1,2,3]"},
      {"ok not a boolean", R"({"id":$ID,"ok":"yes","result":{"status":3}})"},
      {"no ok", R"({"id":$ID,"result":{"status":3}})"},
      {"result not an object", R"({"id":$ID,"ok":true,"result":[3]})"},
      {"status a text", R"({"id":$ID,"ok":true,"result":{"status":"connected"}})"},
      {"status out of range", R"({"id":$ID,"ok":true,"result":{"status":99}})"},
      {"status fractional", R"({"id":$ID,"ok":true,"result":{"status":3.5}})"},
      {"id a text", R"({"id":"$ID","ok":true,"result":{"status":3}})"},
      {"error code a number", R"({"id":$ID,"ok":false,"error":{"code":5,"message":"m"}})"},
      {"error not an object", R"({"id":$ID,"ok":false,"error":"failed"})"},
      {"refusal with a numeric code", R"({"id":null,"ok":false,"error":{"code":5,"message":7}})"},
      {"event with a text status", R"({"event":"status","status":"3"})"},
      {"event with a numeric name", R"({"event":1,"status":3})"},
      {"event error code a text", R"({"event":"status","status":1,"error":{"domain":"d","code":"x","message":"m"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(c.answer);
    ControlClient client(daemon.path(), 2s);
    std::atomic<int> events{0};
    // Atomic, because the handler may run on the client's reading thread while the test reads the
    // count.
    client.setEventHandler([&](const StatusEvent&) { ++events; });
    ASSERT_EQ(client.connect(), std::nullopt);
    const auto result = client.status();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code, kErrorMalformed);
    EXPECT_EQ(events, 0);
    // events is declared after the client and so is destroyed before it, while the handler still
    // refers to it; the client is therefore closed first.
    client.close();
  }
}

TEST(ControlClient, TypedResultsAreCheckedToo) {
  {
    // The reply itself is well formed here; only a field inside the profile has the wrong type, so
    // the check has to happen when the result is converted.
    FakeDaemon daemon(R"({"id":$ID,"ok":true,"result":{"profile":{"enabled":"yes"}}})");
    ControlClient client(daemon.path(), 2s);
    ASSERT_EQ(client.connect(), std::nullopt);
    const auto result = client.loadProfile();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code, kErrorMalformed);
  }
  {
    // The space and the exclamation mark are outside the base64 alphabet.
    FakeDaemon daemon(R"({"id":$ID,"ok":true,"result":{"data":"not base64!"}})");
    ControlClient client(daemon.path(), 2s);
    ASSERT_EQ(client.connect(), std::nullopt);
    const auto result = client.sendProviderMessage({'h', 'i'});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->code, kErrorMalformed);
  }
  {
    // The counterpart to the failures: a correct reply over the same path succeeds, and the number
    // 3 becomes TunnelStatus::connected.
    FakeDaemon daemon(R"({"id":$ID,"ok":true,"result":{"status":3}})");
    ControlClient client(daemon.path(), 2s);
    ASSERT_EQ(client.connect(), std::nullopt);
    EXPECT_EQ(client.status().value, TunnelStatus::connected);
  }
}

}  // namespace
}  // namespace veltrune::platform::control
