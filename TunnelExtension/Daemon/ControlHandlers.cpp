#include "TunnelExtension/Daemon/ControlHandlers.h"

#include <unistd.h>

#include <array>
#include <string_view>

#include "Shared/TunnelLog.h"

namespace veltrune::daemon {

namespace control = platform::control;
using control::Request;
using control::Responder;

namespace {

// Whether loadProfile could answer with `profile` once it is stored: the stored text is read back
// and numbers come back re-written (1E9 as 1000000000.0), so the check runs on that
// form, with the longest id a reply can carry.
bool loadsBack(const TunnelProfile& profile) {
  const auto stored = nlohmann::json::parse(control::toJson(profile).dump(), nullptr, false);
  auto decoded = control::profileFromJson(stored);
  auto* readBack = std::get_if<TunnelProfile>(&decoded);
  if (!readBack) return false;
  const auto reply = control::makeReply(UINT64_MAX, {{"profile", control::toJson(control::withoutSecrets(*readBack))}});
  return control::encodeFrame(reply).has_value();
}

void reply(const Responder& responder, const TunnelController::Outcome& outcome) {
  if (outcome.errorCode) return responder.fail(*outcome.errorCode, outcome.errorMessage);
  responder.ok({{"status", static_cast<int>(outcome.status)}});
}

}  // namespace

bool programFileReplaced(const std::string& exeLink) {
  std::array<char, 4096> target{};
  const ssize_t n = ::readlink(exeLink.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return false;
  return std::string_view(target.data(), static_cast<std::size_t>(n)).ends_with(" (deleted)");
}

void installControlHandlers(control::ControlServer& server, TunnelController& controller, ProfileStore& store,
                            AppMessageHandler messages, DaemonFacts facts) {
  controller.setStatusListener([&server](const StatusEvent& event) { server.publish(event); });
  server.setSnapshot([&controller] { return controller.current(); });

  server.handle(control::kMethodSaveProfile, [&](const Request& request, Responder responder) {
    auto it = request.params.find("profile");
    if (it == request.params.end()) return responder.fail(control::kErrorInvalidParams, "\"profile\" missing");
    auto decoded = control::profileFromJson(*it);
    if (auto* why = std::get_if<std::string>(&decoded)) return responder.fail(control::kErrorInvalidParams, *why);
    // A profile that could be saved but never loaded again would lock the program out of it.
    if (!loadsBack(std::get<TunnelProfile>(decoded)))
      return responder.fail(control::kErrorTooLarge, "the profile would be too large to load back");
    if (auto error = store.save(std::get<TunnelProfile>(decoded))) {
      TunnelLog::error(TunnelLog::Category::daemon, "saving the tunnel profile failed: " + *error);
      return responder.fail(control::kErrorFailed, *error);
    }
    controller.profileSaved([responder] { responder.ok(); });
  });

  server.handle(control::kMethodLoadProfile, [&store](const Request&, Responder responder) {
    auto profile = store.load();
    // The secrets stay in the daemon: the program needs only the display fields and the address.
    responder.ok({{"profile", profile ? control::toJson(control::withoutSecrets(*profile)) : nlohmann::json(nullptr)}});
  });

  server.handle(control::kMethodStart, [&controller](const Request&, Responder responder) {
    controller.start([responder](TunnelController::Outcome outcome) { reply(responder, outcome); });
  });

  server.handle(control::kMethodStop, [&controller](const Request& request, Responder responder) {
    int reason = 0;
    if (auto it = request.params.find("reason"); it != request.params.end()) {
      if (!it->is_number_integer()) return responder.fail(control::kErrorInvalidParams, "\"reason\" is not an integer");
      reason = it->get<int>();
    }
    controller.stop(reason, [responder](TunnelController::Outcome outcome) { reply(responder, outcome); });
  });

  server.handle(control::kMethodStatus, [&controller, facts](const Request&, Responder responder) {
    responder.ok({{"status", static_cast<int>(controller.current().status)},
                  {"interface", facts.interfaceName},
                  {"programReplaced", facts.programReplaced ? facts.programReplaced() : false}});
  });

  // A "logs:" reply is some 50 KB of JSON to build and frame: the server's worker answers provider
  // messages, off the I/O thread.
  server.handle(control::kMethodMessage, [messages](const Request& request, Responder responder) {
    auto it = request.params.find("data");
    std::optional<std::vector<std::uint8_t>> bytes;
    if (it != request.params.end() && it->is_string()) bytes = control::base64Decode(it->get<std::string>());
    if (!bytes) return responder.fail(control::kErrorInvalidParams, "\"data\" missing or not base64");
    if (!messages) return responder.ok({{"data", nullptr}});
    messages(std::move(*bytes), [responder](std::optional<std::vector<std::uint8_t>> answer) {
      responder.ok({{"data", answer ? nlohmann::json(control::base64Encode(*answer)) : nlohmann::json(nullptr)}});
    });
  }, control::HandlerThread::worker);
}

}  // namespace veltrune::daemon
