#pragma once
// The host end of the remote desktop, one listening period of it. Two sides do the work: the
// viewers' side (HostViewers: listener, hello and PIN rules, dispatch, closing) and the stream's
// side (HostStream: capture, encoding, fan-out, still-screen refresh, statistics, input). The
// server owns both and the control thread they run on, and turns their reports into the six
// callbacks.
//
// Threads: a HostServer belongs to the thread that creates it (the owner's thread, which runs a Qt
// event loop). start and stop are called there, and all six callbacks run there, queued, reading
// the callback when they run. The sides run on the control thread "tavrelle.host.control"; frames
// are captured, encoded and fanned out on the capture thread. Destroying the server closes every
// connection and stops everything before it returns; no callback runs afterwards. One server
// serves one listening period: start once, stop, drop it.
//
// Locks: the server holds none. The sides' order: the stream's encode lock before the viewers'
// lock and before a client's send lock, which comes before its connection's lock (HostStream.h).

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostTypes.h"

namespace veltrune::rd {

class HostServer : public QObject, private HostEvents {
  Q_OBJECT

 public:
  explicit HostServer(HostSettings settings, HostDependencies dependencies = HostDependencies::system(),
                      QObject* parent = nullptr);
  ~HostServer() override;

  std::function<void(const HostStatus&)> onStatusChange;
  std::function<void(const std::vector<ConnectedClient>&)> onClientsChange;
  std::function<void(const StreamStats&)> onStatsChange;
  std::function<void(const std::string& endpoint, const std::string& reason)> onViewerRejected;
  std::function<void(const std::string& name)> onViewerConnected;
  std::function<void(const std::string& name)> onViewerDisconnected;

  // Opens the listener; the outcome arrives through onStatusChange (starting, then listening or
  // failed). With port 0 in the settings (tests) the listening status carries the chosen port.
  void start();
  // Says goodbye to every viewer and closes every connection; once the last has closed (each
  // after its viewer has read the goodbye, or after a short deadline) it reports stopped and
  // `completion` runs on this thread. Completions of repeated stops all run, in call order.
  void stop(std::function<void()> completion = {});

 private:
  // HostEvents, from the control thread: queued to this thread.
  void statusChanged(const HostStatus& status) override;
  void clientsChanged(const std::vector<ConnectedClient>& clients) override;
  void statsChanged(const StreamStats& stats) override;
  void viewerRejected(const std::string& endpoint, const std::string& reason) override;
  void viewerConnected(const std::string& name) override;
  void viewerDisconnected(const std::string& name) override;
  void stopFinished(std::function<void()> completion) override;
  void toOwner(std::function<void()> job);

  struct Sides;
  const HostSettings settings_;
  const HostDependencies deps_;
  std::unique_ptr<Sides> sides_;
};

}  // namespace veltrune::rd
