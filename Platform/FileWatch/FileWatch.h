#pragma once
// Says when a file may have changed, without reading it and without a timer: an inotify watch on
// the file's folder, read through a descriptor that the caller's event loop waits on (a
// QSocketNotifier in the program, an Asio descriptor in the daemon).
//
// Watching the folder rather than the file covers a file that does not exist yet, one written in
// place, one replaced by a rename (how editors and configuration tools save) and one removed.
// While the folder is missing (or is not a folder, or cannot be read), the nearest folder above
// it that can be is watched instead, for the missing one to appear; the watch then moves down
// and reports a change, since the file may have come with it. A watched folder that is removed
// or renamed moves the watch up again, with a change reported. A symbolic link is followed when
// the link itself changes; a change to its target in another folder is not seen.
//
// Threads: one thread at a time; nothing here blocks.

#include <filesystem>
#include <string>

namespace veltrune::platform {

class FileWatch {
 public:
  // Watches `file` (made absolute against the working folder). Without inotify (the per-user
  // limit of instances reached) the watch is inactive: descriptor() is -1 and nothing is ever
  // reported, so the caller falls back to reading at its own occasions.
  explicit FileWatch(std::filesystem::path file);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool active() const { return fd_ >= 0; }
  // Readable while events wait; -1 when inactive. Owned by the watch.
  int descriptor() const { return fd_; }
  // The folder watched now: the file's own, or the nearest one above it while that is missing;
  // empty when none could be watched.
  const std::filesystem::path& watchedFolder() const { return watched_; }

  // Reads every event that waits, without blocking. True when the file may have changed since
  // the last call: written and closed, created, replaced, removed or changed in its attributes,
  // or the watch moved or events were lost.
  bool takeChanges();

 private:
  // Watches the deepest folder of the path that can be watched; false when none can.
  bool arm();

  std::filesystem::path file_;
  int fd_ = -1;
  int wd_ = -1;
  std::filesystem::path watched_;
  // While an ancestor is watched: the name in it that leads down to the file's folder.
  std::string next_;
};

}  // namespace veltrune::platform
