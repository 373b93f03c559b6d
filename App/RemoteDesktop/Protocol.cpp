/*
 * Converts messages and input events between their variants and the bytes of a frame body.
 * Encoding writes the tag from the variant's index and then the fields of the active alternative;
 * decoding switches on that tag and reads the fields back in the same order. An input message
 * nests an event, which goes through the same writer or reader directly behind the opcode. The
 * format has no field names, so the two directions must be changed together.
 */
#include "App/RemoteDesktop/Protocol.h"

#include <cmath>
#include <type_traits>

namespace veltrune::rd {

namespace {

// NaN or infinity from a peer would become undefined behaviour when turned into a pixel position.
float finiteF32(ByteReader& r) {
  const float v = r.f32();
  return std::isfinite(v) ? v : 0.0f;
}

// The button byte maps 1 to right, 2 to middle and everything else to left.
MouseButton buttonFromWire(std::uint8_t raw) {
  if (raw == 1) return MouseButton::right;
  if (raw == 2) return MouseButton::middle;
  return MouseButton::left;
}

}  // namespace

std::optional<MouseButton> mouseButtonFromRaw(std::uint8_t raw) {
  // Checked before the cast, which would otherwise yield a value with no enumerator. Unlike
  // buttonFromWire, this refuses unknown values instead of reading them as left.
  if (raw > 2) return std::nullopt;
  return static_cast<MouseButton>(raw);
}

void InputEvent::encode(ByteWriter& w) const {
  // Reordering the variant's alternatives would change this byte, while the case numbers in decode
  // would stay as they are.
  w.u8(static_cast<std::uint8_t>(value.index()));
  std::visit(
      [&w](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MouseMove>) {
          w.f32(e.x);
          w.f32(e.y);
        } else if constexpr (std::is_same_v<T, MouseDown> || std::is_same_v<T, MouseUp>) {
          w.u8(static_cast<std::uint8_t>(e.button));
          w.f32(e.x);
          w.f32(e.y);
        } else if constexpr (std::is_same_v<T, Scroll>) {
          w.f32(e.x);
          w.f32(e.y);
          w.f32(e.deltaX);
          w.f32(e.deltaY);
        } else if constexpr (std::is_same_v<T, KeyDown>) {
          w.u16(e.usage);
          w.u64(e.modifiers.rawValue);
          w.u8(e.isRepeat ? 1 : 0);
        } else if constexpr (std::is_same_v<T, KeyUp>) {
          w.u16(e.usage);
          w.u64(e.modifiers.rawValue);
        } else if constexpr (std::is_same_v<T, FlagsChanged>) {
          w.u64(e.modifiers.rawValue);
        } else {
          // The condition depends on T, so it fails only if this branch is instantiated: adding an
          // alternative without a branch above stops the build.
          static_assert(sizeof(T) == 0, "every alternative is encoded");
        }
      },
      value);
}

InputEvent InputEvent::decode(ByteReader& r) {
  const std::uint8_t type = r.u8();
  switch (type) {
    case 0: {
      MouseMove e;
      e.x = finiteF32(r);
      e.y = finiteF32(r);
      return {e};
    }
    case 1:
    case 2: {
      // Press and release share one layout, so the fields are read once and the type byte then
      // picks the alternative.
      const MouseButton button = buttonFromWire(r.u8());
      const float x = finiteF32(r);
      const float y = finiteF32(r);
      if (type == 1) return {MouseDown{button, x, y}};
      return {MouseUp{button, x, y}};
    }
    case 3: {
      Scroll e;
      e.x = finiteF32(r);
      e.y = finiteF32(r);
      e.deltaX = finiteF32(r);
      e.deltaY = finiteF32(r);
      return {e};
    }
    case 4: {
      KeyDown e;
      e.usage = r.u16();
      // All 64 bits are kept as received, including any that KeyModifiers does not name.
      e.modifiers.rawValue = r.u64();
      // Any nonzero byte counts as true, though encode writes only 0 or 1.
      e.isRepeat = r.u8() != 0;
      return {e};
    }
    case 5: {
      KeyUp e;
      e.usage = r.u16();
      e.modifiers.rawValue = r.u64();
      return {e};
    }
    case 6:
      return {FlagsChanged{KeyModifiers{r.u64()}}};
    default:
      // An unknown type cannot be skipped, because the layout behind it is unknown.
      throw WireError::invalidOpcode(type);
  }
}

