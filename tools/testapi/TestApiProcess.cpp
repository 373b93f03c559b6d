/*
 * Spawns a Python server wired to two pipes, learns its ports from one line of its output, then
 * talks to it in hand-written HTTP. The constructor does the whole start: temporary folder, pipes,
 * arguments and environment, spawn, then the READY line, whose JSON fills the ports and the CA
 * path that the URL builders and admin() rely on. The shortcuts at the end are single admin()
 * calls, each opening its own connection. stop() undoes the start and serves both the destructor
 * and failed starts.
 */
#include "tools/testapi/TestApiProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace veltrune::testapi {
namespace {

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("test API: " + what);
}

std::string randomAppKey() {
  // 16 random bytes in base64, the form the real key has.
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device random;
  // Two spare zero bytes bring 16 up to 18, a multiple of three, so the loop below needs no case
  // for a short last group.
  unsigned char bytes[18] = {};
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(random());
  std::string out;
  for (int i = 0; i < 18; i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  // 18 bytes gave 24 characters, but 128 bits fill only 22 (21 of six bits, one holding the last
  // two); the two made purely from the zero bytes give way to "==".
  out.resize(22);
  return out + "==";
}

// Reads one line from `fd` within `deadline`; empty when the child closed its output first.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    // Worked out afresh for every byte, so a child that trickles output cannot stretch the
    // deadline. A poll that times out loops back to here and throws.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw failure("no READY line in time");
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of output drops a partly read line: only text ended by a newline counts.
    if (got <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

TestApiProcess::TestApiProcess(TestApiOptions options) : options_(std::move(options)) {
  if (options_.appKey.empty()) options_.appKey = randomAppKey();
  char dirTemplate[] = "/tmp/veltrune-testapi-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) throw failure("mkdtemp failed");
  workDir_ = dirTemplate;
  const std::string caOut = workDir_ + "/ca.pem";

  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts. A stray copy of
  // the stdin write end would keep the child from seeing end of file when stop() closes ours.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw failure("pipe failed");

  std::vector<std::string> args = {VELTRUNE_PYTHON3, VELTRUNE_TESTAPI_SCRIPT, "--ca-out", caOut,
                                   "--relay", options_.relay, "--email", options_.email,
                                   "--colleague-email", options_.colleagueEmail, "--exit-with-stdin"};
  args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  std::vector<char*> argv;
  // argv and envp hold pointers into the strings of args and env, so neither vector may change
  // between here and the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The password and the key travel in the environment, not on a command line others can read.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited variables with this 17-character prefix are left out, so the values added below
    // are the only ones the child sees.
    if (std::strncmp(*e, "VELTRUNE_TESTAPI_", 17) != 0) env.emplace_back(*e);
  }
  env.push_back("VELTRUNE_TESTAPI_PASSWORD=" + options_.password);
  env.push_back("VELTRUNE_TESTAPI_COLLEAGUE_PASSWORD=" + options_.colleaguePassword);
  env.push_back("VELTRUNE_TESTAPI_APP_KEY=" + options_.appKey);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made by dup2 lack the close-on-exec flag and survive into the child. Standard
  // error is not redirected, so its messages appear with the test's own.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // posix_spawn returns the error number itself, hence strerror(rc) further down. Our copies of
  // the child's ends are closed right after; with out[1] still open here, readLine() would never
  // see the end of output if the child died.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    // No child exists, so stop() must find nothing to signal. It is called by hand because a
    // constructor that throws gets no destructor call.
    pid_ = -1;
    stop();
    throw failure(std::string("cannot start ") + VELTRUNE_PYTHON3 + ": " + std::strerror(rc));
  }

  std::string line;
  try {
    line = readLine(out[0], std::chrono::steady_clock::now() + options_.startTimeout);
  } catch (...) {
    ::close(out[0]);
    stop();
    throw;
  }
  ::close(out[0]);
  const std::string prefix = "READY ";
  if (line.rfind(prefix, 0) != 0) {
    stop();
    throw failure("did not start (see its standard error)");
  }
  const auto ready = nlohmann::json::parse(line.substr(prefix.size()));
  primary_ = ready.at("primary").get<int>();
  fallback_ = ready.at("fallback").get<int>();
  admin_ = ready.at("admin").get<int>();
  caFile_ = ready.at("caFile").get<std::string>();
}

TestApiProcess::~TestApiProcess() { stop(); }

// Safe to repeat: each member is reset once released. The folder goes last, when the child has
// ended.
void TestApiProcess::stop() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 50 && !reaped; ++i) {  // 5 s grace
      // WNOHANG makes this a check rather than a wait, so a child that exits quickly costs about
      // one 100 ms pause.
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!workDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
    workDir_.clear();
  }
}

std::string TestApiProcess::primaryUrl() const {
  return "https://127.0.0.1:" + std::to_string(primary_);
}

std::string TestApiProcess::fallbackUrl() const {
  return "https://127.0.0.1:" + std::to_string(fallback_);
}

nlohmann::json TestApiProcess::admin(const std::string& method, const std::string& path,
                                     const nlohmann::json& body) {
  // A null body, the default, sends no payload and Content-Length 0 instead of the text "null".
  const std::string payload = body.is_null() ? std::string() : body.dump();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure("socket failed");
  // Ten seconds for each blocking send or receive, not for the call as a whole.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(admin_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw failure("admin port refused");
  }
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" +
                              payload;
  for (std::size_t sent = 0; sent < request.size();) {
    // send() may take only part of the request, so the loop goes on from what was accepted.
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw failure("admin send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[16384];
  // "Connection: close" lets the end of the stream mark the end of the reply; Content-Length is
  // not consulted.
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto headEnd = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) {
    throw failure("bad admin reply to " + method + " " + path);
  }
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so atoi reads from 9 and stops after 404.
  const int status = std::atoi(reply.c_str() + reply.find(' ') + 1);
  // Parsed before the status is looked at, so error replies must carry JSON too; their "error"
  // text goes into the exception.
  auto json = nlohmann::json::parse(reply.substr(headEnd + 4));
  if (status < 200 || status > 299) {
    throw failure(method + " " + path + ": " + json.value("error", std::to_string(status)));
  }
  return json;
}

int TestApiProcess::addFault(const nlohmann::json& rule) {
  // The reply lists ids in an array; the first is returned.
  return admin("POST", "/faults", rule).at("ids").at(0).get<int>();
}

void TestApiProcess::clearFaults() { admin("DELETE", "/faults"); }

nlohmann::json TestApiProcess::requests() { return admin("GET", "/requests").at("requests"); }

void TestApiProcess::clearRequests() { admin("DELETE", "/requests"); }

void TestApiProcess::setListenerUp(const std::string& name, bool up) {
  // The nested braces build a JSON object, such as {"up": false}.
  admin("POST", "/listeners/" + name, {{"up", up}});
}

nlohmann::json TestApiProcess::patchState(const nlohmann::json& changes) {
  return admin("PATCH", "/state", changes);
}

std::string TestApiProcess::issueToken(const std::string& email) {
  // An empty address means the main account from the options, not the colleague.
  return admin("POST", "/tokens", {{"email", email.empty() ? options_.email : email}})
      .at("token")
      .get<std::string>();
}

void TestApiProcess::revokeTokens() { admin("DELETE", "/tokens"); }

std::string TestApiProcess::mintSsoCode(const std::string& email) {
  return admin("POST", "/sso/codes", {{"email", email.empty() ? options_.email : email}})
      .at("code")
      .get<std::string>();
}

}  // namespace veltrune::testapi
