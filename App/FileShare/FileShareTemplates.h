#pragma once
// The two page templates. Placeholders are expanded in one pass over the template, so a value
// that happens to hold a placeholder's text (a file named "__ROWS__") is shown as it is.

#include <array>
#include <string>
#include <string_view>

namespace veltrune::fileshare::templates {

extern const std::string_view kListing;  // __PATH__ __HOST__ __NAV__ __ROWS__ __TIME__
extern const std::string_view kError;    // __TITLE__ __MESSAGE__

struct Substitution {
  std::string_view placeholder;
  std::string_view value;
};

// Copies `templateText`, replacing each placeholder of `substitutions` by its value. Text that
// comes from a value is never scanned again.
template <std::size_t N>
std::string expand(std::string_view templateText, const std::array<Substitution, N>& substitutions) {
  std::size_t extra = 0;
  for (const auto& s : substitutions) extra += s.value.size();
  std::string out;
  out.reserve(templateText.size() + extra * 2);
  std::size_t pos = 0;
  while (pos < templateText.size()) {
    const std::size_t mark = templateText.find("__", pos);
    if (mark == std::string_view::npos) break;
    const Substitution* hit = nullptr;
    for (const auto& s : substitutions) {
      if (templateText.compare(mark, s.placeholder.size(), s.placeholder) == 0) {
        hit = &s;
        break;
      }
    }
    if (!hit) {
      out.append(templateText.substr(pos, mark + 1 - pos));
      pos = mark + 1;
      continue;
    }
    out.append(templateText.substr(pos, mark - pos));
    out.append(hit->value);
    pos = mark + hit->placeholder.size();
  }
  if (pos < templateText.size()) out.append(templateText.substr(pos));
  return out;
}

}  // namespace veltrune::fileshare::templates