Bytes Message::encode() const {
  ByteWriter w(128);
  w.u8(opcode());
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          w.u8(m.version);
          w.string(m.pin);
          w.string(m.clientName);
          // The two fields go out together or not at all: 1920 and 0 still write eight bytes, 0
          // and 0 write none. They must stay last, since decode detects them by what remains in
          // the body.
          if (m.maxWidth != 0 || m.maxHeight != 0) {
            w.u32(m.maxWidth);
            w.u32(m.maxHeight);
          }
        } else if constexpr (std::is_same_v<T, HelloAck>) {
          // The screen and the note are written even when accepted is false, so the layout does
          // not depend on the answer.
          w.u8(m.accepted ? 1 : 0);
          w.u32(m.screen.pixelWidth);
          w.u32(m.screen.pixelHeight);
          w.u32(m.screen.pointWidth);
          w.u32(m.screen.pointHeight);
          w.string(m.note);
        } else if constexpr (std::is_same_v<T, VideoConfig>) {
          w.bytes(m.sps);
          w.bytes(m.pps);
          w.u32(m.width);
          w.u32(m.height);
        } else if constexpr (std::is_same_v<T, VideoFrame>) {
          w.u8(m.isKeyframe ? 1 : 0);
          w.i64(m.ptsNanos);
          w.bytes(m.payload);
        } else if constexpr (std::is_same_v<T, Input>) {
          m.event.encode(w);
        } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
          w.i64(m.nanos);
        } else if constexpr (std::is_same_v<T, Bye>) {
          w.string(m.reason);
        } else {
          static_assert(sizeof(T) == 0, "every alternative is encoded");
        }
      },
      value);
  return std::move(w).data();
}

Message Message::decode(std::span<const std::uint8_t> body) {
  ByteReader r(body);
  const std::uint8_t opcode = r.u8();  // an empty body is truncated
  switch (opcode) {
    case 1: {
      Hello m;
      // The version is handed on as read; comparing it is left to the caller.
      m.version = r.u8();
      m.pin = r.string();
      m.clientName = r.string();
      // With fewer than eight bytes left both limits stay 0, meaning no limit, and a tail of one
      // to seven bytes is ignored rather than treated as truncated.
      if (r.remaining() >= 8) {
        m.maxWidth = r.u32();
        m.maxHeight = r.u32();
      }
      return {std::move(m)};
    }
    case 2: {
      HelloAck m;
      m.accepted = r.u8() != 0;
      m.screen.pixelWidth = r.u32();
      m.screen.pixelHeight = r.u32();
      m.screen.pointWidth = r.u32();
      m.screen.pointHeight = r.u32();
      m.note = r.string();
      return {std::move(m)};
    }
    case 3: {
      VideoConfig m;
      m.sps = r.bytes();
      m.pps = r.bytes();
      m.width = r.u32();
      m.height = r.u32();
      return {std::move(m)};
    }
    case 4: {
      VideoFrame m;
      m.isKeyframe = r.u8() != 0;
      m.ptsNanos = r.i64();
      m.payload = r.bytes();
      // Moving the message into the result below spares a copy of the payload, which can be large
      // for video.
      return {std::move(m)};
    }
    case 5:
      // The event's own type byte comes next, so the body of a mouse move starts with 5, then 0.
      return {Input{InputEvent::decode(r)}};
    case 6:
      return {Ping{r.i64()}};
    case 7:
      return {Pong{r.i64()}};
    case 8:
      return {Bye{r.string()}};
    default:
      throw WireError::invalidOpcode(opcode);
  }
}

}  // namespace veltrune::rd
