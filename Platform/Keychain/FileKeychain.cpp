/*
 * Stores each item as a file, reached through an open and checked descriptor of the folder. Reads
 * and writes validate the account first, because it becomes the file name, and then work relative
 * to that descriptor, so replacing the folder at its path midway does not redirect them. A write
 * fills a temporary file and renames it over the item, while an empty value deletes the item.
 */
#include "Platform/Keychain/FileKeychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

namespace veltrune::keychain {
namespace {

// Closes the descriptor on every return path. It accepts a negative value, so a failed open can be
// wrapped first and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Makes the folder's parents (with the user's usual mode) and the folder itself (0700).
bool createFolder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return false;
  // An existing entry of any kind passes here; openFolder() then checks that it is a directory of
  // this user's.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return true;
}

// Owned by us, and of the kind we expect; narrows a mode that lets others in.
bool checkOwnership(int fd, mode_t kind, mode_t mode) {
  struct stat info {};
  // Asks the open descriptor, not the path, so the object checked is the one used afterwards.
  if (::fstat(fd, &info) != 0) return false;
  if ((info.st_mode & S_IFMT) != kind || info.st_uid != ::geteuid()) return false;
  // A file with mode 0644 has 044 left under the mask and is set to 0600; one with 0400 is left as
  // it is.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, mode) != 0) return false;
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may take fewer bytes than offered; the rest goes out in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temporaryName(std::string_view account) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::random_device random;
  // isValidAccount() refuses a leading dot, so a temporary file can never carry an item's name.
  std::string name = "." + std::string(account) + ".";
  for (int i = 0; i < 12; ++i) name.push_back(digits[random() % digits.size()]);
  return name + ".tmp";
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

int FileKeychain::openFolder(bool create) const {
  if (create && !createFolder(folder_)) return -1;
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!checkOwnership(fd, S_IFDIR, 0700)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> FileKeychain::read(std::string_view account) {
  if (!isValidAccount(account)) return std::nullopt;
  const Fd folder(openFolder(false));
  if (folder.get() < 0) return std::nullopt;
  const std::string name(account);
  const Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0 || !checkOwnership(file.get(), S_IFREG, 0600)) return std::nullopt;
  std::string value;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    value.append(buffer.data(), static_cast<std::size_t>(n));
    // Tested after each chunk, so with full 4096-byte reads an oversized file is given up at the
    // 17th.
    if (value.size() > kMaxItemSize) return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  return value;
}

bool FileKeychain::write(std::string_view value, std::string_view account) {
  if (!isValidAccount(account)) return false;
  const std::string name(account);
  if (value.empty()) {
    const Fd folder(openFolder(false));
    if (folder.get() < 0) {
      // No folder (or not ours): when nothing is there, there is nothing to delete.
      struct stat info {};
      return ::lstat(folder_.c_str(), &info) != 0 && errno == ENOENT;
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
    // EINVAL means the file system cannot sync a directory, which does not count as a failed
    // delete.
    return ::fsync(folder.get()) == 0 || errno == EINVAL;
  }
  if (value.size() > kMaxItemSize) return false;
  const Fd folder(openFolder(true));
  if (folder.get() < 0) return false;
  const std::string temporary = temporaryName(account);
  const int fd = ::openat(folder.get(), temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The contents must reach the disk before the rename, or a crash could leave the item's name on
  // a partial file.
  bool ok = writeAll(fd, value) && ::fsync(fd) == 0;
  // close() stands first so that && cannot skip it after a failed write.
  ok = (::close(fd) == 0) && ok;
  // rename() replaces whatever the name points at (a symbolic link included) without following.
  ok = ok && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  (void)::fsync(folder.get());
  return true;
}

}  // namespace veltrune::keychain
