#include "App/Core/ApiBridge.h"

#include "App/Core/ApiConfig.h"
#include "App/Core/DeviceIdentity.h"
#include "App/Core/MainThread.h"

namespace veltrune {

std::function<void()> ApiBridge::sessionExpiredForwarder() {
  return onMainThread(this, [](ApiBridge* bridge) { emit bridge->sessionExpired(); });
}

std::unique_ptr<api::APIClient> ApiBridge::makeConfiguredClient() {
  api::APIClientOptions extras;
  // Read here, on the main thread, where the settings store lives; it never changes afterwards.
  const std::string device = DidManager::deviceUUID().toStdString();
  extras.deviceIdentifier = [device] { return device; };
  extras.onSessionExpired = sessionExpiredForwarder();
  return api::makeConfiguredClient(std::move(extras));
}

}  // namespace veltrune
