#pragma once
// What the peer of a TCP socket has taken: the bytes given to the socket less those the kernel
// still holds, sent or not (SIOCOUTQ). Unlike the moments a socket becomes writable, which come
// only once much of its buffer has drained, acknowledgements move with every read of the peer.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace veltrune {

// Of `written` bytes given to socket `fd`, those its peer has acknowledged; none when the kernel
// cannot tell.
inline std::optional<std::uint64_t> acknowledgedBytes(int fd, std::uint64_t written) {
  int held = 0;
  if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return std::nullopt;
  return written - std::min(written, static_cast<std::uint64_t>(held));
}

}  // namespace veltrune
