#include "App/FileShare/FileShareHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/AcknowledgedBytes.h"

namespace veltrune::fileshare {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = ~std::uint64_t{0};
constexpr std::size_t kFallbackChunk = 262144;           // pread + send where sendfile can't
constexpr std::size_t kSendfileStep = 4u << 20;          // bytes asked of one sendfile call
constexpr std::uint64_t kBudgetPerWakeup = 16u << 20;   // then other connections get a turn
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kAcceptsPerTurn = 64;  // then the connections' own events get a turn
constexpr int kBacklog = 1024;
constexpr std::size_t kTrimAfter = 4u << 20;  // listing memory given back before the heap is trimmed
constexpr auto kTrimWhenIdleFor = std::chrono::seconds(1);  // no listing holding memory this long
constexpr std::size_t kMakingPerAddress = 2;  // answers of one source address being made at a time
// Addresses with nothing waiting kept with the round they were last served in (see Loop::Turns).
constexpr std::size_t kServedKept = 4096;
// Descriptors left to the rest of the process; each place may need two (its socket and a file).
constexpr std::size_t kReservedDescriptors = 256;
// Once the whole answer is with the kernel, the first look at whether the peer acknowledged it
// all; each later look waits twice as long, up to the stall rule's own pace.
constexpr auto kFirstDeliveryLook = std::chrono::milliseconds(10);

std::atomic<std::size_t> threadsAlive{0};

// sending: parts of the answer are still to be given to the socket. draining: all of it is with
// the kernel, our FIN behind it, and the peer has not acknowledged it all: the connection keeps
// its place under the same rule as while sending, so a reader that stops leaves no orphan
// holding its unread bytes. lingering: the peer has acknowledged the whole answer; its own end
// is awaited for a moment, so the close is clean.
enum class Phase { head, working, sending, draining, lingering };

struct Connection {
  std::uint64_t id = 0;  // grows with the time of accepting
  std::uint32_t peer = 0;  // source address, network order
  UniqueFd socket;
  Phase phase = Phase::head;
  std::uint32_t events = 0;  // what epoll watches for this socket
  Clock::time_point accepted{};
  Clock::time_point deadline = Clock::time_point::max();
  std::string in;             // the head gathered so far
  std::string head;           // response head
  std::string body;           // one-shot body, or the listing's part made last
  std::size_t headSent = 0, bodySent = 0;
  std::unique_ptr<ListingPage> listing;  // the rest of a listing, made as the peer drains
  std::optional<ListingBudget::Lease> lease;
  std::shared_ptr<std::atomic<bool>> gone;  // set when the requester left while its answer is made
  UniqueFd file;
  std::uint64_t fileLength = 0;  // announced; never more is sent
  std::uint64_t fileSent = 0;
  bool useSendfile = true;
  std::unique_ptr<char[]> chunk;  // fallback path only
  std::size_t chunkStart = 0, chunkEnd = 0;
  std::uint64_t readOffset = 0;
  // While sending: bytes of the answer given to the socket, how many of them the peer had
  // acknowledged at the last look, and until when what it took pays for its place.
  std::uint64_t written = 0;
  std::uint64_t taken = 0;
  Clock::time_point paidUntil{};
  Clock::duration deliveryLook{};  // while draining: until the next look
};

// While its job runs, a connection's socket is left alone by the I/O thread (not read, not
// closed), so the worker may write a one-shot answer to it straight away: the answer is on its
// way without waiting for the I/O thread's next turn. What is left is sent by the I/O thread.
struct Job {
  std::uint64_t id;
  int socket;
  std::uint32_t peer;
  std::shared_ptr<std::atomic<bool>> gone;
  RequestHead request;
};

struct Done {
  std::uint64_t id;
  std::optional<Reply> reply;  // nothing: the answer could not be made; the connection is closed
  std::size_t sent = 0;        // bytes of head and body the worker already wrote
};

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

namespace {

// What the threads keep of their server: its settings and what it reads of them. They may end
// after the server is gone.
struct Owner {
  FileShareHttpOptions options_;
  std::shared_ptr<const FileShareRequestHandler> handler_;
  std::function<void(std::string)> onFailure_;  // closed by stop()
  std::shared_ptr<FileShareHttpServer::Published> published;
  std::atomic<std::size_t>& liveConnections_ = published->liveConnections;

  bool allowedLocal(const sockaddr_storage& local) const {
    if (local.ss_family != AF_INET) return false;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
    const std::uint32_t host = ntohl(v4.sin_addr.s_addr);
    if (options_.allowLoopback && (host >> 24) == 127) return true;
    const std::uint32_t overlay = published->overlay.load();
    return overlay != 0 && v4.sin_addr.s_addr == overlay;
  }
};

}  // namespace

struct FileShareHttpServer::Loop {
  explicit Loop(Owner settings) : owner(std::move(settings)) {}

