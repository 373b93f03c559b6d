// The share's HTTP server over real loopback sockets: a table of requests with exact answers,
// files byte for byte, the limits and time-outs, access by local address, peers that leave
// mid-answer, folders swapped under it, names that are not UTF-8, listing memory, stop(), and
// curl and wget as real clients.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "App/FileShare/FileShareHttpServer.h"
#include "App/FileShare/FileShareHtml.h"
#include "App/FileShare/FileShareRequest.h"
#include "RawClient.h"
#include "Shared/DescriptorLimit.h"
#include "TempTree.h"
#include "tests/Support/HeldPort.h"

namespace veltrune::fileshare {
namespace {

using namespace std::chrono_literals;

constexpr std::time_t kFixedTime = 1714554420;  // 2024-05-01 09:07 UTC

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string htmlHead(int status, std::size_t length) {
  return std::string(status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 500 Internal Server Error\r\n") +
         "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

std::string fileHead(std::string_view type, std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

using veltrune::testing::mustHappenWithin;
using veltrune::testing::waitUntil;

// A folder reader for the handler that reads a few entries per call and can be held, as a folder
// on a network mount that stopped answering: while held, every call waits (twice
// mustHappenWithin() at most, so a fault fails the test instead of hanging it). Released with
// `failWhenReleased`, the calls that were waiting fail with EIO.
class HeldReader : public std::enable_shared_from_this<HeldReader> {
 public:
  FolderReader function() {
    return [self = shared_from_this()](int folder, char* buffer, std::size_t size) {
      return self->read(folder, buffer, size);
    };
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  void failWhenReleased() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }
  // One read that is held fails, the others stay held.
  void failOne() {
    std::lock_guard lock(mutex_);
    failOne_ += 1;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  long read(int folder, char* buffer, std::size_t size) {
    {
      std::unique_lock lock(mutex_);
      ++calls_;
      if (held_) {
        ++waiting_;
        changed_.wait_for(lock, 2 * mustHappenWithin(), [this] { return !held_ || failOne_ > 0; });
        --waiting_;
        if (held_ && failOne_ > 0) {
          failOne_ -= 1;
          errno = EIO;
          return -1;
        }
        if (fail_) {
          errno = EIO;
          return -1;
        }
      }
    }
    return ::syscall(SYS_getdents64, folder, buffer, std::min<std::size_t>(size, 512));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool fail_ = false;
  int waiting_ = 0;
  int calls_ = 0;
  int failOne_ = 0;
};

class FileShareHttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
    raiseDescriptorLimit();  // as the program does: the floods below hold hundreds of sockets
  }

  void SetUp() override {
    root = tree.path() / "share";
    tree.write("share/hello.txt", "hello");
    tree.write("share/a b.txt", "space");
    tree.write("share/empty.bin", "");
    tree.write("share/sub/inner.md", "# inner\n");
    tree.write("outside.txt", "secret");
    big = randomBytes((1u << 20) + 1, 7);
    tree.write("share/big.bin", big);
    std::filesystem::create_symlink("hello.txt", root / "link_in");
    std::filesystem::create_symlink("../outside.txt", root / "link_out");
    std::filesystem::create_symlink("../missing.txt", root / "link_out_missing");
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    options.port = 0;
    options.bindAddress = "127.0.0.1";
    options.allowLoopback = true;
    // A test's own clients may take long between connect and request, or between reads, on a
    // loaded machine: the deadlines are set short only by the tests about them.
    options.headTimeout = 4 * mustHappenWithin();
    options.sendStallTimeout = 4 * mustHappenWithin();
    options.lingerTimeout = 500ms;
  }

  // The threads of a stopped server end on their own; no test leaves them to the next.
  void TearDown() override {
    server.reset();
    handler.reset();
    EXPECT_TRUE(waitUntil([] { return FileShareHttpServer::threadsRunning() == 0; }));
  }

  // The shipped stall rule, its time kScale times shorter and its rate as many times higher,
  // so the bytes a peer must take in the time kept are the shipped ones.
  static constexpr int kScale = 10;
  void useShippedStallRuleScaledDown() {
    const FileShareHttpOptions shipped;
    options.sendStallTimeout = shipped.sendStallTimeout / kScale;
    options.sendStallMinimumRate = shipped.sendStallMinimumRate * kScale;
  }

  void startServer() {
    server.reset();
    handler = std::make_shared<FileShareRequestHandler>(
        root.string(),
        [this](ShareLogLevel level, std::string_view m) {
          std::lock_guard lock(logMutex);
          logLines.push_back({level, std::string(m)});
        },
        handling);
    server = std::make_unique<FileShareHttpServer>(options, handler);
    const auto error = server->start();
    ASSERT_FALSE(error) << *error;
    port = server->port();
  }

  // Four workers, a folder "many" of 2000 files (about 170 calls of the reader), and listings
  // whose every read of a folder waits until the returned reader lets it go.
  std::shared_ptr<HeldReader> startWithHeldListings() {
    makeMany("many", 2000);
    auto reader = std::make_shared<HeldReader>();
    reader->hold(true);
    handling.readEntries = reader->function();
    options.workerThreads = 4;
    options.headTimeout = 4 * mustHappenWithin();
    startServer();
    return reader;
  }

  // A folder of `count` empty files named file-00000.txt and up, listed in that order.
  std::vector<FileShareEntry> makeMany(const std::string& folder, int count) {
    std::filesystem::create_directories(root / folder);
    std::vector<FileShareEntry> entries;
    char name[32];
    for (int i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "file-%05d.txt", i);
      const auto path = root / folder / name;
      std::ofstream{path};
      struct stat st {};
      ::stat(path.c_str(), &st);
      entries.push_back({name, false, "/" + folder + "/" + percentEncodeName(name), "0 B",
                         formatDate(std::chrono::system_clock::from_time_t(st.st_mtime))});
    }
    return entries;
  }

  RawResult exchange(const std::string& request, const char* source = nullptr) {
    RawClient client(port, "127.0.0.1", source);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.readAll();
  }

  std::vector<std::pair<ShareLogLevel, std::string>> logs() {
    std::lock_guard lock(logMutex);
    return logLines;
  }

  TempTree tree;
  std::filesystem::path root;
  std::string big;
  FileShareHttpOptions options;
  FileShareHandlerOptions handling;
  std::shared_ptr<FileShareRequestHandler> handler;
  std::unique_ptr<FileShareHttpServer> server;
  std::uint16_t port = 0;
  std::mutex logMutex;
  std::vector<std::pair<ShareLogLevel, std::string>> logLines;
};

struct RequestCase {
  std::string name;
  std::string target;  // sent as "GET <target> HTTP/1.1"
  int status;
  std::string contentType;  // for 200
  std::string body;         // 200: the exact body for files, a part of it for listings
  std::string errorTitle;
  std::string errorMessage;
};

TEST_F(FileShareHttpServerTest, TableOfRequests) {
  startServer();
  const RequestCase cases[] = {
      {"root", "/", 200, "text/html; charset=utf-8", "<div class=\"nav-actions\"><span></span></div>", "", ""},
      {"rootQuery", "/?sort=x", 200, "text/html; charset=utf-8", "<title>Index of /</title>", "", ""},
      {"space", "/a%20b.txt", 200, "text/plain; charset=utf-8", "space", "", ""},
      {"file", "/hello.txt", 200, "text/plain; charset=utf-8", "hello", "", ""},
      {"linkInside", "/link_in", 200, "text/plain; charset=utf-8", "hello", "", ""},
      {"subfolder", "/sub", 200, "text/html; charset=utf-8",
       "<a href=\"/\" class=\"back-link\">返回上一级</a>", "", ""},
      {"subfolderSlash", "/sub/", 200, "text/html; charset=utf-8", "<a href=\"/sub/inner%2Emd\" class=\"\">", "", ""},
      {"malformedEscape", "/%zz", 500, "", "", "找不到文件", "/%zz 不存在"},
      {"missing", "/docs/a.txt", 500, "", "", "找不到文件", "/docs/a.txt 不存在"},
      {"dotDot", "/../x", 500, "", "", "访问被拒绝", "请求的路径不在共享目录内"},
      {"dotDotDeep", "/a/../../x", 500, "", "", "访问被拒绝", "请求的路径不在共享目录内"},
      {"encodedDotDot", "/%2e%2e/outside.txt", 500, "", "", "访问被拒绝", "请求的路径不在共享目录内"},
      {"encodedSlashes", "/sub%2F..%2F..%2Foutside.txt", 500, "", "", "访问被拒绝", "请求的路径不在共享目录内"},
      {"nul", "/hello.txt%00.png", 500, "", "", "访问被拒绝", "请求的路径不在共享目录内"},
      {"linkOutside", "/link_out", 500, "", "", "访问被拒绝", "请求的路径不在共享目录内"},
      {"linkOutsideMissing", "/link_out_missing", 500, "", "", "访问被拒绝", "请求的路径不在共享目录内"},
      {"fifo", "/fifo", 500, "", "", "读取失败", "无法读取 /fifo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = exchange("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:30000\r\n\r\n");
    EXPECT_TRUE(result.closed);
    if (c.status == 500) {
      const std::string page = errorPage(c.errorTitle, c.errorMessage);
      EXPECT_EQ(result.bytes, htmlHead(500, page.size()) + page);
    } else if (c.contentType.rfind("text/html", 0) == 0) {
      EXPECT_EQ(result.head(), htmlHead(200, result.body().size()));
      EXPECT_NE(result.body().find(c.body), std::string::npos);
      EXPECT_NE(result.body().find("<div class=\"breadcrumb\">//127.0.0.1"), std::string::npos);
    } else {
      EXPECT_EQ(result.bytes, fileHead(c.contentType, c.body.size()) + c.body);
    }
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(FileShareHttpServerTest, UnansweredRequestsAreClosedWithoutAByte) {
  startServer();
  const std::string requests[] = {
      "get / HTTP/1.1\r\n\r\n",       "HEAD / HTTP/1.1\r\n\r\n", "POST / HTTP/1.1\r\n\r\n",
      "GET\r\n\r\n",                   "GET /\xC3\x28 HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n",            // ends before the head does
      "",                               // the members' reachability probe: connect, then close
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    RawClient client(port);
    client.send(request);
    ::shutdown(client.fd(), SHUT_WR);
    const auto result = client.readAll();
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.bytes, "");
  }
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
  EXPECT_TRUE(logs().empty());
}

TEST_F(FileShareHttpServerTest, ListingRowsSortedAndEncoded) {
  std::filesystem::create_directories(root / "docs");
  tree.write("share/Zeta.txt", "z");
  tree.write("share/a&b<c>.txt", std::string(1536, 'x'));
  tree.write("share/__ROWS__", "");
  tree.write("share/报告.pdf", "");
  tree.write("share/.hidden", "");
  for (const auto& item : std::filesystem::directory_iterator(root)) {
    const timespec times[2] = {{kFixedTime, 0}, {kFixedTime, 0}};
    utimensat(AT_FDCWD, item.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  startServer();
  const auto result = exchange("GET /?x HTTP/1.1\r\nHost: 10.7.0.5:30000\r\n\r\n");
  const std::string body = result.body();
  EXPECT_EQ(result.head(), htmlHead(200, body.size()));

  const std::string date = "2024-05-01 09:07";
  const std::string linkSize = std::to_string(std::filesystem::read_symlink(root / "link_in").string().size()) + " B";
  const std::vector<FileShareEntry> expected = {
      {".hidden", false, "/%2Ehidden", "0 B", date},
      {"Zeta.txt", false, "/Zeta%2Etxt", "1 B", date},
      {"__ROWS__", false, "/%5F%5FROWS%5F%5F", "0 B", date},
      {"a b.txt", false, "/a%20b%2Etxt", "5 B", date},
      {"a&b<c>.txt", false, "/a%26b%3Cc%3E%2Etxt", "1.5 KB", date},
      {"big.bin", false, "/big%2Ebin", "1.0 MB", date},
      {"docs", true, "/docs", "", date},
      {"empty.bin", false, "/empty%2Ebin", "0 B", date},
      {"fifo", false, "/fifo", "0 B", date},
      {"hello.txt", false, "/hello%2Etxt", "5 B", date},
      {"link_in", false, "/link%5Fin", linkSize, date},  // a link is listed as itself
      {"link_out", false, "/link%5Fout", "14 B", date},
      {"link_out_missing", false, "/link%5Fout%5Fmissing", "14 B", date},
      {"sub", true, "/sub", "", date},
      {"报告.pdf", false, "/报告%2Epdf", "0 B", date},
  };
  const std::string rows = renderRows(expected);
  EXPECT_NE(body.find("<tbody>\n" + rows + "\n            </tbody>"), std::string::npos) << body;
  EXPECT_NE(body.find("<div class=\"breadcrumb\">//10.7.0.5/</div>"), std::string::npos);
}

TEST_F(FileShareHttpServerTest, EmptyAndLargeFilesByteForByte) {
  startServer();
  auto result = exchange("GET /empty.bin HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(result.closed);
  EXPECT_EQ(result.bytes, fileHead("application/octet-stream", 0));

  result = exchange("GET /big.bin HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(result.closed);
  EXPECT_EQ(result.head(), fileHead("application/octet-stream", big.size()));
  EXPECT_TRUE(result.body() == big) << "body of " << result.body().size() << " bytes differs";
}

TEST_F(FileShareHttpServerTest, HeadOneByteAtATime) {
  startServer();
  RawClient client(port);
  ASSERT_TRUE(client.sendSlowly("GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n", 2ms));
  const auto result = client.readAll();
  EXPECT_EQ(result.bytes, fileHead("text/plain; charset=utf-8", 5) + "hello");
}

TEST_F(FileShareHttpServerTest, HeadLimit) {
  startServer();
  {
    RawClient client(port);
    ASSERT_TRUE(client.send(std::string(16384, 'a')));
    const auto result = client.readAll();
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.bytes, "");
  }
  {
    // Just under the limit the head may still end, and a head that ends is answered.
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /hello.txt HTTP/1.1\r\nX: " + std::string(16384 - 33, 'a') + "\r\n\r\n"));
    EXPECT_EQ(client.readAll().body(), "hello");
  }
}

// The head's deadline runs from the accept: bytes that keep coming do not move it. The trickle
// would go on far past the deadline (a byte every 50 ms, far less than the deadline apart); the
// server ends it, as the failed sends show.
TEST_F(FileShareHttpServerTest, HeadDeadlineClosesSlowHeads) {
  options.headTimeout = 1500ms;
  startServer();
  RawClient client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
  std::atomic<bool> cut{false};
  const std::size_t trickled = static_cast<std::size_t>(mustHappenWithin() / 50ms);
  std::thread trickle([&] { cut = !client.sendSlowly("X-Slow: " + std::string(trickled, 'a'), 50ms); });
  const auto result = client.readAll();
  trickle.join();
  EXPECT_TRUE(result.closed);
  EXPECT_EQ(result.bytes, "");
  EXPECT_TRUE(cut) << "the head was still taken after the deadline";
}

TEST_F(FileShareHttpServerTest, SendStallClosesAPeerThatStopsReading) {
  tree.write("share/huge.bin", std::string(32u << 20, 'h'));
  options.sendStallTimeout = 1000ms;
  startServer();
  RawClient client(port);
  const int small = 4096;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(client.send("GET /huge.bin HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 1; }));
  // Nothing is read: the server's sends stall and it gives up after its time-out.
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
}

// Members that read a large file steadily, however slowly (a video played at its bitrate), keep
// their download for as long as they read; a peer that reads a byte now and then, or stops, is
// closed. The server's times are ten times shorter here, so the rates are ten times higher: the
// bytes a peer must take in the time kept are those of the shipped settings, and the readers'
// kernels acknowledge in the steps they really take (default socket buffers).
TEST_F(FileShareHttpServerTest, ADownloadIsKeptWhileItsPeerTakesIt) {
  useShippedStallRuleScaledDown();  // 9 s
  const auto kept = options.sendStallTimeout;
  const std::string file = randomBytes(32u << 20, 11);
  tree.write("share/video.mp4", file);
  startServer();

  struct Reader {
    const char* name;
    double rate;  // bytes a second, as a member reads (before scaling)
    std::chrono::milliseconds stopsAfter;  // reads nothing from then on
    bool keeps;
    std::unique_ptr<RawClient> client;
    std::string got;
    std::optional<std::chrono::steady_clock::duration> closedAt;  // taken once the close is seen
    std::chrono::steady_clock::duration lastBytesAt{};             // its kernel last took bytes
  };
  const std::chrono::milliseconds forever = std::chrono::hours(1);
  std::vector<Reader> readers;
  readers.push_back({"2 KiB/s", 2048, forever, true, nullptr, {}, {}});
  readers.push_back({"8 KiB/s", 8192, forever, true, nullptr, {}, {}});
  readers.push_back({"32 KiB/s", 32768, forever, true, nullptr, {}, {}});
  readers.push_back({"1 byte/s", 1, forever, false, nullptr, {}, {}});
  readers.push_back({"8 KiB/s, then stops", 8192, kept / 4, false, nullptr, {}, {}});
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i);
    readers[i].client = std::make_unique<RawClient>(port, "127.0.0.1", source.c_str());
    ASSERT_TRUE(readers[i].client->send("GET /video.mp4 HTTP/1.1\r\n\r\n"));
  }
  const std::string head = fileHead("video/mp4", file.size());
  // Each reader reads what its rate allows since it began (so a moment of the test's thread not
  // running is made up), in small reads, until well past the time kept; the others are watched
  // until they are closed (a reset) or long past when they should be.
  const auto keptFor = kept * 3 / 2;
  const auto watchedFor = kept * 3;
  std::vector<char> buffer(65536);
  for (;;) {
    const auto now = std::chrono::steady_clock::now() - began;
    bool watching = false;
    for (auto& r : readers) {
      if (r.closedAt) continue;
      pollfd p{r.client->fd(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) {
        r.closedAt = std::chrono::steady_clock::now() - began;
        continue;
      }
      if (r.keeps ? now < keptFor : now < watchedFor) watching = true;
      // When its kernel last took bytes of the answer (what the server sees as its progress).
      tcp_info info{};
      socklen_t infoLength = sizeof info;
      if (::getsockopt(r.client->fd(), IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0) {
        r.lastBytesAt = std::max<std::chrono::steady_clock::duration>(
            r.lastBytesAt, std::chrono::steady_clock::now() - began - std::chrono::milliseconds(info.tcpi_last_data_recv));
      }
      if (r.keeps && now >= keptFor) continue;
      const auto readFor = std::min<std::chrono::steady_clock::duration>(now, r.stopsAfter);
      const auto due = head.size() + static_cast<std::size_t>(r.rate * kScale * std::chrono::duration<double>(readFor).count());
      if (r.got.size() >= due) continue;
      const ssize_t n = ::recv(r.client->fd(), buffer.data(), std::min(buffer.size(), due - r.got.size()), MSG_DONTWAIT);
      if (n > 0) r.got.append(buffer.data(), static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) r.closedAt = std::chrono::steady_clock::now() - began;
    }
    if (!watching) break;
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    if (r.keeps) {
      EXPECT_FALSE(r.closedAt) << "closed after " << std::chrono::duration<double>(*r.closedAt).count() << " s";
      // Exactly the file's bytes, and about as many as the rate gives (a loaded machine may read
      // less).
      ASSERT_GE(r.got.size(), head.size());
      EXPECT_EQ(r.got.substr(0, head.size()), head);
      EXPECT_TRUE(r.got.compare(head.size(), std::string::npos, file, 0, r.got.size() - head.size()) == 0);
      EXPECT_GE(static_cast<double>(r.got.size() - head.size()),
                r.rate * kScale * std::chrono::duration<double>(keptFor).count() / 2);
    } else {
      ASSERT_TRUE(r.closedAt) << "still open after " << std::chrono::duration<double>(watchedFor).count() << " s";
      // Not before the time kept after its last bytes: a reader that stops keeps its place that
      // long after its kernel last took bytes, and one that takes too little that long after its
      // start (its first bytes pay for that). (The kernel counts in ticks of a few milliseconds.)
      const auto lastBytes = r.stopsAfter < forever ? r.lastBytesAt - 50ms : std::chrono::steady_clock::duration{};
      EXPECT_GE(*r.closedAt, lastBytes + kept)
          << "closed " << std::chrono::duration<double>(*r.closedAt - lastBytes).count() << " s after its last bytes";
    }
  }
}

// The server's side of its connections on 127.0.0.1:`port` as the kernel lists them, orphans
// included: how many, how many no process holds any more that still hold bytes for their peer,
// and the bytes they all hold.
struct KernelSide {
  int sockets = 0;
  int strandedWithBytes = 0;
  std::uint64_t queued = 0;
};
KernelSide kernelSide(std::uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  KernelSide side;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (address != local || state == "0A") continue;  // another socket, or the listener
    const auto bytes = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    ++side.sockets;
    side.queued += bytes;
    side.strandedWithBytes += inode == "0" && bytes > 0;
  }
  return side;
}

// An answer the socket takes whole at once (a file smaller than the send buffer, or a small one
// to a peer whose receive window is smaller) is done only once its peer has acknowledged it: the
// connection keeps its place and its address's share meanwhile, and one whose peer reads nothing
// is reset once judged stalled, so no orphan is left holding its bytes. Readers that take it
// slowly but steadily, and a peer whose kernel took a small answer whole, get it all and a clean
// end. Times and rates scaled as in ADownloadIsKeptWhileItsPeerTakesIt.
TEST_F(FileShareHttpServerTest, AnAnswerKeepsItsPlaceUntilItsPeerHasTakenIt) {
  useShippedStallRuleScaledDown();  // 9 s
  const auto kept = options.sendStallTimeout;
  const std::size_t share = options.maxConnectionsPerAddress;
  const std::string medium = randomBytes(300000, 13), small = randomBytes(32768, 17);
  tree.write("share/medium.bin", medium);
  tree.write("share/small.bin", small);
  startServer();

  enum class Fate { resetWhenStalled, wholeAndClean };
  struct Case {
    const char* name;
    const char* source;
    const char* target;
    const std::string* file;
    int receiveBuffer;  // 0: the default
    std::size_t connections;
    double rate;  // bytes a second as a member reads (before scaling); 0: reads nothing
    bool endsFirst;  // ends its side of the connection right after asking
    Fate fate;
  };
  const std::string hello = "hello";
  const Case cases[] = {
      {"300 KB, read by nobody, its address's whole share", "127.0.2.1", "/medium.bin", &medium, 0, share, 0, false,
       Fate::resetWhenStalled},
      {"32 KiB to a 4 KiB receive buffer, read by nobody, the whole share", "127.0.2.2", "/small.bin", &small, 4096,
       share, 0, false, Fate::resetWhenStalled},
      {"300 KB, the peer ends its side after asking and reads nothing", "127.0.2.3", "/medium.bin", &medium, 0, 1, 0,
       true, Fate::resetWhenStalled},
      {"5 bytes, read by nobody: its kernel takes them", "127.0.2.4", "/hello.txt", &hello, 0, 1, 0, false,
       Fate::wholeAndClean},
      {"300 KB read at 2 KiB/s", "127.0.2.5", "/medium.bin", &medium, 0, 1, 2048, false, Fate::wholeAndClean},
      {"32 KiB to a 4 KiB receive buffer read at 2 KiB/s", "127.0.2.6", "/small.bin", &small, 4096, 1, 2048, false,
       Fate::wholeAndClean},
      {"300 KB read at 2 KiB/s, the peer having ended its side after asking", "127.0.2.7", "/medium.bin", &medium, 0,
       1, 2048, true, Fate::wholeAndClean},
  };
  struct Peer {
    const Case* of;
    std::unique_ptr<RawClient> client;
    std::string got;
    bool ended = false, reset = false;
    std::optional<std::chrono::steady_clock::duration> endedAt;
  };
  std::deque<Peer> peers;
  const auto began = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.connections; ++i) {
      auto& peer = peers.emplace_back();
      peer.of = &c;
      peer.client = std::make_unique<RawClient>(port, "127.0.0.1", c.source, c.receiveBuffer);
      ASSERT_TRUE(peer.client->send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
      if (c.endsFirst) ::shutdown(peer.client->fd(), SHUT_WR);
    }
  }
  const auto answer = [](const Case& c) {
    const bool text = c.target == std::string("/hello.txt");
    return fileHead(text ? "text/plain; charset=utf-8" : "application/octet-stream", c.file->size()) + *c.file;
  };

  // The readers read what their rate allows since the start, in small reads, until the end.
  std::jthread reading([&](std::stop_token stop) {
    std::vector<char> buffer(65536);
    while (!stop.stop_requested()) {
      const auto now = std::chrono::steady_clock::now() - began;
      bool left = false;
      for (auto& peer : peers) {
        if (peer.of->rate == 0 || peer.ended) continue;
        left = true;
        const auto due = static_cast<std::size_t>(peer.of->rate * kScale * std::chrono::duration<double>(now).count());
        if (peer.got.size() >= due) continue;
        const ssize_t n = ::recv(peer.client->fd(), buffer.data(), std::min(buffer.size(), due - peer.got.size()), MSG_DONTWAIT);
        if (n > 0) peer.got.append(buffer.data(), static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          peer.ended = true;
          peer.reset = n < 0 && errno == ECONNRESET;
          peer.endedAt = now;
        }
      }
      if (!left) return;
      std::this_thread::sleep_for(10ms);
    }
  });

  // Every answer to a peer that reads nothing has begun (its first bytes wait at the peer) ...
  const auto waiting = [](const Peer& peer) {
    int bytes = 0;
    return ::ioctl(peer.client->fd(), FIONREAD, &bytes) == 0 && bytes > 0;
  };
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.of->rate > 0 || waiting(p); });
  }, 30s));
  // ... and holds its place: a further connection of an address that holds its share is closed
  // without a byte, while another address is served.
  for (const auto& c : cases) {
    if (c.connections < share) continue;
    SCOPED_TRACE(c.name);
    RawClient further(port, "127.0.0.1", c.source);
    further.send("GET /hello.txt HTTP/1.1\r\n\r\n");
    const auto refused = further.readAll(30s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");
  }
  EXPECT_EQ(exchange("GET /hello.txt HTTP/1.1\r\n\r\n", "127.0.3.1").body(), "hello");
  // Still held once the moment after an answer is over; no orphan holds their bytes.
  std::this_thread::sleep_for(options.lingerTimeout * 2);
  EXPECT_GE(server->connectionCount(), 2 * share);
  EXPECT_EQ(kernelSide(port).strandedWithBytes, 0);

  // Judged stalled, each is reset: the peer sees ECONNRESET, not before the time kept.
  for (auto& peer : peers) {
    if (peer.of->fate != Fate::resetWhenStalled) continue;
    pollfd p{peer.client->fd(), POLLRDHUP, 0};
    const auto until = began + kept + 30s;
    while (std::chrono::steady_clock::now() < until && !(p.revents & (POLLERR | POLLHUP))) ::poll(&p, 1, 100);
    peer.endedAt = std::chrono::steady_clock::now() - began;
    const auto result = peer.client->readAll(30s);
    peer.got = result.bytes;
    peer.ended = result.closed;
    peer.reset = result.reset;
  }
  reading.join();
  for (auto& peer : peers) {
    if (peer.of->fate != Fate::wholeAndClean || peer.of->rate > 0) continue;
    const auto result = peer.client->readAll(30s);
    peer.got = result.bytes;
    peer.ended = result.closed;
    peer.reset = result.reset;
  }
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.of->name);
    const std::string whole = answer(*peer.of);
    EXPECT_TRUE(peer.ended);
    if (peer.of->fate == Fate::resetWhenStalled) {
      EXPECT_TRUE(peer.reset);
      EXPECT_LT(peer.got.size(), whole.size());
      EXPECT_EQ(peer.got, whole.substr(0, peer.got.size()));
      EXPECT_GE(*peer.endedAt, kept);
    } else {
      EXPECT_FALSE(peer.reset);
      EXPECT_TRUE(peer.got == whole) << peer.got.size() << " of " << whole.size() << " bytes";
    }
  }
  // The server's side holds nothing any more: the reset ones are gone, the others ended cleanly.
  const KernelSide after = kernelSide(port);
  EXPECT_EQ(after.queued, 0u);
  EXPECT_EQ(after.strandedWithBytes, 0);
}

TEST_F(FileShareHttpServerTest, FileIsSentUpToTheAnnouncedLength) {
  // Larger than what loopback socket buffers hold, so the send is under way when the file grows.
  const std::string original(32u << 20, 'o');
  tree.write("share/growing.log", original);
  // The client reads nothing but the head while the file grows (the fixture's send-stall time-out
  // is far beyond how long that takes).
  startServer();
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /growing.log HTTP/1.1\r\n\r\n"));
  // The answer has begun, its length announced, before the file grows.
  const std::string head = fileHead("text/plain; charset=utf-8", original.size());
  auto result = client.readSome(head.size());
  ASSERT_GE(result.bytes.size(), head.size());
  {
    std::ofstream out(root / "growing.log", std::ios::app | std::ios::binary);
    out << std::string(1u << 20, 'g');
  }
  const auto rest = client.readAll();
  result.bytes += rest.bytes;
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(result.head(), head);
  EXPECT_EQ(result.body().size(), original.size());
  EXPECT_EQ(result.body().find('g'), std::string::npos);
}

// Connections that never send their head, from one address or from many, leave places for
// others: an address holds at most its share, and the total is far above what a few dozen
// members' addresses hold.
TEST_F(FileShareHttpServerTest, IdleConnectionsDoNotLockOthersOut) {
  struct Case {
    const char* name;
    int addresses;
    int each;
  };
  const Case cases[] = {
      {"one address opens 64", 1, 64},
      {"64 addresses hold one each", 64, 1},
  };
  options.headTimeout = 4 * mustHappenWithin();  // as long as idle connections could otherwise hold their places
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    startServer();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int a = 0; a < test.addresses; ++a) {
      const std::string source = "127.0.1." + std::to_string(1 + a);
      for (int i = 0; i < test.each; ++i) idle.push_back(std::make_unique<RawClient>(port, "127.0.0.1", source.c_str()));
    }
    const auto held = static_cast<std::size_t>(test.addresses) *
                      std::min<std::size_t>(static_cast<std::size_t>(test.each), options.maxConnectionsPerAddress);
    ASSERT_TRUE(waitUntil([&] { return server->connectionCount() >= std::min(held, options.maxConnections); }));
    RawClient newcomer(port, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(newcomer.send("GET /hello.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(newcomer.readAll().body(), "hello");
  }
}

TEST_F(FileShareHttpServerTest, PlacesWhenTheServerIsFull) {
  tree.write("share/huge.bin", std::string(32u << 20, 'h'));
  options.headTimeout = 4 * mustHappenWithin();
  options.sendStallTimeout = 4 * mustHappenWithin();
  const std::string request = "GET /hello.txt HTTP/1.1\r\n\r\n";
  // A fresh server with two downloads from `a` and `b` that do not read, so both places stay busy.
  const auto startWithStalledDownloads = [&](const char* a, const char* b) {
    startServer();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const char* source : {a, b}) {
      clients.push_back(std::make_unique<RawClient>(port, "127.0.0.1", source, 4096));
      clients.back()->send("GET /huge.bin HTTP/1.1\r\n\r\n");
      // The answer has begun, so this connection no longer waits for its head: a busy machine may
      // otherwise not have read the request before the newcomer arrives.
      EXPECT_FALSE(clients.back()->readSome(1).bytes.empty());
    }
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));
    return clients;
  };
  // A quiet period: a connection closed to make room is closed as the newcomer is taken in, before
  // its answer, so its end has arrived by the time this looks, however slow the machine.
  const auto stillOpen = [](RawClient& client) { return !client.readAll(200ms).closed; };
  {
    SCOPED_TRACE("one address at its share: its own oldest idle connection makes room");
    options.maxConnectionsPerAddress = 2;
    startServer();
    RawClient oldest(port, "127.0.0.1", "127.0.0.1"), younger(port, "127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));
    RawClient newcomer(port, "127.0.0.1", "127.0.0.1");
    newcomer.send(request);
    EXPECT_EQ(newcomer.readAll().body(), "hello");
    const auto evicted = oldest.readAll();
    EXPECT_TRUE(evicted.closed);
    EXPECT_EQ(evicted.bytes, "");
    EXPECT_TRUE(stillOpen(younger));
  }
  {
    SCOPED_TRACE("one address at its share: a connection whose answer is complete gives way first");
    options.maxConnectionsPerAddress = 2;
    options.lingerTimeout = 4 * mustHappenWithin();  // the answered client keeps its connection open
    startServer();
    RawClient idle(port, "127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 1; }));
    RawClient answered(port, "127.0.0.1", "127.0.0.1");
    answered.send(request);
    EXPECT_EQ(answered.readAll().body(), "hello");
    ASSERT_EQ(server->connectionCount(), 2u);
    RawClient newcomer(port, "127.0.0.1", "127.0.0.1");
    newcomer.send(request);
    EXPECT_EQ(newcomer.readAll().body(), "hello");
    EXPECT_TRUE(stillOpen(idle));
    options.lingerTimeout = 500ms;
  }
  {
    SCOPED_TRACE("one address at its share, all of it busy: the newcomer is closed");
    options.maxConnectionsPerAddress = 2;
    const auto busy = startWithStalledDownloads("127.0.0.1", "127.0.0.1");
    RawClient newcomer(port, "127.0.0.1", "127.0.0.1");
    newcomer.send(request);
    const auto refused = newcomer.readAll();
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");
    EXPECT_EQ(exchange(request, "127.0.0.2").body(), "hello");  // others are still served
  }
  options.maxConnectionsPerAddress = 16;
  {
    SCOPED_TRACE("full of idle connections, one per address: over half full, heads are due soon");
    options.maxConnections = 8;
    startServer();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int a = 1; a <= 8; ++a) {
      idle.push_back(std::make_unique<RawClient>(port, "127.0.0.1", ("127.0.1." + std::to_string(a)).c_str()));
    }
    ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 8; }));
    RawClient newcomer(port, "127.0.0.1", "127.0.0.2");  // waits in the backlog for a place
    ASSERT_TRUE(newcomer.send(request));
    EXPECT_EQ(newcomer.readAll().body(), "hello");  // well before their 30 s
    // The oldest were closed without a byte, until no more than half the places were held.
    std::size_t closed = 0;
    for (auto& client : idle) {
      const auto result = client->readAll(200ms);
      closed += result.closed;
      EXPECT_EQ(result.bytes, "");
    }
    EXPECT_GE(closed, 4u);
  }
  {
    SCOPED_TRACE("full of answers being sent: a newcomer waits until one ends");
    options.maxConnections = 2;
    const auto busy = startWithStalledDownloads("127.0.0.1", "127.0.0.2");
    RawClient third(port, "127.0.0.1", "127.0.0.3");  // the kernel accepts it; the server does not yet
    ASSERT_TRUE(third.send(request));
    // A quiet period: it cannot fail by chance; a server that took it in anyway would answer it at
    // once on an idle machine.
    EXPECT_EQ(third.readAll(300ms).bytes, "");
    busy.front()->leave(true);
    EXPECT_EQ(third.readAll().body(), "hello");
    EXPECT_TRUE(stillOpen(*busy.back()));
  }
  {
    // A loop that gets to a head late (here: at once due, as a loop busy with many downloads
    // finds it) reads what the connection sent before judging it silent.
    SCOPED_TRACE("a head that waits in the socket when its crowded deadline comes");
    options.maxConnections = 2;
    options.crowdedHeadTimeout = 0ms;
    startServer();
    // Two downloads that do not read hold both places. The second is accepted crowded: a head
    // that reaches the server a moment after its accept meets the instant deadline unread, and
    // that connection is closed; it is made again then. Under load the server often wins that
    // race, so the tries go on for as long as what must happen may take, not for a count.
    std::vector<std::unique_ptr<RawClient>> busy;
    const auto giveUp = std::chrono::steady_clock::now() + mustHappenWithin();
    for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
      const std::size_t wanted = busy.size() + 1;
      while (busy.size() < wanted && std::chrono::steady_clock::now() < giveUp) {
        auto client = std::make_unique<RawClient>(port, "127.0.0.1", source, 4096);
        client->send("GET /huge.bin HTTP/1.1\r\n\r\n");
        if (!client->readSome(1, 2s).bytes.empty()) busy.push_back(std::move(client));
      }
    }
    ASSERT_EQ(busy.size(), 2u);
    ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));
    RawClient third(port, "127.0.0.1", "127.0.0.3");  // its head waits in the backlog with it
    ASSERT_TRUE(third.send(request));
    EXPECT_EQ(third.readAll(300ms).bytes, "");
    busy.front()->leave(true);
    EXPECT_EQ(third.readAll().body(), "hello");
  }
}

