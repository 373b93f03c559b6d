// The control client's decoding of what the daemon sends: any bytes as one message body, and
// every typed result read from a reply that passed. Nothing may throw or crash, and what passes
// must hold the documented shape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Tunnel/ControlProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrune::platform::control;
  const auto message = parseServerMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  if (const auto* event = std::get_if<StatusEvent>(&*message)) {
    const int status = static_cast<int>(event->status);
    if (status < 0 || status > 5) std::abort();
    return 0;
  }
  const auto& reply = std::get<Reply>(*message);
  if (!reply.ok) return 0;
  if (!reply.id || !reply.result.is_object()) std::abort();
  if (const auto status = statusFromResult(reply.result)) {
    if (static_cast<int>(*status) < 0 || static_cast<int>(*status) > 5) std::abort();
  }
  // Its full form agrees with the status alone whenever it reads at all.
  if (const auto daemon = daemonStatusFromResult(reply.result)) {
    if (statusFromResult(reply.result) != daemon->status) std::abort();
  }
  const auto profile = profileFromResult(reply.result);
  if (const auto* loaded = std::get_if<std::optional<TunnelProfile>>(&profile); loaded && *loaded) {
    if (!(*loaded)->providerConfiguration.is_object()) std::abort();
  }
  (void)messageDataFromResult(reply.result);
  return 0;
}