  Owner owner;
  UniqueFd epoll;
  UniqueFd listener;
  UniqueFd wake;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::size_t places = 0;  // connections held at most (the option, within the descriptor limit)
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;  // of every connection that has one
  std::set<std::uint64_t> waitingHeads;  // connections still reading their head, oldest first
  // The connections of each source address, oldest first (at most maxConnectionsPerAddress).
  std::unordered_map<std::uint32_t, std::set<std::uint64_t>> perAddress;
  std::uint64_t nextId = 1;
  std::size_t listingReleased = 0;  // listing bytes given back since the heap was last trimmed
  Clock::time_point trimDue = Clock::time_point::max();
  bool listening = false;  // the listener is in the epoll set with EPOLLIN
  Clock::time_point acceptPausedUntil{};
  std::atomic<bool> quit{false};

  std::mutex jobMutex;  // guards turns, waiting, served, round, queuedSoFar and stopping
  std::condition_variable jobReady;
  // Requests wait for a worker in a queue per source address and are begun in rounds: an address
  // has one answer begun per round. The next answer of an address belongs to the round after the
  // one it was last served in, or to the current round (that of the answer begun last) if that is
  // later, as for an address not served lately. A worker begins, of the addresses with fewer than
  // their share in the making, the one of the lowest round; among equals the one served least
  // lately, then the request that waited longest. So a request waits for at most one answer of
  // each other address in its round (and, before it, the requests of earlier rounds, which were
  // there first), whatever the others ask and however often: an address that asks one thing at
  // a time gains nothing by having had nothing waiting, since its last round is kept meanwhile.
  struct Queued {
    std::uint64_t order;  // when it was queued, by a count
    Job job;
  };
  struct Turns {
    std::deque<Queued> queued;
    std::size_t making = 0;
    std::optional<std::uint64_t> served;  // the round of its last answer begun
    std::list<std::uint32_t>::iterator waitingAt;  // in `waiting` while `queued` is not empty
  };
  std::unordered_map<std::uint32_t, Turns> turns;  // addresses with requests waiting or being made
  std::list<std::uint32_t> waiting;                 // those with requests waiting
  // Addresses with nothing waiting or being made that were served in the current round or the one
  // before (the others count as not served lately). At most kServedKept; past it the round
  // moves on.
  std::unordered_map<std::uint32_t, std::uint64_t> served;
  std::uint64_t round = 0;
  std::uint64_t queuedSoFar = 0;
  bool stopping = false;

  std::mutex doneMutex;  // guards done
  std::vector<Done> done;

  // Sockets of connections closed while a worker may still write to them: kept open (shut down)
  // until its answer comes back, so the number is not reused meanwhile.
  std::unordered_map<std::uint64_t, UniqueFd> parked;

  std::mutex callbackMutex;  // guards callbacksOpen and requestLines; held while the log or the failure callback runs
  bool callbacksOpen = true;
  // The lines requests cause (FileShareHttpOptions::requestLog), and when the I/O thread is to
  // log the count of a window that holds lines counted (Clock's ticks; max: no such window).
  LogLineWindow requestLines{owner.options_.requestLog};
  std::atomic<Clock::rep> requestLinesDue{Clock::time_point::max().time_since_epoch().count()};

