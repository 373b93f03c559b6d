#pragma once
// The two page templates. Placeholders are expanded in one pass over the template, so a value
// that happens to hold a placeholder's text (a file named "__ROWS__") is shown as it is.

#include <array>
#include <string>
#include <string_view>

namespace veltrune::fileshare::templates {

extern const std::string_view kListing;  // __PATH__ __HOST__ __NAV__ __ROWS__ __MAKER__ __TIME__
extern const std::string_view kError;    // __TITLE__ __MESSAGE__

// Appends `templateText` to `out`, with each placeholder of `placeholders` replaced by what
// `emit(index, out)` appends for it. Text that comes from a value is never scanned again.
template <std::size_t N, class Emit>
void expandInto(std::string& out, std::string_view templateText,
                const std::array<std::string_view, N>& placeholders, Emit&& emit) {
  std::size_t pos = 0;
  while (pos < templateText.size()) {
    const std::size_t mark = templateText.find("__", pos);
    if (mark == std::string_view::npos) break;
    std::size_t hit = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (templateText.compare(mark, placeholders[i].size(), placeholders[i]) == 0) {
        hit = i;
        break;
      }
    }
    if (hit == N) {
      out.append(templateText.substr(pos, mark + 1 - pos));
      pos = mark + 1;
      continue;
    }
    out.append(templateText.substr(pos, mark - pos));
    emit(hit, out);
    pos = mark + placeholders[hit].size();
  }
  if (pos < templateText.size()) out.append(templateText.substr(pos));
}

}  // namespace veltrune::fileshare::templates
