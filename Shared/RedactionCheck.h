#pragma once

#include <string>
#include <string_view>

namespace veltrune::TunnelLog::detail {

// redact() without its shortcuts: every pattern over the whole text, with the classic word
// boundaries and with the Unicode ones (whose matches count only beside non-ASCII text). Same
// result as redact(), only slower; tests and the fuzzer compare the two.
std::string redactExhaustively(std::string_view message);

}  // namespace veltrune::TunnelLog::detail