  void run();
  void worker();
  std::uint64_t roundOf(const Turns& share) const {
    return share.served && *share.served + 1 > round ? *share.served + 1 : round;
  }
  // The address whose request is begun next (see Turns); nothing when every address with
  // requests waiting has its share in the making. Under jobMutex.
  Turns* nextTurn() {
    Turns* best = nullptr;
    std::uint64_t bestRound = 0, bestOrder = 0;
    for (const std::uint32_t peer : waiting) {
      Turns& share = turns.at(peer);
      if (share.making >= kMakingPerAddress) continue;
      const std::uint64_t r = roundOf(share), order = share.queued.front().order;
      if (!best || r < bestRound ||
          (r == bestRound && (share.served < best->served || (share.served == best->served && order < bestOrder)))) {
        best = &share;
        bestRound = r;
        bestOrder = order;
      }
    }
    return best;
  }
  void queue(Job job) {
    const std::uint32_t peer = job.peer;
    auto [found, added] = turns.try_emplace(peer);
    Turns& share = found->second;
    if (added) {
      if (const auto kept = served.find(peer); kept != served.end()) {
        share.served = kept->second;
        served.erase(kept);
      }
    }
    if (share.queued.empty()) share.waitingAt = waiting.insert(waiting.end(), peer);
    share.queued.push_back(Queued{queuedSoFar++, std::move(job)});
  }
  // Begins the oldest request of `share`. Under jobMutex.
  Job take(Turns& share) {
    Job job = std::move(share.queued.front().job);
    share.queued.pop_front();
    if (share.queued.empty()) waiting.erase(share.waitingAt);
    share.served = round = roundOf(share);
    ++share.making;
    return job;
  }
  // Drops the request of connection `id` if it still waits for a worker (no worker has its
  // socket then). Under jobMutex.
  bool unqueue(std::uint32_t peer, std::uint64_t id) {
    const auto found = turns.find(peer);
    if (found == turns.end()) return false;
    auto& queued = found->second.queued;
    const auto request = std::find_if(queued.begin(), queued.end(), [&](const Queued& q) { return q.job.id == id; });
    if (request == queued.end()) return false;
    queued.erase(request);
    if (queued.empty()) waiting.erase(found->second.waitingAt);
    forgetIfIdle(found);
    return true;
  }
  void made(std::uint32_t peer) {
    const auto found = turns.find(peer);
    --found->second.making;
    forgetIfIdle(found);
  }
  // An address with nothing waiting or being made keeps only the round it was last served in,
  // and only while that is the current round or the one before.
  void forgetIfIdle(std::unordered_map<std::uint32_t, Turns>::iterator found) {
    const Turns& share = found->second;
    if (!share.queued.empty() || share.making != 0) return;
    const auto recent = [&](std::uint64_t r) { return r + 1 >= round; };
    if (share.served && recent(*share.served)) {
      if (served.size() >= kServedKept) {
        std::erase_if(served, [&](const auto& kept) { return !recent(kept.second); });
        if (served.size() >= kServedKept) {  // that many addresses in two rounds: the next begins
          ++round;
          std::erase_if(served, [&](const auto& kept) { return !recent(kept.second); });
          if (served.size() >= kServedKept) served.clear();
        }
      }
      if (recent(*share.served)) served[found->first] = *share.served;
    }
    turns.erase(found);
  }
  template <class Call>
  void callback(Call&& call) {
    std::lock_guard lock(callbackMutex);
    if (callbacksOpen) call();
  }
  Clock::time_point logNow() const { return owner.options_.logClock ? owner.options_.logClock() : Clock::now(); }
  // Under callbackMutex, callbacks open.
  void logRequestCount(std::uint64_t leftOut) {
    if (leftOut == 0) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(requestLines.limits().window).count();
    owner.handler_->log()(ShareLogLevel::warning, "文件共享：" + std::to_string(seconds) + " 秒内又有 " +
                                                      std::to_string(leftOut) + " 次请求出错（未逐条记录）");
  }
  // Under callbackMutex, callbacks open: when the I/O thread looks for the count of the window
  // that holds lines counted. By the log's clock turned into the loop's: with a clock a test
  // steps, the count comes with the next line after the step.
  void armRequestLines() {
    const auto end = requestLines.nextEnd();
    const auto due = end ? Clock::now() + std::max<Clock::duration>(*end - logNow(), std::chrono::milliseconds(1))
                         : Clock::time_point::max();
    requestLinesDue.store(due.time_since_epoch().count());
  }
  // A line a request caused, from a worker: written, or counted. Under callbackMutex, callbacks open.
  void logRequestLine(const std::string& line) {
    const LogLineWindow::Verdict verdict = requestLines.line(logNow());
    logRequestCount(verdict.leftOut);
    if (verdict.write) {
      owner.handler_->log()(ShareLogLevel::warning, line);
    } else if (requestLinesDue.load() == Clock::time_point::max().time_since_epoch().count()) {
      armRequestLines();
      notify();  // the I/O thread waits for the new due time
    }
  }
  // I/O thread: the count of a window that has ended.
  void requestLinesWhenDue(Clock::time_point now) {
    if (now.time_since_epoch().count() < requestLinesDue.load()) return;
    callback([&] {
      logRequestCount(requestLines.ended(logNow()));
      armRequestLines();
    });
  }
  // A connection that goes while its request is with the workers: a request still waiting is
  // dropped unbegun and the socket closed with the connection. One whose answer is being made:
  // the worker is told (a listing for nobody is given up), the peer sees the end, and the socket
  // stays open until the worker is done with it.
  void park(Connection& c) {
    {
      std::lock_guard lock(jobMutex);
      if (unqueue(c.peer, c.id)) return;
    }
    if (c.gone) c.gone->store(true);
    abortive(c);
    ::shutdown(c.socket.get(), SHUT_RDWR);
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.socket.get(), nullptr);  // its hang-up is no news
    parked.emplace(c.id, std::move(c.socket));
  }
  void notify() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
  }
  void watch(Connection& c, std::uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, c.socket.get(), &ev);
    c.events = events;
  }
  // A full server leaves newcomers in the backlog until a place frees.
  bool canTakeMore() const { return connections.size() < places; }
  // Over half the places are held: a connection must send its head soon after it was accepted.
  bool crowded() const { return connections.size() > places / 2; }
  void setDeadline(Connection& c, Clock::time_point deadline) {
    if (c.deadline == deadline) return;
    if (c.deadline != Clock::time_point::max()) deadlines.erase({c.deadline, c.id});
    c.deadline = deadline;
    if (deadline != Clock::time_point::max()) deadlines.insert({deadline, c.id});
  }
  // When the next connection is due to be closed: by its own deadline, or, while crowded, the
  // oldest waiting for its head.
  Clock::time_point nextDue() const {
    auto due = deadlines.empty() ? Clock::time_point::max() : deadlines.begin()->first;
    if (crowded() && !waitingHeads.empty()) {
      due = std::min(due, connections.at(*waitingHeads.begin())->accepted + owner.options_.crowdedHeadTimeout);
    }
    return due;
  }
  void closeDue(Clock::time_point now) {
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const std::uint64_t id = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      Connection& c = *connections.at(id);
      c.deadline = Clock::time_point::max();
      if (c.phase == Phase::sending) {
        if (!stillTaking(c, now, stallLook())) close(id);
      } else if (c.phase == Phase::draining) {
        if (!stillDelivering(c, now)) close(id);
      } else if (stillWithoutHead(id)) {
        close(id);
      }
    }
    while (crowded() && !waitingHeads.empty() &&
           connections.at(*waitingHeads.begin())->accepted + owner.options_.crowdedHeadTimeout <= now) {
      const std::uint64_t id = *waitingHeads.begin();
      if (stillWithoutHead(id)) close(id);
    }
  }
  // A peer keeps its answer while it takes it: each byte it acknowledges pays for 1/rate of a
  // second of its place, and what it has paid for reaches at most sendStallTimeout ahead. So a
  // peer that takes at least the rate on average keeps its answer however long it runs, and one
  // that takes less, or stops, is closed at most sendStallTimeout after (sooner when it took
  // little). Judged by what the peer acknowledged, not by when a send of ours last succeeded: the
  // socket of a slow reader becomes writable only once much of its buffer has drained, and a
  // reader's kernel opens its window in steps (up to about 128 KiB), so a member reading a few KiB
  // a second acknowledges nothing for up to a minute at a time.
  Clock::duration stallLook() const {
    return std::clamp<Clock::duration>(owner.options_.sendStallTimeout / 18, std::chrono::milliseconds(10),
                                       std::chrono::seconds(5));
  }
  void beginSending(Connection& c, Clock::time_point now) {
    c.taken = 0;
    c.paidUntil = now + owner.options_.sendStallTimeout;
    setDeadline(c, now + stallLook());
  }
  // At a look: whether the peer still has its place. Sets the next look, `look` from now at most.
  bool stillTaking(Connection& c, Clock::time_point now, Clock::duration look) {
    if (const std::optional<std::uint64_t> taken = acknowledgedBytes(c.socket.get(), c.written)) {
      if (*taken > c.taken) {
        const std::chrono::duration<double> bought(static_cast<double>(*taken - c.taken) /
                                                   static_cast<double>(owner.options_.sendStallMinimumRate));
        const Clock::time_point most = now + owner.options_.sendStallTimeout;
        // Compared before it is added, which could overflow the clock.
        c.paidUntil = bought >= most - c.paidUntil
                          ? most
                          : c.paidUntil + std::chrono::duration_cast<Clock::duration>(bought);
        c.taken = *taken;
      }
    }
    if (now >= c.paidUntil) return false;
    setDeadline(c, std::min(now + look, c.paidUntil));
    return true;
  }
  // At a look while draining: whether the connection keeps its place. One whose peer has
  // acknowledged the whole answer lingers from now on; one whose peer reset meanwhile is done;
  // the others are judged as while sending, looked at sooner at first (a reader that took it all
  // but does not close is seen soon).
  bool stillDelivering(Connection& c, Clock::time_point now) {
    if (delivered(c, now)) return true;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(c.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) return false;
    c.deliveryLook = std::min<Clock::duration>(c.deliveryLook * 2, stallLook());
    return stillTaking(c, now, c.deliveryLook);
  }
  // Whether the peer of a connection whose answer is complete has acknowledged all of it; if so
  // the connection lingers from now on (awaiting the peer's end a moment) and may give its place
  // to a newcomer of its address. Our FIN, which follows the answer, counts as one byte: a peer
  // whose kernel holds back its acknowledgement of it (as after its own reads) has every byte.
  bool delivered(Connection& c, Clock::time_point now) {
    if (c.phase == Phase::lingering) return true;
    if (c.phase != Phase::draining) return false;
    if (const auto held = unacknowledgedBytes(c.socket.get()); !held || *held > 1) return false;
    c.phase = Phase::lingering;
    setDeadline(c, now + owner.options_.lingerTimeout);
    return true;
  }
  // Whether a connection that is due is still owed its head. One whose head already waits in its
  // socket has spoken in time, though the loop (busy with many downloads) had not read it yet: its
  // head is read now and its request goes to the workers. Connections in other phases are owed
  // nothing of the kind.
  bool stillWithoutHead(std::uint64_t id) {
    const auto found = connections.find(id);
    if (found == connections.end()) return false;
    if (found->second->phase != Phase::head) return true;
    readHead(*found->second);  // may also close it
    const auto after = connections.find(id);
    return after != connections.end() && after->second->phase == Phase::head;
  }
  void updateListener(Clock::time_point now) {
    const bool want = canTakeMore() && now >= acceptPausedUntil;
    if (want == listening) return;
    epoll_event ev{};
    ev.events = want ? std::uint32_t{EPOLLIN} : 0u;
    ev.data.u64 = kListenerId;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listener.get(), &ev);
    listening = want;
  }
  // Ends a connection. One whose peer has not acknowledged its whole answer (time-out, stall, peer
  // gone, stop) is reset rather than closed: the kernel frees its bytes at once, instead of going
  // on delivering them to a peer that lost access, or keeping them for minutes, counted against
  // nothing, for one that stopped reading. Only a lingering connection is closed cleanly.
  void close(std::uint64_t id) {
    const auto found = connections.find(id);
    if (found == connections.end()) return;
    if (found->second->phase != Phase::lingering) abortive(*found->second);
    if (found->second->phase == Phase::working) park(*found->second);
    release(*found->second);
    waitingHeads.erase(id);
    setDeadline(*found->second, Clock::time_point::max());
    if (const auto held = perAddress.find(found->second->peer); held != perAddress.end()) {
      held->second.erase(id);
      if (held->second.empty()) perAddress.erase(held);
    }
    connections.erase(found);
    owner.liveConnections_.store(connections.size());
    trimIfIdle();
  }
  // Drops what a listing held. Its buffers were made on the worker threads and are freed here,
  // and the allocator keeps them for the next listings (Shared/ListingHeap.h); once a few MB
  // were given back and no listing has held memory for a second, they are returned to the system.
  void release(Connection& c) {
    if (c.lease) listingReleased += c.lease->bytes();
    c.listing.reset();
    c.lease.reset();
    c.body = std::string();
  }
  void trimIfIdle() {
    if (listingReleased >= kTrimAfter && trimDue == Clock::time_point::max()) trimDue = Clock::now() + kTrimWhenIdleFor;
  }
  void trimWhenDue(Clock::time_point now) {
    if (now < trimDue) return;
    if (owner.handler_->listingBudget().held() != 0) {
      trimDue = now + kTrimWhenIdleFor;
      return;
    }
    trimDue = Clock::time_point::max();
    listingReleased = 0;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  }
  // The connection of `peer` that may give its place to a newcomer of the same address: its
  // oldest whose answer its peer has acknowledged whole, else its oldest still waiting for its
  // head. An answer its peer has not taken keeps its place, as a download does.
  std::optional<std::uint64_t> oldestIdle(const std::set<std::uint64_t>& held, Clock::time_point now) {
    for (const auto id : held) {
      if (delivered(*connections.at(id), now)) return id;
    }
    for (const auto id : held) {
      if (connections.at(id)->phase == Phase::head) return id;
    }
    return std::nullopt;
  }
  static void abortive(Connection& c) {
    const linger reset{1, 0};
    ::setsockopt(c.socket.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  void acceptAll(Clock::time_point now);
  void readHead(Connection& c);
  void collectDone(Clock::time_point now);
  void pump(Connection& c, Clock::time_point now);
  void finish(Connection& c, Clock::time_point now);
  void drain(Connection& c, Clock::time_point now);
};

FileShareHttpServer::FileShareHttpServer(FileShareHttpOptions options,
                                         std::shared_ptr<const FileShareRequestHandler> handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  if (options_.workerThreads == 0) options_.workerThreads = std::max(4u, std::thread::hardware_concurrency());
  if (options_.maxConnections == 0) options_.maxConnections = 1;
  if (options_.maxConnectionsPerAddress == 0) options_.maxConnectionsPerAddress = 1;
  if (options_.sendStallMinimumRate == 0) options_.sendStallMinimumRate = 1;
}

FileShareHttpServer::~FileShareHttpServer() { stop(); }

std::size_t FileShareHttpServer::threadsRunning() { return threadsAlive.load(); }

void FileShareHttpServer::setOverlayAddress(const std::string& address) {
  in_addr parsed{};
  const std::uint32_t value = inet_pton(AF_INET, address.c_str(), &parsed) == 1 ? parsed.s_addr : 0;
  published_->overlay.store(value);
}

std::optional<std::string> FileShareHttpServer::start() {
  if (loop_) return std::nullopt;
  auto loop = std::make_shared<Loop>(Owner{options_, handler_, {}, published_});
  Loop* raw = loop.get();
  // Reports go through the gate that stop() closes.
  if (onFailure_) {
    loop->owner.onFailure_ = [raw, report = onFailure_](std::string reason) {
      raw->callback([&] { report(std::move(reason)); });
    };
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.bindAddress.c_str(), &address.sin_addr) != 1) return errnoText(EINVAL);

  loop->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!loop->listener) return errnoText(errno);
  const int on = 1;
  ::setsockopt(loop->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A backlog deep enough that a connect flood, which the loop takes in turns, seldom makes the
  // kernel drop a member's SYN (which its client would only send again after a second).
  if (::bind(loop->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(loop->listener.get(), kBacklog) != 0) {
    return errnoText(errno);
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(loop->listener.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  boundPort_.store(ntohs(bound.sin_port));

  loop->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  loop->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!loop->epoll || !loop->wake) return errnoText(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, loop->wake.get(), &ev) != 0) return errnoText(errno);
  ev.data.u64 = kListenerId;
  if (::epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, loop->listener.get(), &ev) != 0) return errnoText(errno);
  loop->listening = true;
  loop->places = options_.maxConnections;
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t fit = descriptors > kReservedDescriptors + 2 ? (descriptors - kReservedDescriptors) / 2 : 1;
    loop->places = std::min(loop->places, fit);
  }

  // Each thread holds the loop until it ends, whether or not the server is still there; nobody
  // joins them (see stop()).
  const auto launch = [&](void (Loop::*body)()) {
    threadsAlive.fetch_add(1);
    std::thread([held = loop, body]() mutable {
      ((*held).*body)();
      held.reset();
      threadsAlive.fetch_sub(1);
    }).detach();
  };
  for (std::size_t i = 0; i < options_.workerThreads; ++i) launch(&Loop::worker);
  launch(&Loop::run);
  loop_ = std::move(loop);
  return std::nullopt;
}

