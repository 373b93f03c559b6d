#include "App/RemoteDesktop/HostServer.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>

#include "App/RemoteDesktop/HostControl.h"
#include "App/RemoteDesktop/HostStream.h"
#include "App/RemoteDesktop/HostViewers.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "Platform/Capture/X11ScreenCapturer.h"

namespace veltrune::rd {

HostDependencies HostDependencies::system() {
  HostDependencies d;
  d.makeCapturer = [] {
    X11CaptureOptions options = X11CaptureOptions::fromEnvironment();
    options.log = [](int level, const std::string& text) { remoteLog(static_cast<RemoteLogLevel>(level), text); };
    return makeX11ScreenCapturer(std::move(options));
  };
  d.makeEncoder = [](const EncoderSettings& settings) {
    H264Options options;
    // One thread keeps 1080p at 30 frames a second; bigger screens get a few more, so a 4K
    // display still streams at a usable rate.
    if (static_cast<std::int64_t>(settings.width) * settings.height > 1920 * 1200) {
      options.threads = static_cast<int>(std::clamp(QThread::idealThreadCount() / 2, 2, 4));
    }
    options.log = [](int level, const std::string& text) { remoteLog(static_cast<RemoteLogLevel>(level), text); };
    return makeH264Encoder(settings, options);
  };
  d.makeInputSink = [] { return makeXTestInputSink(); };
  return d;
}

// The control thread and the two sides on it. The viewers' side is built before the stream it
// hands viewers to, and calls it only once started.
struct HostServer::Sides {
  Sides(const HostSettings& settings, const HostDependencies& deps, HostEvents& events)
      : viewers(settings, deps, control, events, stream), stream(settings, deps, control, events, viewers) {}

  HostControl control;
  HostViewers viewers;
  HostStream stream;
};

HostServer::HostServer(HostSettings settings, HostDependencies dependencies, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      deps_(std::move(dependencies)),
      sides_(std::make_unique<Sides>(settings_, deps_, static_cast<HostEvents&>(*this))) {}

HostServer::~HostServer() {
  // Every connection is closed and no capture callback starts anything once the control thread
  // has ended; then the capture stops and its pool drains, and the sides can go.
  sides_->control.shutDown([this] {
    sides_->viewers.shutDown();
    sides_->stream.shutDown();
  });
  sides_->stream.finishShutDown();
}

void HostServer::start() {
  sides_->control.post([this] { sides_->viewers.start(); });
}

void HostServer::stop(std::function<void()> completion) {
  sides_->control.post([this, completion = std::move(completion)]() mutable { sides_->viewers.stop(std::move(completion)); });
}

// ---- reports, queued to the owner's thread ----

void HostServer::toOwner(std::function<void()> job) {
  // Posted events die with their receiver, so none runs after the server is gone.
  QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
}

void HostServer::statusChanged(const HostStatus& status) {
  toOwner([this, status] {
    if (auto f = onStatusChange) f(status);
  });
}

void HostServer::clientsChanged(const std::vector<ConnectedClient>& clients) {
  toOwner([this, clients] {
    if (auto f = onClientsChange) f(clients);
  });
}

void HostServer::statsChanged(const StreamStats& stats) {
  toOwner([this, stats] {
    if (auto f = onStatsChange) f(stats);
  });
}

void HostServer::viewerRejected(const std::string& endpoint, const std::string& reason) {
  toOwner([this, endpoint, reason] {
    if (auto f = onViewerRejected) f(endpoint, reason);
  });
}

void HostServer::viewerConnected(const std::string& name) {
  toOwner([this, name] {
    if (auto f = onViewerConnected) f(name);
  });
}

void HostServer::viewerDisconnected(const std::string& name) {
  toOwner([this, name] {
    if (auto f = onViewerDisconnected) f(name);
  });
}

void HostServer::stopFinished(std::function<void()> completion) {
  toOwner(std::move(completion));
}

}  // namespace veltrune::rd