// Downloads that make progress, however slowly, are never cut to make room: whether a few
// addresses hold many or many addresses hold a few, a newcomer from another address finds a
// free place and every download goes on.
TEST_F(FileShareHttpServerTest, NoDownloadIsCutToMakeRoom) {
  tree.write("share/huge.bin", std::string(8u << 20, 'h'));
  options.headTimeout = 4 * mustHappenWithin();
  options.sendStallTimeout = 4 * mustHappenWithin();
  struct Case {
    const char* name;
    int addresses;
    int each;
    std::size_t firstPace;  // bytes the first address's downloads read every 50 ms; the others 3 KiB
  };
  const Case cases[] = {
      {"a member's two slow downloads among 31 addresses that hold two faster ones", 32, 2, 1024},
      {"64 addresses hold one download each at 60 KiB/s", 64, 1, 3072},
      {"4 addresses hold 16 downloads each at 60 KiB/s", 4, 16, 3072},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    startServer();
    struct Download {
      std::unique_ptr<RawClient> client;
      std::size_t pace;
      std::atomic<std::size_t> got{0};
      std::atomic<bool> cut{false};
    };
    std::deque<Download> downloads;
    for (int a = 0; a < test.addresses; ++a) {
      const std::string source = "127.0.1." + std::to_string(1 + a);
      for (int i = 0; i < test.each; ++i) {
        auto& d = downloads.emplace_back();
        d.client = std::make_unique<RawClient>(port, "127.0.0.1", source.c_str(), 4096);
        d.pace = a == 0 ? test.firstPace : 3072;
        ASSERT_TRUE(d.client->send("GET /huge.bin HTTP/1.1\r\n\r\n"));
      }
    }
    std::atomic<int> passes{0};  // of the reader over every download
    std::jthread reader([&](std::stop_token stop) {
      std::vector<char> buffer(4096);
      while (!stop.stop_requested()) {
        for (auto& d : downloads) {
          if (d.cut) continue;
          const ssize_t n = ::recv(d.client->fd(), buffer.data(), d.pace, MSG_DONTWAIT);
          if (n > 0) d.got += static_cast<std::size_t>(n);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) d.cut = true;
        }
        ++passes;
        std::this_thread::sleep_for(50ms);
      }
    });
    ASSERT_TRUE(waitUntil([&] {
      return std::all_of(downloads.begin(), downloads.end(), [](const Download& d) { return d.got > 0; });
    }));
    RawClient newcomer(port, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(newcomer.send("GET /hello.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(newcomer.readAll().body(), "hello");
    // A download cut to make room was cut before the newcomer's answer (reset, so its reader
    // sees it at its next look): a whole pass of the reader begun after the answer sees every one.
    const int answeredAt = passes;
    EXPECT_TRUE(waitUntil([&] { return passes >= answeredAt + 2; }));
    reader.request_stop();
    reader.join();
    EXPECT_EQ(std::count_if(downloads.begin(), downloads.end(), [](const Download& d) { return d.cut.load(); }), 0);
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == downloads.size(); }));
  }
}