void FileShareHttpServer::stop() {
  if (!loop_) return;
  Loop& loop = *loop_;
  {
    std::lock_guard lock(loop.callbackMutex);  // a log line being written is finished first
    // What was counted of the requests' lines goes to the log now, the last line of the server.
    if (loop.callbacksOpen && loop.owner.handler_->log()) loop.logRequestCount(loop.requestLines.takeAll());
    loop.callbacksOpen = false;
  }
  {
    std::lock_guard lock(loop.jobMutex);
    loop.stopping = true;
  }
  loop.jobReady.notify_all();
  loop.quit.store(true);
  // No one else is accepted and the port can be bound again at once; the listener's descriptor
  // stays the loop's, so its number is not reused while the I/O thread may still use it.
  ::shutdown(loop.listener.get(), SHUT_RDWR);
  loop.notify();
  // Nobody waits for the threads: a listing ends between two entries, a worker in a system call
  // on a folder that stopped answering when that returns, the I/O thread at its next turn.
  loop_.reset();
  boundPort_.store(0);
}

void FileShareHttpServer::Loop::worker() {
  for (;;) {
    Job job;
    {
      Turns* turn = nullptr;
      std::unique_lock lock(jobMutex);
      jobReady.wait(lock, [&] { return stopping || (turn = nextTurn()) != nullptr; });
      if (stopping) return;
      job = take(*turn);
    }
    Done result{job.id, std::nullopt};
    {
      const Requester requester{job.peer, [this, gone = job.gone] { return gone->load() || quit.load(); }};
      try {
        result.reply = owner.handler_->answer(job.request, requester);
      } catch (const std::exception&) {
        // Out of memory or the like: the connection is closed without an answer.
      }
      {
        std::lock_guard lock(jobMutex);
        made(job.peer);
      }
      jobReady.notify_one();  // a job of this address may be taken now
    }
    if (result.reply && !result.reply->warning.empty() && owner.handler_->log() && !job.gone->load()) {
      callback([&] { logRequestLine(result.reply->warning); });
    }
    if (result.reply && !result.reply->file && !result.reply->listing && !job.gone->load()) {
      Reply& reply = *result.reply;
      iovec parts[2] = {{reply.head.data(), reply.head.size()}, {reply.body.data(), reply.body.size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      const ssize_t n = ::sendmsg(job.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      result.sent = n > 0 ? static_cast<std::size_t>(n) : 0;  // failures are seen again by the I/O thread
    }
    {
      std::lock_guard lock(doneMutex);
      done.push_back(std::move(result));
    }
    notify();
  }
}

void FileShareHttpServer::Loop::run() {
  // sendfile() cannot be told MSG_NOSIGNAL. The program ignores SIGPIPE, but should this server
  // run in a process that does not, a peer that left makes the signal pending on this thread
  // (where it stays, blocked) instead of ending the process; the call fails with EPIPE.
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);

  std::vector<epoll_event> events(64);
  while (!quit.load()) {
    const auto before = Clock::now();
    auto nearest = std::min({nextDue(), trimDue, Clock::time_point(Clock::duration(requestLinesDue.load()))});
    if (!listening && canTakeMore()) nearest = std::min(nearest, acceptPausedUntil);
    int timeout = -1;
    if (nearest != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nearest - before).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60000));
    }
    const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      const std::uint32_t what = events[i].events;
      if (id == kWakeId) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wake.get(), &count, sizeof count);
        collectDone(now);
        continue;
      }
      if (id == kListenerId) {
        acceptAll(now);
        continue;
      }
      const auto found = connections.find(id);
      if (found == connections.end()) continue;
      Connection& c = *found->second;
      switch (c.phase) {
        case Phase::head: readHead(c); break;
        case Phase::working:
          // Nothing is watched while the answer is made; only a hang-up or error gets here: the
          // request is dropped, or its answer given up (see park()).
          if (what & (EPOLLHUP | EPOLLERR)) close(id);
          break;
        case Phase::sending: pump(c, now); break;
        case Phase::draining:
        case Phase::lingering: drain(c, now); break;
      }
    }
    closeDue(now);
    trimWhenDue(now);
    requestLinesWhenDue(now);
    updateListener(now);
  }
  for (auto& [id, c] : connections) {
    if (c->phase != Phase::lingering) abortive(*c);  // a peer that took its whole answer sees a clean end
    if (c->phase == Phase::working) park(*c);
  }
  connections.clear();
  owner.liveConnections_.store(0);
}

