#pragma once
// How a session's data key is made from its key text. The daemon and the relay/gateway side
// (tools/testrelay) both include this header, so the separators exist in exactly one place;
// changing any of them breaks every deployed peer.
//
// material = first five characters of the key text (all of it when shorter)
//            + kFirstSeparator + cluster id in decimal
//            + kSecondSeparator + identity
//            + kThirdSeparator + virtual IPv4 address text
// The UTF-8 bytes of the material, cut to 32 or padded with zero bytes to 32, ARE the key: there
// is no derivation function, because the peers compute it the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrune {

inline constexpr char kFirstSeparator = '|';
inline constexpr char kSecondSeparator = ':';
inline constexpr char kThirdSeparator = '@';

using SymmetricKey = std::array<std::uint8_t, 32>;

// The first `count` characters (Unicode code points of UTF-8 text) of `text`, or all of it.
inline std::string_view leadingCharacters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that is not a continuation byte starts a new character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// The material before it is cut or padded; useful to peers and tests. Holds key bytes: never log.
inline std::string dataKeyMaterial(std::string_view keyText, std::int64_t clusterID,
                                   std::string_view identity, std::string_view internalIP) {
  std::string material(leadingCharacters(keyText, 5));
  material += kFirstSeparator;
  material += std::to_string(clusterID);
  material += kSecondSeparator;
  material += identity;
  material += kThirdSeparator;
  material += internalIP;
  return material;
}

inline SymmetricKey makeDataKey(std::string_view keyText, std::int64_t clusterID,
                                std::string_view identity, std::string_view internalIP) {
  const std::string material = dataKeyMaterial(keyText, clusterID, identity, internalIP);
  SymmetricKey key{};
  for (std::size_t i = 0; i < key.size() && i < material.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(material[i]);
  }
  return key;
}

}  // namespace veltrune