// A connect flood from 32 addresses whose connections never send a byte: a member whose request
// follows its connect by 50 ms is answered, whether the flood holds only its addresses' share of
// the places or fills them all (its connections then have a short deadline for their heads, and
// the member waits in the backlog for a moment).
TEST_F(FileShareHttpServerTest, AConnectFloodDoesNotKeepOutASlowHead) {
  options.headTimeout = 10s;
  constexpr int kFloodAddresses = 32;
  constexpr int kThreads = 2;
  constexpr std::size_t kPerSecond = 1000;  // per thread
  constexpr std::size_t kMostPerThread = 100000;
  // A flood connection is closed after about a second: longer than a loaded machine keeps it in
  // the backlog, so the server holds the flood's connections at once and not only ones already
  // reset (closed after 128 ms, a sanitizer build at load 40 held too few of them to begin).
  constexpr std::size_t kHeld = 1024;
  struct Case {
    const char* name;
    std::size_t places;
    std::size_t flooded;  // connections the flood holds on the server at least
  };
  const Case cases[] = {
      {"its addresses' share of many places", 2048, kFloodAddresses * 16 / 2},
      {"every one of 64 places", 64, 64},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    options.maxConnections = test.places;
    startServer();
    std::atomic<std::size_t> opened{0};
    std::vector<std::jthread> flood;
    for (int t = 0; t < kThreads; ++t) {
      flood.emplace_back([&, t](std::stop_token stop) {
        std::deque<int> held;
        const auto dropOldest = [&held] {
          const linger reset{1, 0};
          ::setsockopt(held.front(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::close(held.front());
          held.pop_front();
        };
        const auto began = std::chrono::steady_clock::now();
        const auto until = began + 4 * mustHappenWithin();
        std::size_t made = 0;
        while (!stop.stop_requested() && made < kMostPerThread && std::chrono::steady_clock::now() < until) {
          const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
          const auto due = std::min(kMostPerThread, static_cast<std::size_t>(elapsed * kPerSecond));
          for (; made < due; ++made) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            sockaddr_in from{};
            from.sin_family = AF_INET;
            const int index = t + kThreads * static_cast<int>(made % (kFloodAddresses / kThreads));
            from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<std::uint32_t>(1 + index));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            held.push_back(fd);
            ++opened;
            if (held.size() > kHeld) dropOldest();
          }
          std::this_thread::sleep_for(1ms);
        }
        while (!held.empty()) dropOldest();
      });
    }
    ASSERT_TRUE(waitUntil([&] { return server->connectionCount() >= test.flooded; }));
    // Ten members whose heads came 50 ms after their connects. A try whose head came later than
    // half the crowded deadline (the test's thread held up by a loaded machine) is no such member
    // and does not count; it is made again.
    int answered = 0, counted = 0;
    for (int attempt = 0; attempt < 40 && counted < 10; ++attempt) {
      RawClient client(port, "127.0.0.1", "127.0.0.2");
      const auto connected = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(50ms);
      if (std::chrono::steady_clock::now() - connected > options.crowdedHeadTimeout / 2) continue;
      client.send("GET /hello.txt HTTP/1.1\r\n\r\n");
      answered += client.readAll().body() == "hello";
      ++counted;
    }
    flood.clear();
    EXPECT_EQ(counted, 10);
    EXPECT_GE(answered, counted - 1) << opened.load() << " flood connections";
  }
}