void FileShareHttpServer::Loop::acceptAll(Clock::time_point now) {
  // While every place is held, the rest wait in the backlog.
  // A connect flood that fills the backlog as fast as it is taken must not keep the loop from
  // reading the heads of the connections it has: the listener stays readable for the next turn.
  for (int turn = 0; turn < kAcceptsPerTurn && canTakeMore(); ++turn) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    UniqueFd fd(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors or memory: try again shortly instead of spinning on the listener.
        acceptPausedUntil = now + kAcceptPause;
        updateListener(now);
        return;
      }
      if (owner.onFailure_) owner.onFailure_(errnoText(error));
      acceptPausedUntil = now + kAcceptPause;
      updateListener(now);
      return;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        !owner.allowedLocal(local) || peer.ss_family != AF_INET) {
      continue;  // not from the overlay: closed without a byte
    }
    const std::uint32_t from = reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
    if (const auto held = perAddress.find(from);
        held != perAddress.end() && held->second.size() >= owner.options_.maxConnectionsPerAddress) {
      const auto idle = oldestIdle(held->second, now);
      if (!idle) continue;  // that address has its share, all of it busy: closed without a byte
      close(*idle);
    }
    if (owner.options_.unsentLimit > 0) {
      // Unsent bytes are kept few (see unsentLimit); should the kernel refuse, the connection is
      // served as it always was.
      const auto most = static_cast<std::size_t>(std::numeric_limits<int>::max());
      const int unsent = static_cast<int>(std::min(owner.options_.unsentLimit, most));
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    }
    auto c = std::make_unique<Connection>();
    c->id = nextId++;
    c->peer = from;
    c->socket = std::move(fd);
    c->accepted = now;
    c->events = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, c->socket.get(), &ev) != 0) continue;
    perAddress[from].insert(c->id);
    waitingHeads.insert(c->id);
    setDeadline(*c, now + owner.options_.headTimeout);
    connections.emplace(c->id, std::move(c));
    owner.liveConnections_.store(connections.size());
  }
  updateListener(now);
}

