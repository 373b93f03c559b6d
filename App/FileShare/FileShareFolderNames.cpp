/*
 * Caches folder listings in memory under one mutex. A caller takes a stamp first, asks find() for
 * names under it and, on a miss, reads the folder and passes the same stamp to keep(). Names are
 * shared, so evicting an entry leaves a listing still in use intact.
 */
#include "App/FileShare/FileShareFolderNames.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>

namespace veltrune::fileshare {

namespace {

// Local file systems that set a folder's change time themselves whenever a name in it changes.
bool keepsFolderTimes(long type) {
  // Unsigned, because where long has 32 bits a magic number with the top bit set, such as Btrfs's,
  // would be negative.
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// `settled` is left out: it depends on when the stamp was taken, not on the folder.
bool sameFolderAsItWas(const FolderNames::Stamp& a, const FolderNames::Stamp& b) {
  return a.device == b.device && a.inode == b.inode && sameTime(a.changed, b.changed) &&
         sameTime(a.modified, b.modified);
}

}  // namespace

std::optional<FolderNames::Stamp> FolderNames::stampOf(int folder, std::chrono::system_clock::time_point now) {
  struct statfs system {};
  struct stat st {};
  if (::fstatfs(folder, &system) != 0 || !keepsFolderTimes(system.f_type)) return std::nullopt;
  if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Whole seconds are compared below: with `now` at 100, a change at 98.9 is settled and one at
  // 99.0 is not.
  Stamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.changed = st.st_ctim;
  stamp.modified = st.st_mtim;
  // A change time ahead of the clock (the clock was set back) never counts as settled.
  stamp.settled = st.st_ctim.tv_sec < std::chrono::system_clock::to_time_t(now) - 1;
  return stamp;
}

std::shared_ptr<const FolderNames::Names> FolderNames::find(const Stamp& stamp) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.stamp.device != stamp.device || entry.stamp.inode != stamp.inode) continue;
    // Searching on is pointless, as keep() leaves one entry per device and inode.
    if (!sameFolderAsItWas(entry.stamp, stamp)) return nullptr;  // changed: keep() replaces it
    entry.used = ++clock_;
    return entry.names;
  }
  return nullptr;
}

void FolderNames::keep(const Stamp& stamp, std::shared_ptr<const Names> names) {
  if (!stamp.settled || !names) return;
  const std::size_t size = names->heldBytes();
  if (size > kFolderBytes) return;
  std::lock_guard lock(mutex_);
  const auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.stamp.device == stamp.device && entry.stamp.inode == stamp.inode;
  });
  // Dropped before room is made: with 64 folders held, replacing one leaves 63 and evicts no
  // other.
  if (same != entries_.end()) {
    bytes_ -= same->bytes;
    entries_.erase(same);
  }
  // Ends at the latest when empty, since `size` is at most kFolderBytes, well below kBytes.
  while (!entries_.empty() && (entries_.size() >= kFolders || bytes_ + size > kBytes)) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                         [](const Entry& a, const Entry& b) { return a.used < b.used; });
    bytes_ -= oldest->bytes;
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{stamp, std::move(names), size, ++clock_});
  bytes_ += size;
}

std::size_t FolderNames::folders() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t FolderNames::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace veltrune::fileshare
