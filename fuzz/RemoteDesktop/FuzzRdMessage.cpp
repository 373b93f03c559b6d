// What a host can make the viewer parse, on arbitrary bytes: message bodies (either WireError or a
// message whose encoding decodes back to the same message and is no longer than the body), SPS
// parameter sets, and peer texts (cleaned text is valid UTF-8 without control characters).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "App/RemoteDesktop/H264Config.h"
#include "App/RemoteDesktop/PeerText.h"
#include "App/RemoteDesktop/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrune::rd;
  const std::span<const std::uint8_t> input(data, size);

  if (const auto sps = parseSpsSize(input)) {
    if (sps->width == 0 || sps->height == 0 || sps->width > kMaxVideoEdge || sps->height > kMaxVideoEdge) std::abort();
  }

  if (isValidUtf8(input)) {
    const std::string cleaned = cleanPeerText(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto* c = reinterpret_cast<const std::uint8_t*>(cleaned.data());
    if (!isValidUtf8(std::span(c, cleaned.size()))) std::abort();
    for (const unsigned char ch : cleaned)
      if (ch < 0x20 || ch == 0x7F) std::abort();
  }

  Message message;
  try {
    message = Message::decode(input);
  } catch (const WireError&) {
    return 0;
  }
  const Bytes again = message.encode();
  if (again.size() > size) std::abort();
  if (!(Message::decode(again) == message)) std::abort();
  return 0;
}