// A member who cancels a download or a listing: whatever the peer does mid-answer, its
// connection ends, the process lives on and the next request is answered.
TEST_F(FileShareHttpServerTest, PeersThatLeaveMidAnswerCostOnlyTheirConnection) {
  // As in a process that never ignored SIGPIPE (an ignored signal stays ignored across exec, so
  // a runner's choice must not hide the fault).
  struct sigaction previous {};
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &fallback, &previous);
  tree.write("share/huge.bin", std::string(32u << 20, 'h'));
  makeMany("many", 6000);  // a page of several MB, made as the peer drains
  startServer();

  enum class Leave { finAfterRequest, resetMidBody, closeAfterPartialRead };
  struct Case {
    const char* name;
    const char* target;
    Leave leave;
  };
  const Case cases[] = {
      {"FIN right after the request", "/huge.bin", Leave::finAfterRequest},
      {"reset mid-body", "/huge.bin", Leave::resetMidBody},
      {"close after a partial read", "/huge.bin", Leave::closeAfterPartialRead},
      {"FIN right after asking for a listing", "/many/", Leave::finAfterRequest},
      {"reset during a listing", "/many/", Leave::resetMidBody},
      {"close during a listing", "/many/", Leave::closeAfterPartialRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawClient client(port, "127.0.0.1", nullptr, 4096);
      ASSERT_TRUE(client.send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
      if (c.leave == Leave::finAfterRequest) {
        std::this_thread::sleep_for(20ms);  // the answer has started on its way
      } else {
        ASSERT_GE(client.readSome(65536).bytes.size(), 65536u);
      }
      client.leave(c.leave == Leave::resetMidBody);
    }
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
    EXPECT_EQ(exchange("GET /hello.txt HTTP/1.1\r\n\r\n").body(), "hello");
  }
  EXPECT_TRUE(waitUntil([&] { return handler->listingBudget().held() == 0; }));
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// A local process swaps a folder of the share with a link to a folder outside, again and again,
// while members ask for a file in it and for its listing: no byte from outside may ever arrive.
// The requests go on until swaps came during many of them (and some found the folder in place),
// however much or little the swapping thread gets to run.
TEST_F(FileShareHttpServerTest, AFolderSwappedForALinkNeverServesOutside) {
  tree.write("share/rdir/passwd", "inside\n");
  tree.write("outside/passwd", "OUTSIDE-SECRET\n");
  tree.write("outside/only-outside.txt", "x");
  std::filesystem::create_symlink(tree.path() / "outside", root / "rlink");
  for (const auto resolution : {Resolution::kernelFirst, Resolution::walkOnly}) {
    SCOPED_TRACE(resolution == Resolution::kernelFirst ? "kernel" : "walk");
    handling.resolution = resolution;
    startServer();
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      const std::string a = (root / "rdir").string(), b = (root / "rlink").string();
      const auto until = std::chrono::steady_clock::now() + 4 * mustHappenWithin();
      while (!stop.load() && std::chrono::steady_clock::now() < until) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    constexpr int kSwappedDuring = 50;  // requests with a swap while they were made
    int insideAnswers = 0, swappedDuring = 0, requests = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2 * mustHappenWithin();
    while ((requests < 300 || swappedDuring < kSwappedDuring || insideAnswers == 0) && std::chrono::steady_clock::now() < deadline) {
      const int before = swaps;
      const auto file = exchange("GET /rdir/passwd HTTP/1.1\r\n\r\n");
      const auto list = exchange("GET /rdir/ HTTP/1.1\r\n\r\n");
      EXPECT_EQ(file.bytes.find("OUTSIDE"), std::string::npos) << "request " << requests;
      EXPECT_EQ(list.bytes.find("only-outside"), std::string::npos) << "request " << requests;
      if (file.body() == "inside\n") ++insideAnswers;
      if (swaps > before) ++swappedDuring;
      ++requests;
    }
    stop = true;
    swapper.join();
    if (std::filesystem::is_symlink(root / "rdir")) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (root / "rdir").c_str(), AT_FDCWD, (root / "rlink").c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_GE(swappedDuring, kSwappedDuring) << swaps.load() << " swaps in " << requests << " requests";
    EXPECT_GT(insideAnswers, 0);
  }
}

// Names need not be UTF-8, and folder names may hold what ends a path in a link: each listed
// entry is reached through its link, and the pages stay valid UTF-8.
TEST_F(FileShareHttpServerTest, EveryListedNameIsReachableThroughItsLink) {
  const std::vector<std::string> folders = {"dir\xFE", "100%", "a?b", "a#b", "back\\slash", "报告 2024", "a&b"};
  for (const auto& folder : folders) tree.write("share/" + folder + "/in\xFF.txt", folder);
  tree.write("share/bad\xFF.txt", "bad");
  startServer();

  const std::regex link("<a href=\"([^\"]*)\" class=\"(dir)?\">\\s*<span class=\"file-icon\">\\s*\\S+\\s*</span>\\s*([^\\n]*)\\n");
  const auto unescape = [](std::string text) {
    for (const auto& [entity, c] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&#39;", "'"},
                                    {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
      for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
        text.replace(at, entity.size(), c);
      }
    }
    return text;
  };
  // The links of a listing by shown name, as a browser sends them (spaces escaped).
  const auto linksOf = [&](const std::string& page) {
    std::map<std::string, std::string> links;
    for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) {
      std::string target = unescape((*it)[1]);
      for (std::size_t at = target.find(' '); at != std::string::npos; at = target.find(' ')) target.replace(at, 1, "%20");
      links[unescape((*it)[3])] = target;
    }
    return links;
  };
  const auto get = [&](const std::string& target) { return exchange("GET " + target + " HTTP/1.1\r\n\r\n"); };

  const auto top = get("/");
  ASSERT_TRUE(isUtf8(top.body()));
  const auto links = linksOf(top.body());
  ASSERT_EQ(links.count("bad\xEF\xBF\xBD.txt"), 1u) << top.body();
  EXPECT_EQ(get(links.at("bad\xEF\xBF\xBD.txt")).body(), "bad");
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto shown = pageText(folder) + "/";
    ASSERT_EQ(links.count(unescape(shown)), 1u);
    const auto listing = get(links.at(unescape(shown)));
    ASSERT_TRUE(isUtf8(listing.body()));
    const auto inner = linksOf(listing.body());
    ASSERT_EQ(inner.count("in\xEF\xBF\xBD.txt"), 1u) << listing.body();
    EXPECT_EQ(get(inner.at("in\xEF\xBF\xBD.txt")).body(), folder);
    // The back link leads to the top again.
    EXPECT_NE(listing.body().find("<a href=\"/\" class=\"back-link\">"), std::string::npos);
  }
  // An error about such a path is valid UTF-8 too.
  EXPECT_TRUE(isUtf8(get("/missing%FF").body()));
}

