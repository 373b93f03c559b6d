#include "App/Core/ApiBridge.h"

#include "App/Core/ApiConfig.h"
#include "App/Core/AppSettings.h"
#include "App/Core/DeviceIdentity.h"
#include "App/Core/MainThread.h"

namespace veltrune {

std::function<void()> ApiBridge::sessionExpiredForwarder() {
  return onMainThread(this, [](ApiBridge* bridge) { emit bridge->sessionExpired(); });
}

std::unique_ptr<api::APIClient> ApiBridge::makeConfiguredClient(AppSettings& settings) {
  api::APIClientOptions extras;
  // Read here, on the main thread, where the settings live; it never changes afterwards.
  const std::string device = DidManager::deviceUUID(settings).toStdString();
  extras.deviceIdentifier = [device] { return device; };
  extras.onSessionExpired = sessionExpiredForwarder();
  return api::makeConfiguredClient(std::move(extras));
}

}  // namespace veltrune