void FileShareHttpServer::Loop::readHead(Connection& c) {
  char scratch[kReadSize];
  for (;;) {
    const ssize_t n = ::recv(c.socket.get(), scratch, sizeof scratch, 0);
    if (n == 0) return close(c.id);  // the peer finished before the head was complete
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return close(c.id);
    }
    const std::size_t searchFrom = c.in.size() >= 3 ? c.in.size() - 3 : 0;
    c.in.append(scratch, static_cast<std::size_t>(n));
    const std::size_t end = findHeadEnd(c.in, searchFrom);
    if (end == std::string::npos) {
      if (c.in.size() >= kHeadLimit) return close(c.id);
      continue;
    }
    auto request = parseRequest(std::string_view(c.in).substr(0, end));
    if (!request) return close(c.id);
    c.in.clear();
    c.in.shrink_to_fit();
    waitingHeads.erase(c.id);
    c.phase = Phase::working;
    setDeadline(c, Clock::time_point::max());
    c.gone = std::make_shared<std::atomic<bool>>(false);
    watch(c, 0);
    {
      std::lock_guard lock(jobMutex);
      queue(Job{c.id, c.socket.get(), c.peer, c.gone, std::move(*request)});
    }
    jobReady.notify_one();
    return;
  }
}

void FileShareHttpServer::Loop::collectDone(Clock::time_point now) {
  std::vector<Done> ready;
  {
    std::lock_guard lock(doneMutex);
    ready.swap(done);
  }
  for (auto& d : ready) {
    const auto found = connections.find(d.id);
    if (found == connections.end()) {  // closed meanwhile; the file closes with `d`
      parked.erase(d.id);              // and the socket now that its worker is done with it
      continue;
    }
    Connection& c = *found->second;
    c.phase = Phase::sending;  // the worker is done with the socket
    if (!d.reply) {
      close(d.id);
      continue;
    }
    c.head = std::move(d.reply->head);
    c.body = std::move(d.reply->body);
    c.listing = std::move(d.reply->listing);
    c.lease = std::move(d.reply->lease);
    c.file = std::move(d.reply->file);
    c.fileLength = c.file ? d.reply->fileLength : 0;
    c.headSent = std::min(d.sent, c.head.size());
    c.bodySent = d.sent - c.headSent;
    c.written = d.sent;
    beginSending(c, now);
    pump(c, now);
  }
}