// A large folder asked for by clients that never read: what the server holds for listings stays
// within its budget, a listing past it is refused like a folder that cannot be read, and the
// budget is whole again once they leave. A listing made as the peer drains is exact.
TEST_F(FileShareHttpServerTest, ListingMemoryIsBoundedAcrossConnections) {
  // A page larger than what the kernel's socket buffers take in, so the listing stays held.
  const auto entries = makeMany("many", 12000);
  handling.listingBudget = 5u << 18;  // one such listing (about 0.9 MB held), not two
  options.sendStallTimeout = 4 * mustHappenWithin();     // the client that does not read keeps its listing meanwhile
  startServer();
  const std::string request = "GET /many/ HTTP/1.1\r\nHost: h\r\n\r\n";
  auto stalled = std::make_unique<RawClient>(port, "127.0.0.1", nullptr, 4096);
  stalled->send(request);
  ASSERT_TRUE(waitUntil([&] { return handler->listingBudget().held() > 0; }));
  EXPECT_LE(handler->listingBudget().held(), handling.listingBudget);

  const std::string refused = errorPage("目录读取失败", "无法读取 /many/");
  const auto second = exchange(request);
  EXPECT_TRUE(second.bytes == htmlHead(500, refused.size()) + refused) << second.head();
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].first, ShareLogLevel::warning);
  EXPECT_EQ(logs()[0].second.rfind("文件共享读取目录失败：", 0), 0u);

  stalled.reset();
  ASSERT_TRUE(waitUntil([&] { return handler->listingBudget().held() == 0; }));
  const auto full = exchange(request);
  EXPECT_EQ(full.head(), htmlHead(200, full.body().size()));
  EXPECT_TRUE(full.body().find("<tbody>\n" + renderRows(entries) + "\n            </tbody>") != std::string::npos);
  EXPECT_EQ(full.body().substr(full.body().size() - 8), "</html>\n");
  EXPECT_TRUE(waitUntil([&] { return handler->listingBudget().held() == 0; }));
}

