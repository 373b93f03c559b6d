#pragma once
// The host's viewers' side: listens, wraps every accepted connection, lets a viewer in by PIN
// (with the per-source lock-out and the overall budget of wrong PINs), answers pings and goodbyes,
// hands authenticated viewers to the stream and their input to its injector, and closes
// connections: refused ones once their answer has reached the viewer, all of them on stop. A stop
// finishes (status stopped, then its completion) only once every connection it closed is closed,
// so nothing of a stopped host is left open when its owner drops it. A viewer is reported
// connected (and put on the owner's list) only once the stream has let it in, so one the capture
// cannot serve is only refused; every viewer reported connected is reported disconnected once,
// however it goes: its connection ends or a stop says goodbye to it. Refusals reach the owner
// coalesced (RefusalNotes): the first of a source and reason in a window, the rest as a count in
// the log. Every other line a connection without the right PIN can cause (a frame too long,
// garbage, a failed send, its goodbye, its place taken) goes through one bound: at most
// kStrangerLinesPerWindow per kStrangerLogWindow, the rest counted in one line; a viewer's own
// lines are logged as they come.
//
// Threads: everything runs on the control thread, except the HostAudience calls of the stream's
// fan-out (capture thread), which take only lock_.
//
// Lock order: lock_ is taken after the stream's encode lock (the fan-out) and before nothing of
// ours: nothing that sends, logs, reports or calls the stream runs under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostClient.h"
#include "App/RemoteDesktop/HostControl.h"
#include "App/RemoteDesktop/HostStream.h"
#include "App/RemoteDesktop/HostTypes.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "Shared/LogLineWindow.h"

class QTimer;

namespace veltrune::rd {

class HostListener;

class HostViewers final : public HostAudience {
 public:
  // `stream` is used from start() on only, so it may be built after this object.
  HostViewers(const HostSettings& settings, const HostDependencies& dependencies, HostControl& control,
              HostEvents& events, HostStream& stream);

  // Control thread. Opens the listener: starting, then listening or failed.
  void start();
  // Control thread. Closes the listener, says goodbye to every viewer and closes every connection;
  // then reports stopped and hands `completion` to the owner. Completions of repeated stops all
  // run, in call order.
  void stop(std::function<void()> completion);
  // Control thread, last call there: closes every connection at once, without waiting.
  void shutDown();

  // HostAudience
  std::vector<Watcher> watchers() override;
  void configSent(HostClient& client) override;
  bool anyAuthenticated() override;
  bool admit(const HostClientPtr& client, const ScreenInfo& screen) override;
  void refuse(const HostClientPtr& client, const std::string& reason) override;

 private:
  // What a newly accepted connection does to the places of those waiting for their PIN
  // (choosePlace): nothing, the newcomer is dropped, or it takes the place of `evict`. Under lock_.
  struct Admission {
    bool drop = false;
    HostClientPtr evict;
  };
  Admission placeFor(const HostClient& newcomer) const;
  void accept(qintptr descriptor);
  // A line a connection causes: as it is for a viewer that has given the right PIN, through
  // logStranger for any other (`client` null: one no longer known).
  void logFor(const HostClientPtr& client, RemoteLogLevel level, const std::string& line);
  // A line a connection without the right PIN causes: at most a few per window by the host's
  // clock; the rest are counted, and the count is logged once the window is over (or the host
  // stops).
  void logStranger(RemoteLogLevel level, const std::string& line);
  void logStrangerCount(std::uint64_t leftOut);
  void armStrangerWindow();
  void handle(const HostClientPtr& client, const Message& message);
  void hello(const HostClientPtr& client, const Hello& hello);
  // Refuses `client` with `reason`. The owner hears of it, and `logLine` is logged, only when it
  // is the first of its source and reason in a while (RefusalNotes); the rest are counted.
  void reject(const HostClientPtr& client, const std::string& reason, const std::string& logLine = {});
  void logRefusalCounts(const std::vector<RefusalNotes::Count>& counts);
  // Logs the counts of the refusal windows that have ended and waits for the next one to end.
  void refusalWindowsEnded();
  void armRefusalWindows();
  // Closes the connections whose time for a correct hello has passed.
  void helloDeadlinePassed();
  void armHelloDeadline();
  void removeClient(const HostClientPtr& client);
  // An authenticated viewer is no longer: logged and reported to the owner.
  void disconnected(const std::string& name);
  void publishClients();
  bool send(const HostClientPtr& client, const Message& message);
  void finishStopIfClosed();

  const HostSettings& settings_;
  const HostDependencies& deps_;
  HostControl& control_;
  HostEvents& events_;
  HostStream& stream_;

  // Guards clients_, closing_, the HostClient flags and lockout_. Nothing that sends, logs or
  // calls out runs under it.
  std::mutex lock_;
  std::vector<HostClientPtr> clients_;  // every open connection, in order of arrival
  std::vector<HostClientPtr> closing_;  // taken from clients_ by a stop, until their close
  PinLockout lockout_;

  // Control thread only: the lines strangers cause (their garbage, their goodbyes, their places
  // taken), and a timer due when a window with lines counted ends (made with the first).
  LogLineWindow strangerLines_{{kStrangerLogWindow, kStrangerLinesPerWindow}};
  QTimer* strangerWindow_ = nullptr;

  // Control thread only: which refusals the owner hears of, and a timer due when the first of
  // their windows ends (made with the first refusal).
  RefusalNotes refusals_;
  QTimer* refusalWindows_ = nullptr;

  // control thread only
  HostListener* listener_ = nullptr;
  QTimer* helloDeadlines_ = nullptr;    // made with the listener; due at the deadline of the oldest connection still waiting
  bool stopping_ = false;               // a stop waits for closing_ to empty
  bool hadListener_ = false;            // that stop closed a listener
  std::function<void()> stopCompletion_;
};

}  // namespace veltrune::rd
