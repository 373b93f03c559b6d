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

// Bytes socket `fd` still holds for its peer, not yet acknowledged (after a shutdown for writing,
// its FIN counts as one until the peer acknowledges it); none when the kernel cannot tell.
inline std::optional<std::uint64_t> unacknowledgedBytes(int fd) {
  int held = 0;
  if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return std::nullopt;
  return static_cast<std::uint64_t>(held);
}

// Of `written` bytes given to socket `fd`, those its peer has acknowledged; none when the kernel
// cannot tell.
inline std::optional<std::uint64_t> acknowledgedBytes(int fd, std::uint64_t written) {
  const std::optional<std::uint64_t> held = unacknowledgedBytes(fd);
  if (!held) return std::nullopt;
  return written - std::min(written, *held);
}

}  // namespace veltrune