TEST_F(FileShareHttpServerTest, StopClosesLiveConnections) {
  tree.write("share/huge.bin", std::string(32u << 20, 'h'));
  options.sendStallTimeout = 4 * mustHappenWithin();
  options.headTimeout = 4 * mustHappenWithin();
  // A port held for the test: after the stop nothing listens on it, and nothing else can.
  options.port = veltrune::testing::heldPort("127.0.0.1");
  startServer();
  RawClient idle(port);
  RawClient download(port);
  const int small = 4096;
  ::setsockopt(download.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(download.send("GET /huge.bin HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return download.readByServer(); }));  // its answer is under way
  server->stop();
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
  const auto idleResult = idle.readAll();
  EXPECT_TRUE(idleResult.closed);
  EXPECT_EQ(idleResult.bytes, "");
  const auto downloadResult = download.readAll();
  EXPECT_TRUE(downloadResult.closed);
  EXPECT_LT(downloadResult.bytes.size(), std::size_t{32u << 20});
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

// stop() while listings are stuck in the file system (a reader that blocks, as on a network mount
// that stopped answering): it returns at once, the port can be taken again at once, the stopped
// server's connections end, and when the reader comes back its threads end without a log line or
// anything else of the stopped server (the sanitizer build checks the rest).
TEST_F(FileShareHttpServerTest, StopWaitsForNoListingStuckInTheFileSystem) {
  const auto reader = std::make_shared<HeldReader>();
  reader->hold(true);
  reader->failWhenReleased();
  handling.readEntries = reader->function();
  options.headTimeout = 4 * mustHappenWithin();
  // A port held for the test, so that nothing else takes it between the stop and the new start.
  options.port = veltrune::testing::heldPort("127.0.0.1");
  startServer();
  RawClient first(port, "127.0.0.1", "127.0.0.2");
  RawClient second(port, "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(first.send("GET /sub/ HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(waitUntil([&] { return reader->waiting() == 2; }));

  // A stop() that waited for the listings would be let go by the watchdog only.
  std::promise<void> stopped;
  std::atomic<bool> watchdogReleased{false};
  std::thread watchdog([&, returned = stopped.get_future()] {
    if (returned.wait_for(mustHappenWithin()) == std::future_status::timeout) {
      watchdogReleased = true;
      reader->hold(false);
    }
  });
  server->stop();
  stopped.set_value();
  watchdog.join();
  EXPECT_FALSE(watchdogReleased);
  EXPECT_EQ(reader->waiting(), 2);

  const std::uint16_t oldPort = port;
  options.port = oldPort;
  startServer();  // the old server and its handler are let go here
  EXPECT_EQ(port, oldPort);
  EXPECT_EQ(exchange("GET /hello.txt HTTP/1.1\r\n\r\n").body(), "hello");
  EXPECT_TRUE(first.readAll().closed);
  EXPECT_TRUE(second.readAll().closed);

  server.reset();
  handler.reset();
  reader->hold(false);  // the reads fail now, which a running server would log
  EXPECT_TRUE(waitUntil([] { return FileShareHttpServer::threadsRunning() == 0; }));
  EXPECT_TRUE(logs().empty());
}

// A server stopped and destroyed at random moments of its work (accepting, reading heads,
// making listings large and small, sending files), 200 times over one handler whose kept folder
// names outlive each server: every thread ends, and the sanitizer build finds no fault.
TEST_F(FileShareHttpServerTest, StoppedAtRandomMomentsEveryThreadEnds) {
  makeMany("many", 3000);  // a page past 1 MiB, written as the peer drains
  options.workerThreads = 2;
  handler = std::make_shared<FileShareRequestHandler>(root.string(), nullptr, handling);
  std::mt19937 random(20240501);
  const char* const targets[] = {"/many/", "/sub/", "/big.bin", "/hello.txt"};
  for (int round = 0; round < 200; ++round) {
    auto stopped = std::make_unique<FileShareHttpServer>(options, handler);
    ASSERT_FALSE(stopped->start());
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const char* target : targets) {
      clients.push_back(std::make_unique<RawClient>(stopped->port()));
      clients.back()->send("GET " + std::string(target) + " HTTP/1.1\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    stopped.reset();
  }
  EXPECT_TRUE(waitUntil([] { return FileShareHttpServer::threadsRunning() == 0; }));
}

// One address's requests for a listing: at most two are made at a time (the rest wait their
// turn), so the workers stay free for others; once the requester resets, its listings are given
// up between their entries and those still waiting are dropped without being begun.
TEST_F(FileShareHttpServerTest, AnAddressMakesTwoAnswersAtATimeAndAbandonedListingsStop) {
  const auto reader = startWithHeldListings();
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(std::make_unique<RawClient>(port, "127.0.0.1", "127.0.0.2"));
    ASSERT_TRUE(flood.back()->send("GET /many/ HTTP/1.1\r\n\r\n"));
  }
  ASSERT_TRUE(waitUntil([&] { return reader->waiting() == 2; }));
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(flood.begin(), flood.end(), [](const auto& client) { return client->readByServer(); });
  }));
  // Another address is answered meanwhile, by one of the two workers left free: they had every
  // request of the first address before it, and would have begun a third listing first.
  {
    RawClient other(port, "127.0.0.1", "127.0.0.3");
    other.send("GET /hello.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.readAll().body(), "hello");
  }
  EXPECT_EQ(reader->waiting(), 2);
  EXPECT_EQ(reader->calls(), 2);

  for (auto& client : flood) client->leave(true);
  EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));  // the resets are seen
  reader->hold(false);
  EXPECT_TRUE(waitUntil([&] { return reader->waiting() == 0; }));
  // A quiet period: a held listing that went on after its requester left would read again at
  // once, the reader holding nothing now.
  std::this_thread::sleep_for(200ms);
  // The two held listings stopped after their next read at most; the four waiting never began.
  EXPECT_LE(reader->calls(), 4);

  // Its places were given back: the same address is answered in full.
  const auto full = exchange("GET /many/ HTTP/1.1\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(full.head(), htmlHead(200, full.body().size()));
  EXPECT_NE(full.body().find("file-01999.txt"), std::string::npos);
}

// Addresses that queue many slow answers do not push another address's request back behind all
// of theirs: a worker that comes free takes the request of the address served longest ago.
TEST_F(FileShareHttpServerTest, AWorkerTakesTheAddressServedLongestAgoFirst) {
  const auto reader = startWithHeldListings();
  std::vector<std::unique_ptr<RawClient>> flood;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 6; ++i) {
      flood.push_back(std::make_unique<RawClient>(port, "127.0.0.1", source));
      ASSERT_TRUE(flood.back()->send("GET /many/ HTTP/1.1\r\n\r\n"));
    }
  }
  ASSERT_TRUE(waitUntil([&] { return reader->waiting() == 4; }));
  // Every listing asked for is queued, then the member's request.
  ASSERT_TRUE(waitUntil([&] {
    return std::all_of(flood.begin(), flood.end(), [](const auto& client) { return client->readByServer(); });
  }));
  RawClient member(port, "127.0.0.1", "127.0.0.4");
  ASSERT_TRUE(member.send("GET /hello.txt HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(waitUntil([&] { return member.readByServer(); }));
  reader->failOne();  // one worker comes free; the other three stay in their listings
  EXPECT_EQ(member.readAll().body(), "hello");
  reader->hold(false);
}

// Many addresses ask for a listing of a slow folder, one at a time each, again and again, while a
// member asks for two at once: the member's second is begun after about one listing of each
// other address, not once they stop. (An address that has nothing waiting between its requests
// does not go first for it.) Each address lists its own folder, so the reader of folders sees
// whose listing a worker begins, and in what order: one worker, so that order is the order the
// server picked them in (two could note theirs the other way round).
TEST_F(FileShareHttpServerTest, AnAddressWaitsForAboutOneAnswerOfEachOtherAddress) {
  struct Case {
    const char* name;
    int others;
    int rounds;  // listings each other address asks for at most
  };
  const Case cases[] = {{"8 other addresses", 8, 30}, {"64 other addresses", 64, 8}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    for (int i = 0; i < test.others; ++i) tree.write("share/a" + std::to_string(i) + "/x.txt", "x");
    tree.write("share/member/x.txt", "x");
    struct Begun {
      std::mutex mutex;
      std::vector<std::string> folders;  // in the order their listings were begun
      std::size_t size() {
        std::lock_guard lock(mutex);
        return folders.size();
      }
    };
    auto begun = std::make_shared<Begun>();
    // A slow disk, 20 ms to begin reading a folder, whose folders change at every listing (so
    // their names are read every time).
    handling.readEntries = [begun](int folder, char* buffer, std::size_t size) -> long {
      if (::lseek(folder, 0, SEEK_CUR) == 0) {
        ::futimens(folder, nullptr);
        char path[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), path, sizeof path);
        const std::string name =
            n > 0 ? std::filesystem::path(std::string(path, static_cast<std::size_t>(n))).filename().string() : "?";
        {
          std::lock_guard lock(begun->mutex);
          begun->folders.push_back(name);
        }
        std::this_thread::sleep_for(20ms);
      }
      return ::syscall(SYS_getdents64, folder, buffer, size);
    };
    options.workerThreads = 1;
    options.headTimeout = 4 * mustHappenWithin();
    startServer();

    std::atomic<bool> memberServed{false};
    std::atomic<int> failed{0};
    std::vector<std::jthread> others;
    for (int i = 0; i < test.others; ++i) {
      others.emplace_back([&, i] {
        const std::string source = "127.0.1." + std::to_string(1 + i);
        const std::string request = "GET /a" + std::to_string(i) + "/ HTTP/1.1\r\n\r\n";
        for (int round = 0; round < test.rounds && !memberServed; ++round) {
          RawClient client(port, "127.0.0.1", source.c_str());
          if (!client.send(request) || client.readAll().head().rfind("HTTP/1.1 200 OK", 0) != 0) ++failed;
        }
      });
    }
    // Every other address has been served a couple of times: they ask in their own rhythm now.
    ASSERT_TRUE(waitUntil([&] { return begun->size() >= static_cast<std::size_t>(2 * test.others); }));
    RawClient first(port, "127.0.0.1", "127.0.0.2"), second(port, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(first.send("GET /member/ HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(second.send("GET /member/ HTTP/1.1\r\n\r\n"));
    EXPECT_NE(first.readAll(2 * mustHappenWithin()).body().find("x.txt"), std::string::npos);
    EXPECT_NE(second.readAll(2 * mustHappenWithin()).body().find("x.txt"), std::string::npos);
    memberServed = true;
    others.clear();  // joined
    EXPECT_EQ(failed.load(), 0);

    std::vector<std::size_t> member;
    for (std::size_t at = 0; at < begun->folders.size(); ++at) {
      if (begun->folders[at] == "member") member.push_back(at);
    }
    ASSERT_EQ(member.size(), 2u);
    // Between them, at most one listing per other address, and one to spare.
    EXPECT_LE(member[1] - member[0] - 1, static_cast<std::size_t>(test.others + 1));
    server.reset();
    handling.readEntries = nullptr;
  }
}

// Clients of one address that ask for a large folder and do not read hold at most that address's
// part of the listing budget, so another address's listing is still made.
TEST_F(FileShareHttpServerTest, OneAddressHoldsOnlyItsPartOfTheListingBudget) {
  const auto entries = makeMany("many", 12000);  // about 0.9 MB held per waiting client
  handling.listingBudget = 8u << 20;
  handling.listingBudgetPerAddress = 2u << 20;
  options.sendStallTimeout = 4 * mustHappenWithin();
  options.requestLog.lines = 64;  // every refusal gets its line, which tells the test it was answered
  startServer();
  const std::string request = "GET /many/ HTTP/1.1\r\nHost: h\r\n\r\n";
  in_addr hostile{};
  inet_pton(AF_INET, "127.0.0.2", &hostile);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port, "127.0.0.1", "127.0.0.2", 4096));
    ASSERT_TRUE(stalled.back()->send(request));
  }
  // Each is either holding its listing or was refused (and logged) for want of budget.
  ASSERT_TRUE(waitUntil([&] { return logs().size() >= 14; })) << logs().size();
  EXPECT_GT(handler->listingBudget().heldBy(hostile.s_addr), 0u);
  EXPECT_LE(handler->listingBudget().heldBy(hostile.s_addr), handling.listingBudgetPerAddress);

  const auto other = exchange(request, "127.0.0.3");
  EXPECT_EQ(other.head(), htmlHead(200, other.body().size()));
  EXPECT_TRUE(other.body().find("<tbody>\n" + renderRows(entries) + "\n            </tbody>") != std::string::npos);
  stalled.clear();
  EXPECT_TRUE(waitUntil([&] { return handler->listingBudget().held() == 0; }));
}

TEST_F(FileShareHttpServerTest, OnlyTheOverlayAddressIsServed) {
  options.allowLoopback = false;
  options.bindAddress = "0.0.0.0";
  startServer();
  server->setOverlayAddress("127.0.0.2");
  const std::string request = "GET /hello.txt HTTP/1.1\r\n\r\n";
  {
    RawClient overlay(port, "127.0.0.2");
    overlay.send(request);
    EXPECT_EQ(overlay.readAll().body(), "hello");
  }
  {
    RawClient other(port, "127.0.0.1");
    other.send(request);
    const auto result = other.readAll();
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.bytes, "");
  }
  server->setOverlayAddress("");  // the tunnel went down: nobody is served
  {
    RawClient overlay(port, "127.0.0.2");
    overlay.send(request);
    const auto result = overlay.readAll();
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.bytes, "");
  }
}

