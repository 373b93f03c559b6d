// Message decoding on arbitrary bodies: a body either throws WireError or gives a message whose
// encoding decodes back to the same message and is no longer than the body it came from, plus the
// size fields a short hello did not carry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "App/RemoteDesktop/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrune::rd;
  Message message;
  try {
    message = Message::decode(std::span(data, size));
  } catch (const WireError&) {
    return 0;
  }
  const Bytes again = message.encode();
  if (again.size() > size) std::abort();
  if (!(Message::decode(again) == message)) std::abort();
  return 0;
}
