#pragma once
// The service's settings for a host that listens on `port` (0: one the kernel picks, which the
// listening status then carries) with the PIN and bind address the service gives it, and the
// rest as the program has it.

#include <cstdint>
#include <optional>
#include <string>

#include "App/RemoteDesktop/RemoteDesktopService.h"

namespace veltrune::rd::test {

inline auto hostSettingsOnPort(std::uint16_t port) {
  return [port](std::string pin, std::optional<std::string> bind) {
    HostSettings s;
    s.port = port;
    s.pin = std::move(pin);
    s.bindAddress = std::move(bind);
    return s;
  };
}

}  // namespace veltrune::rd::test
