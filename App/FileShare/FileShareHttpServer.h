#pragma once
// The file share's listener and connections: one HTTP/1.1 GET per connection, answered by a
// FileShareRequestHandler and then closed.
//
// One I/O thread runs an epoll loop over the listener and every connection (head reads, sends,
// time-outs); a fixed pool of worker threads makes each answer (locating the path, opening the
// file, reading and sorting a folder), so a slow folder never stalls the loop (a worker also
// writes a one-shot answer itself, while the loop leaves that socket alone). A file's contents
// are read by the I/O thread as it sends them (sendfile, or pread where sendfile cannot), so a
// disk that is slow to give them slows every transfer of the share meanwhile.
//
// Places are bounded by plain rules: each source address holds at most a few connections (at
// its limit its own oldest answered connection, else its oldest still waiting for its head,
// makes room; else the newcomer is closed), the total is large (and kept within the descriptor
// limit), and once over half of it is held a connection must send its head soon after it was
// accepted. Nothing that has begun to be answered is cut to make room: a download ends when it
// is done, when its peer leaves, or when its peer takes less than a small rate (see
// sendStallMinimumRate). An answer is done once its peer has acknowledged its last byte, not once
// the kernel has it all: a small answer that the socket takes at once keeps its place and its
// address's share, under the same rule, until then; one whose peer stalls is reset, so the kernel
// frees its bytes at once instead of keeping them for minutes for a reader that left; until then
// a connection's socket holds few bytes unsent (see unsentLimit), so what one place pins in our
// kernel is small. A peer that took everything gets a clean close. A full server leaves newcomers
// in the backlog until a place frees.
// Each address has at most two answers in the making at a time; its other requests wait in its
// own queue, and answers are begun in rounds, one per address with requests waiting: a request
// waits for about one answer per other address at most, whatever the others ask and however
// often (an address that had nothing waiting does not go ahead for it). A request whose requester has gone is dropped
// unbegun and a listing for nobody is given up between its entries, so requests that are
// dropped at once cost little and leave the workers to the others. A peer that goes away
// mid-answer ends its own connection and nothing else (SIGPIPE from sendfile is held on the I/O
// thread should the process not ignore it).
//
// Access: a connection is served only when it arrived on an allowed local address (the overlay
// address, and loopback when the internal setting allows it); any other is closed at once
// without an answer.
//
// stop() waits for no thread: it frees the port and tells the threads to end, and they end on
// their own (a listing between two entries, a thread in a system call on a folder that stopped
// answering when that returns), holding nothing but what they share among themselves. After
// stop() returns the handler's log and the failure callback are not called again. The lines
// requests cause reach the log under a plain bound per window, the rest as one count
// (FileShareHttpOptions::requestLog).
//
// Threads: start(), stop() and the destructor from one owning thread; setOverlayAddress() and
// the getters from any thread.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "App/FileShare/FileShareRequestHandler.h"
#include "Shared/LogLineWindow.h"

