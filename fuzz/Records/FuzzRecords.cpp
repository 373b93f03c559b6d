// Feeds arbitrary bytes as JSON to every record decoder. Decoding may fail but must never crash,
// and whatever decodes and is written back out must read back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Records/Records.h"

namespace {

using namespace veltrune;
using codec::Json;

template <class T>
void decodeOnly(const Json& value) {
  const auto result = codec::decode<T>(value);
  if (!result) {
    (void)result.error().what();
  }
}

template <class T>
void decodeAndRoundTrip(const Json& value) {
  const auto result = codec::decode<T>(value);
  if (!result) {
    return;
  }
  const auto text = codec::encodeText(*result);
  if (!text) {
    std::abort();  // decoded input is finite, valid UTF-8 JSON: it must be writable
  }
  const auto back = codec::decodeText<T>(*text);
  if (!back || !(*back == *result)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // The not-JSON path of the text entry point.
    (void)codec::decodeText<TeamDNS>(text);
    return 0;
  }
  decodeOnly<LoginResponse>(value);
  decodeOnly<RegisterResponse>(value);
  decodeOnly<NodeListResponseV2>(value);
  decodeOnly<NetworkResponse>(value);
  decodeOnly<PeersResponse>(value);
  decodeOnly<SsoEnvelope<SsoAuthorizeData>>(value);
  decodeOnly<SsoEnvelope<LoginData>>(value);
  decodeOnly<NotesEnvelope>(value);
  decodeOnly<TeamNavEnvelope>(value);
  decodeOnly<NodeListResponseV2Data>(value);
  decodeOnly<NetworkData>(value);
  decodeOnly<PeersData>(value);
  decodeOnly<Device>(value);
  decodeOnly<Site>(value);
  decodeOnly<TeamNav>(value);
  decodeAndRoundTrip<LoginData>(value);
  decodeAndRoundTrip<Token>(value);
  decodeAndRoundTrip<Organization>(value);
  decodeAndRoundTrip<User>(value);
  decodeAndRoundTrip<Node>(value);
  decodeAndRoundTrip<TeamDNS>(value);
  decodeAndRoundTrip<DirectSites>(value);
  decodeAndRoundTrip<std::vector<std::string>>(value);
  // Records nested one level down, where most replies keep them.
  if (value.is_object() && value.contains("data")) {
    decodeAndRoundTrip<LoginData>(value["data"]);
    decodeAndRoundTrip<TeamDNS>(value["data"]);
  }
  return 0;
}
