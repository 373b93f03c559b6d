#pragma once
// A connection to an X display, opened with a bound on how long its server may take to answer.
//
// xcb_connect() blocks until the server has answered the connection setup, and cannot be
// cancelled: a display whose host is silent (a TCP display behind a dropped route) takes the
// kernel's connect time-out, over two minutes; a server that accepts and never answers, for ever.
// So the connect runs on a thread of its own and the caller waits for it at most `limit`; after
// that the caller gets noAnswer and the thread is left to end by itself (and to close what it
// opened). While such a connect to a display is still under way, no other is started to the same
// display: a later caller waits for that one (again at most its own limit) and then makes its own.
// Each display costs at most one such thread, however often it is asked.
//
// Threads: open() from any thread; a connection belongs to its caller, like any xcb connection.

#include <chrono>
#include <string>

struct xcb_connection_t;

namespace veltrune {

// How long a display's server may take to answer a connection: a server on this machine answers
// in milliseconds, one over a remote link in well under a second.
inline constexpr std::chrono::milliseconds kX11AnswerLimit{5000};

class X11Connection {
 public:
  enum class Outcome {
    open,       // connected
    noDisplay,  // no display named, and $DISPLAY unset or empty
    failed,     // the display could not be reached, or refused us
    noAnswer,   // its server did not answer within the limit
  };

  // Connects to `display` (empty: $DISPLAY).
  static X11Connection open(const std::string& display, std::chrono::milliseconds limit = kX11AnswerLimit);

  X11Connection(X11Connection&& other) noexcept;
  X11Connection& operator=(X11Connection&& other) noexcept;
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;
  ~X11Connection();  // disconnects

  Outcome outcome() const { return outcome_; }
  bool isOpen() const { return outcome_ == Outcome::open; }
  xcb_connection_t* get() const { return connection_; }
  int screenNumber() const { return screenNumber_; }
  // Hands the connection over; the caller then disconnects it.
  xcb_connection_t* release();

 private:
  X11Connection(Outcome outcome, xcb_connection_t* connection, int screenNumber)
      : outcome_(outcome), connection_(connection), screenNumber_(screenNumber) {}
  Outcome outcome_;
  xcb_connection_t* connection_ = nullptr;
  int screenNumber_ = 0;
};

}  // namespace veltrune