void FileShareHttpServer::Loop::pump(Connection& c, Clock::time_point now) {
  std::uint64_t budget = kBudgetPerWakeup;
  const int sock = c.socket.get();
  while (budget > 0) {
    ssize_t n = 0;
    const std::size_t headLeft = c.head.size() - c.headSent;
    const std::size_t bodyLeft = c.body.size() - c.bodySent;
    const bool listingLeft = c.listing && !c.listing->done();
    if (headLeft + bodyLeft > 0) {
      iovec parts[2];
      int count = 0;
      if (headLeft > 0) parts[count++] = {c.head.data() + c.headSent, headLeft};
      if (bodyLeft > 0) parts[count++] = {c.body.data() + c.bodySent, bodyLeft};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(count);
      // With more to follow, the last bytes wait for it so that full segments leave.
      const int more = c.fileLength > 0 || listingLeft ? MSG_MORE : 0;
      n = ::sendmsg(sock, &message, MSG_NOSIGNAL | more);
      if (n > 0) {
        const auto fromHead = std::min(static_cast<std::size_t>(n), headLeft);
        c.headSent += fromHead;
        c.bodySent += static_cast<std::size_t>(n) - fromHead;
      }
    } else if (listingLeft) {
      c.body.clear();
      c.bodySent = 0;
      c.listing->next(c.body, ListingPage::kPart);
      continue;
    } else if (c.fileSent < c.fileLength && c.useSendfile) {
      off_t offset = static_cast<off_t>(c.fileSent);
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(c.fileLength - c.fileSent, kSendfileStep));
      n = ::sendfile(sock, c.file.get(), &offset, step);
      if (n == 0) return close(c.id);  // the file got shorter than announced
      if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && c.fileSent == 0) {
        c.useSendfile = false;
        c.readOffset = 0;
        continue;
      }
      if (n > 0) c.fileSent += static_cast<std::uint64_t>(n);
    } else if (c.fileSent < c.fileLength) {
      if (c.chunkStart == c.chunkEnd) {
        if (!c.chunk) c.chunk = std::make_unique<char[]>(kFallbackChunk);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(c.fileLength - c.readOffset, kFallbackChunk));
        const ssize_t got = ::pread(c.file.get(), c.chunk.get(), want, static_cast<off_t>(c.readOffset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return close(c.id);  // read error or end of file before the announced length
        c.chunkStart = 0;
        c.chunkEnd = static_cast<std::size_t>(got);
        c.readOffset += static_cast<std::uint64_t>(got);
      }
      n = ::send(sock, c.chunk.get() + c.chunkStart, c.chunkEnd - c.chunkStart, MSG_NOSIGNAL);
      if (n > 0) {
        c.chunkStart += static_cast<std::size_t>(n);
        c.fileSent += static_cast<std::uint64_t>(n);
      }
    } else {
      return finish(c, now);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        watch(c, EPOLLOUT);
        return;
      }
      return close(c.id);  // the peer is gone (EPIPE, ECONNRESET) or the socket failed
    }
    c.written += static_cast<std::uint64_t>(n);
    budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(n));
  }
  watch(c, EPOLLOUT);  // more to send; level-triggered, so the next turn comes at once
}

