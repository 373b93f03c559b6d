#pragma once
// The names of folders listed lately, in listing order, kept while their folders stay as they
// were, so that listing an unchanged folder again skips reading and sorting its names. The
// items' attributes (type, size, date) are never kept: every listing reads them afresh.
//
// A folder's names are used again only when its identity (device, inode) and its change and
// modification times are what they were just before the names were read. Adding, removing or
// renaming a name in a folder sets its change time, but only to the file system clock's
// resolution: names are kept only when that time was over a second old when they were read, so
// any later change shows as a new time. Only on local file systems that keep these times
// themselves; a network or user-space file system may not.
//
// Bounded: at most kFolders folders, kFolderBytes for one folder and kBytes in all; the folder
// used least lately makes room. Thread-safe.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrune::fileshare {

class FolderNames {
 public:
  static constexpr std::size_t kFolders = 64;
  static constexpr std::size_t kFolderBytes = std::size_t{1} << 20;
  static constexpr std::size_t kBytes = std::size_t{4} << 20;

  struct Names {
    std::string bytes;                      // each name followed by a NUL
    std::vector<std::string_view> inOrder;  // into `bytes`, in listing order
    std::size_t heldBytes() const { return bytes.capacity() + inOrder.capacity() * sizeof(std::string_view); }
  };

  // What a folder is now: whom it is and when it last changed.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};
    timespec modified{};
    bool settled = false;  // changed over a second before `now`: its names may be kept
  };

  // The folder open as `folder`, or nothing when its names are never kept (its file system, or
  // its attributes cannot be read). Taken before its names are read, `now` no later than that.
  static std::optional<Stamp> stampOf(int folder, std::chrono::system_clock::time_point now);

  // The names kept for a folder that is still as stamped, or nothing.
  std::shared_ptr<const Names> find(const Stamp& stamp);
  // Keeps the names read after `stamp` was taken, when the folder had settled then and they fit.
  void keep(const Stamp& stamp, std::shared_ptr<const Names> names);

  std::size_t folders() const;
  std::size_t bytes() const;

 private:
  struct Entry {
    Stamp stamp;
    std::shared_ptr<const Names> names;
    std::size_t bytes = 0;
    std::uint64_t used = 0;  // when last found or kept, by a counter
  };

  mutable std::mutex mutex_;  // guards everything below
  std::vector<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

}  // namespace veltrune::fileshare
