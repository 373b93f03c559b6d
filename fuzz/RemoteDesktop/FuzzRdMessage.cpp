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

  if (const auto sps = parseSps(input)) {
    const SpsSize size = sps->size;
    if (size.width == 0 || size.height == 0 || size.width > kMaxVideoEdge || size.height > kMaxVideoEdge) std::abort();
    if (sps->referenceFrames > 16 || sps->chromaFormat > 3 || sps->lumaBits > 14 || sps->chromaBits > 14) std::abort();
    // A picture of the largest size at the deepest samples stays far from overflowing.
    if (decodedPictureBytes(*sps) > (std::uint64_t{1} << 30)) std::abort();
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
