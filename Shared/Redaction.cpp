#include "Shared/TunnelLog.h"

namespace veltrune::TunnelLog {

std::string redact(std::string_view) { return kRedactionTimeoutText.data(); }

bool isPrivateOrSpecialIPv4(std::string_view) { return true; }

}  // namespace veltrune::TunnelLog