TEST_F(FileShareHttpServerTest, UnreadableFolderAnswersAndLogs) {
  std::filesystem::create_directories(root / "locked");
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);
  // Root reads any folder; the request is made under another user's rights instead.
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    std::filesystem::permissions(tree.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  }
  startServer();
  if (asRoot) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  const auto result = exchange("GET /locked/ HTTP/1.1\r\n\r\n");
  if (asRoot) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  const std::string page = errorPage("目录读取失败", "无法读取 /locked/");
  EXPECT_EQ(result.bytes, htmlHead(500, page.size()) + page);
  const auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, ShareLogLevel::warning);
  EXPECT_EQ(lines[0].second.rfind("文件共享读取目录失败：", 0), 0u);
}

// A member asking again and again for what fails (a folder that cannot be read): two thousand
// requests from four addresses within one window of the log's clock (it stands still) write
// requestLog.lines lines; once the window is over by that clock the count of the rest comes with
// the next line, and what is counted when the server stops comes as it stops.
TEST_F(FileShareHttpServerTest, LinesRequestsCauseAreBoundedPerWindow) {
  std::mutex clockMutex;
  std::chrono::steady_clock::time_point logNow(std::chrono::hours(1000));
  options.logClock = [&] {
    std::lock_guard lock(clockMutex);
    return logNow;
  };
  handling.readEntries = [](int, char*, std::size_t) -> long {
    errno = EIO;
    return -1;
  };
  options.headTimeout = 30s;
  startServer();
  const std::string page = errorPage("目录读取失败", "无法读取 /sub/");
  const std::string line = std::string("文件共享读取目录失败：") + std::strerror(EIO);
  const int limit = options.requestLog.lines;
  const auto count = [&](const std::string& text) {
    const auto lines = logs();
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.second == text; });
  };
  const auto ask = [&](const char* source) {
    return exchange("GET /sub/ HTTP/1.1\r\n\r\n", source).bytes == htmlHead(500, page.size()) + page;
  };

  constexpr int kPerSource = 500;
  const char* sources[] = {"127.0.0.61", "127.0.0.62", "127.0.0.63", "127.0.0.64"};
  std::atomic<int> answered{0};
  {
    std::vector<std::thread> members;
    for (const char* source : sources) {
      members.emplace_back([&, source] {
        for (int i = 0; i < kPerSource; ++i) answered += ask(source) ? 1 : 0;
      });
    }
    for (auto& member : members) member.join();
  }
  const int total = kPerSource * static_cast<int>(std::size(sources));
  ASSERT_EQ(answered.load(), total);
  // Each line is written before its answer is sent.
  EXPECT_EQ(count(line), limit);
  EXPECT_EQ(logs().size(), static_cast<std::size_t>(limit)) << "nothing else, the window not being over";

  {
    std::lock_guard lock(clockMutex);
    logNow += options.requestLog.window;
  }
  ASSERT_TRUE(ask("127.0.0.65"));
  const std::string counted = "文件共享：10 秒内又有 " + std::to_string(total - limit) + " 次请求出错（未逐条记录）";
  ASSERT_TRUE(waitUntil([&] { return count(counted) == 1; })) << logs().back().second;
  EXPECT_EQ(count(line), limit + 1) << "the next window's first line";
  EXPECT_EQ(logs()[limit].second, counted) << "the count comes before it";
  EXPECT_EQ(logs()[limit].first, ShareLogLevel::warning);

  for (int i = 0; i < limit + 5; ++i) ASSERT_TRUE(ask("127.0.0.65"));
  EXPECT_EQ(count(line), 2 * limit);
  server->stop();
  EXPECT_EQ(count("文件共享：10 秒内又有 6 次请求出错（未逐条记录）"), 1) << "counted when the server stops";
}

