#include "Platform/Capture/X11Connection.h"

#include <X11/Xauth.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace veltrune {
namespace {

// One xcb_connect() under way on its own thread.
struct Attempt {
  std::mutex mutex;  // taken before the registry's
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;  // its caller stopped waiting: the thread closes what it opened
  xcb_connection_t* connection = nullptr;
  int screenNumber = 0;
};

// The connects whose callers stopped waiting, by display, while they are still under way. Never
// destroyed: a thread still blocked in xcb_connect() at exit may come back to it late.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Attempt>> abandoned;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

// xcb_connect() finds its cookie through libXau, whose XauFileName() builds the file's name in one
// static buffer, allocated (and an older one freed) by the first call: two first calls at once, on
// two connect threads, could free each other's buffer. Made once here, alone, every later call
// writes the same name into the buffer it already has.
void prepareAuthorityName() {
  static std::once_flag once;
  std::call_once(once, [] { XauFileName(); });
}

void connectOnItsOwn(const std::shared_ptr<Attempt>& attempt, const std::string& display) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
  bool abandoned = false;
  {
    std::lock_guard lock(attempt->mutex);
    attempt->done = true;
    abandoned = attempt->abandoned;
    if (abandoned) {
      Registry& all = registry();
      std::lock_guard registered(all.mutex);
      if (auto it = all.abandoned.find(display); it != all.abandoned.end() && it->second == attempt) {
        all.abandoned.erase(it);
      }
    } else {
      attempt->connection = connection;
      attempt->screenNumber = screenNumber;
    }
  }
  attempt->finished.notify_all();
  if (abandoned) xcb_disconnect(connection);
}

}  // namespace

X11Connection X11Connection::open(const std::string& display, std::chrono::milliseconds limit) {
  std::string name = display;
  if (name.empty()) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    if (fromEnvironment == nullptr || *fromEnvironment == '\0') return {Outcome::noDisplay, nullptr, 0};
    name = fromEnvironment;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Registry& all = registry();

  // An earlier connect to this display that is still under way: its end first.
  std::shared_ptr<Attempt> earlier;
  {
    std::lock_guard lock(all.mutex);
    if (auto it = all.abandoned.find(name); it != all.abandoned.end()) earlier = it->second;
  }
  if (earlier) {
    std::unique_lock lock(earlier->mutex);
    if (!earlier->finished.wait_until(lock, deadline, [&] { return earlier->done; })) {
      return {Outcome::noAnswer, nullptr, 0};
    }
  }

  prepareAuthorityName();
  auto attempt = std::make_shared<Attempt>();
  try {
    std::thread([attempt, name] { connectOnItsOwn(attempt, name); }).detach();
  } catch (const std::system_error&) {
    return {Outcome::failed, nullptr, 0};
  }
  std::unique_lock lock(attempt->mutex);
  if (!attempt->finished.wait_until(lock, deadline, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    std::lock_guard registered(all.mutex);
    all.abandoned[name] = attempt;
    return {Outcome::noAnswer, nullptr, 0};
  }
  xcb_connection_t* connection = attempt->connection;
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return {Outcome::failed, nullptr, 0};
  }
  return {Outcome::open, connection, attempt->screenNumber};
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : outcome_(other.outcome_),
      connection_(std::exchange(other.connection_, nullptr)),
      screenNumber_(other.screenNumber_) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
    if (connection_ != nullptr) xcb_disconnect(connection_);
    outcome_ = other.outcome_;
    connection_ = std::exchange(other.connection_, nullptr);
    screenNumber_ = other.screenNumber_;
  }
  return *this;
}

X11Connection::~X11Connection() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

xcb_connection_t* X11Connection::release() { return std::exchange(connection_, nullptr); }

}  // namespace veltrune