void FileShareHttpServer::Loop::finish(Connection& c, Clock::time_point now) {
  // Our side is done: the FIN follows the answer, so a peer that reads it all sees its end at
  // once. The connection keeps its place, judged as while sending, until the peer has
  // acknowledged it all (draining); then it lingers (delivered()).
  c.file.reset();
  c.head = std::string();
  release(c);
  trimIfIdle();
  c.chunk.reset();
  ::shutdown(c.socket.get(), SHUT_WR);
  c.phase = Phase::draining;
  // Edge-triggered: once the peer has ended its side too, the socket reports a hang-up for good,
  // which a level-triggered watch would report at every turn while the answer is still unread.
  watch(c, EPOLLIN | EPOLLRDHUP | EPOLLET);
  if (delivered(c, now)) return;
  c.deliveryLook = kFirstDeliveryLook;
  setDeadline(c, std::min(now + c.deliveryLook, c.paidUntil));
}

void FileShareHttpServer::Loop::drain(Connection& c, Clock::time_point now) {
  // Whatever the peer still sends is read and dropped, so the close does not turn into a reset
  // that could destroy the answer's last bytes at the peer.
  char scratch[4096];
  for (int turns = 0; turns < 16; ++turns) {
    const ssize_t n = ::recv(c.socket.get(), scratch, sizeof scratch, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The peer's end, or an error (then closed with a reset). A peer that ended its side before
    // acknowledging the whole answer may still be reading it: the looks judge it.
    if (n == 0 && !delivered(c, now)) return;
    return close(c.id);
  }
  // More waits; edge-triggered, so it is reported again only if asked for: the next turn.
  epoll_event ev{};
  ev.events = c.events;
  ev.data.u64 = c.id;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, c.socket.get(), &ev);
}

}  // namespace veltrune::fileshare