TEST_F(FileShareHttpServerTest, UnreadableItemsAreListedAsEmptyFilesOfNow) {
  tree.write("share/listonly/inner.txt", "123");
  std::filesystem::create_directories(root / "listonly" / "innerdir");
  // Readable but not searchable: the names can be listed, their attributes cannot be read.
  ASSERT_EQ(::chmod((root / "listonly").c_str(), 0444), 0);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    std::filesystem::permissions(tree.path(), std::filesystem::perms::all, std::filesystem::perm_options::add);
  }
  startServer();
  const auto before = std::chrono::system_clock::now();
  if (asRoot) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  const auto result = exchange("GET /listonly HTTP/1.1\r\n\r\n");
  if (asRoot) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  const auto after = std::chrono::system_clock::now();
  bool matched = false;
  for (const auto& when : {before, after}) {
    const std::string now = formatDate(when);
    const std::string rows = renderRows({{"inner.txt", false, "/listonly/inner%2Etxt", "0 B", now},
                                         {"innerdir", false, "/listonly/innerdir", "0 B", now}});
    matched = matched || result.body().find(rows) != std::string::npos;
  }
  EXPECT_TRUE(matched) << result.body();
}

TEST_F(FileShareHttpServerTest, PortInUseIsReported) {
  startServer();
  FileShareHttpOptions same = options;
  same.port = port;
  FileShareHttpServer second(same, std::make_shared<FileShareRequestHandler>(root.string(), nullptr));
  const auto error = second.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, std::strerror(EADDRINUSE));
}

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FileShareHttpServerTest, CurlAndWgetDownload) {
  if (!haveTool("curl") || !haveTool("wget")) GTEST_SKIP() << "curl or wget missing (scripts/install-deps.sh)";
  startServer();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto out = tree.path() / "out";
  const auto run = [](const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); };

  ASSERT_EQ(run("curl -sS --max-time 10 -o '" + out.string() + "' " + base + "/big.bin"), 0);
  EXPECT_TRUE(readFile(out) == big);
  ASSERT_EQ(run("curl -sS --max-time 10 -o '" + out.string() + "' '" + base + "/a%20b.txt'"), 0);
  EXPECT_EQ(readFile(out), "space");
  ASSERT_EQ(run("curl -sS --max-time 10 -o '" + out.string() + "' " + base + "/empty.bin"), 0);
  EXPECT_EQ(readFile(out), "");
  // Errors are status 500, which curl --fail reports as error 22.
  EXPECT_EQ(WEXITSTATUS(run("curl -sS --fail --max-time 10 -o /dev/null " + base + "/../outside.txt")), 22);

  ASSERT_EQ(run("wget -q -T 10 -t 1 -O '" + out.string() + "' " + base + "/big.bin"), 0);
  EXPECT_TRUE(readFile(out) == big);
  ASSERT_EQ(run("wget -q -T 10 -t 1 -O '" + out.string() + "' " + base + "/sub/"), 0);
  EXPECT_NE(readFile(out).find("inner.md"), std::string::npos);
}

// A peer that reads nothing leaves few bytes in our kernel, whatever the answer: the bytes a
// socket holds unsent are bounded, and those in flight by the peer's receive buffer (small here,
// as a peer's that reads nothing stays). Judged on the server's side of the connection (its bytes
// not acknowledged, SIOCOUTQ) at every look until the server, having judged the peer stalled,
// resets it: so also once it has written all it would. A member reading a large file with curl
// gets it whole.
TEST_F(FileShareHttpServerTest, APeerThatReadsNothingPinsFewBytesInOurKernel) {
  if (!haveTool("curl")) GTEST_SKIP() << "curl missing (scripts/install-deps.sh)";
  const std::string large = randomBytes(32u << 20, 19);
  tree.write("share/large.bin", large);
  makeMany("many", 6000);  // a listing page of 3.4 MB, sent in parts
  options.sendStallTimeout = 3s;  // the looks have that long at least once the peer has stalled
  startServer();
  const std::uint64_t bound = 2 * options.unsentLimit;

  struct Case {
    const char* name;
    const char* target;
  };
  for (const Case& c : {Case{"a file (sendfile)", "/large.bin"}, Case{"a listing (send)", "/many/"}}) {
    SCOPED_TRACE(c.name);
    RawClient client(port, "127.0.0.1", nullptr, 4096);
    ASSERT_TRUE(client.send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
    std::uint64_t most = 0;
    pollfd p{client.fd(), POLLRDHUP, 0};
    const auto until = std::chrono::steady_clock::now() + options.sendStallTimeout + 30s;
    while (!(p.revents & (POLLERR | POLLHUP)) && std::chrono::steady_clock::now() < until) {
      most = std::max(most, kernelSide(port).queued);
      ::poll(&p, 1, 5);
    }
    ASSERT_TRUE(p.revents & (POLLERR | POLLHUP)) << "not reset as stalled";
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, bound);
    const auto result = client.readAll(30s);
    EXPECT_TRUE(result.reset);
    EXPECT_FALSE(result.bytes.empty());
  }

  const auto out = tree.path() / "large.out";
  ASSERT_EQ(std::system(("curl -sS --max-time 120 -o '" + out.string() + "' http://127.0.0.1:" +
                         std::to_string(port) + "/large.bin 2>/dev/null").c_str()),
            0);
  EXPECT_TRUE(readFile(out) == large);
}

}  // namespace
}  // namespace veltrune::fileshare