namespace veltrune::fileshare {

struct FileShareHttpOptions {
  std::uint16_t port = 30000;           // 0 picks a free port (tests)
  std::string bindAddress = "0.0.0.0";  // IPv4 literal
  bool allowLoopback = false;           // an internal setting, for tests and local trials
  // Connections held at most; fewer when the descriptor limit at start() would not allow two
  // descriptors each. When full, newcomers wait in the backlog until a place frees.
  std::size_t maxConnections = 2048;
  std::size_t maxConnectionsPerAddress = 16;  // from one source address; its oldest answered,
                                              // else its oldest waiting for its head, makes
                                              // room, else the newcomer is closed
  std::size_t workerThreads = 0;  // 0: one per processor, at least 4 (listings are mostly system calls)
  std::chrono::milliseconds headTimeout{10000};   // from accept to the end of the head
  std::chrono::milliseconds crowdedHeadTimeout{2000};  // the same while over half the places are held
  // An answer being sent, or sent but not yet acknowledged whole, is kept while its peer takes it:
  // each byte the peer acknowledges pays for 1/sendStallMinimumRate of a second of its place, paid
  // ahead by sendStallTimeout at most. A peer that takes the rate on average keeps its answer
  // however long it runs; one that takes less, or stops, is reset (a peer that stops, at most
  // sendStallTimeout after). The time is long because a reader's kernel acknowledges in steps of
  // up to about 128 KiB: a member reading 2 KiB a second is seen to take nothing for up to about
  // 64 s at a time.
  std::chrono::milliseconds sendStallTimeout{90000};
  std::size_t sendStallMinimumRate = 1024;  // bytes a second
  // Once the peer has acknowledged the whole answer: how long its own end is awaited (what it
  // sends meanwhile is read and dropped) before the connection is closed, so no reset cuts it.
  std::chrono::milliseconds lingerTimeout{2000};
  // Lines requests cause in the handler's log (a listing that failed), over all peers: at most
  // `requestLog.lines` a window, the others counted in one line once it ends (or at stop()), so a
  // member asking again and again cannot flood the log. The windows are judged by `logClock`
  // (empty: the steady clock; tests step a clock of their own).
  LogLineWindow::Limits requestLog;
  std::function<std::chrono::steady_clock::time_point()> logClock;
  // Bytes of an answer the kernel holds for a connection without having sent them, at most
  // (TCP_NOTSENT_LOWAT on every accepted socket: a send takes no more once that many wait, give or
  // take a segment). What a peer that reads nothing leaves in our kernel is then about this much,
  // since the bytes in flight are only those its own receive buffer took before its window
  // closed; the send buffer itself is left to the kernel's autotuning, which a link with a long
  // delay needs. 0: the kernel's own bound, the whole send buffer (up to 4 MB by default).
  std::size_t unsentLimit = 128u << 10;
};

class FileShareHttpServer {
 public:
  FileShareHttpServer(FileShareHttpOptions options, std::shared_ptr<const FileShareRequestHandler> handler);
  ~FileShareHttpServer();  // stop()
  FileShareHttpServer(const FileShareHttpServer&) = delete;
  FileShareHttpServer& operator=(const FileShareHttpServer&) = delete;

  // Binds (address reuse allowed), listens and starts the threads. On failure returns the
  // system's description of the error and leaves nothing running. Call once.
  std::optional<std::string> start();

  // Closes the listener at once; every live connection (downloads included) is closed by the I/O
  // thread, answers still being made are given up: with a reset, unless its peer had acknowledged
  // its whole answer. Returns without waiting for any thread. Idempotent.
  void stop();

  // The overlay address (an IPv4 literal) connections must arrive on; empty: none yet.
  void setOverlayAddress(const std::string& address);

  std::uint16_t port() const { return boundPort_.load(); }
  std::size_t connectionCount() const { return published_->liveConnections.load(); }

  // Threads of every share server of the process that have not ended yet, those of stopped
  // servers included (tests wait for them).
  static std::size_t threadsRunning();

  // Called on the I/O thread if accepting fails for good (not for a full descriptor table,
  // which only pauses accepting). Set before start().
  void setFailureCallback(std::function<void(std::string)> callback) { onFailure_ = std::move(callback); }

  struct Loop;
  // What the server and its threads both read while it runs.
  struct Published {
    std::atomic<std::uint32_t> overlay{0};  // network order; 0: none
    std::atomic<std::size_t> liveConnections{0};
  };

 private:
  FileShareHttpOptions options_;
  std::shared_ptr<const FileShareRequestHandler> handler_;
  std::function<void(std::string)> onFailure_;
  std::atomic<std::uint16_t> boundPort_{0};
  std::shared_ptr<Published> published_ = std::make_shared<Published>();
  std::shared_ptr<Loop> loop_;  // shared with the threads, which may end after the server
};

}  // namespace veltrune::fileshare
