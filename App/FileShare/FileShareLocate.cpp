#include "App/FileShare/FileShareLocate.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace veltrune::fileshare {

namespace {

constexpr int kMaxLinks = 40;        // links followed in one lookup, as the kernel allows
constexpr int kBeneathRetries = 4;   // openat2 answers EAGAIN when a rename races its ".."

int openBeneath(int folder, const std::string& path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno == EINTR || errno == EAGAIN) && attempt < kBeneathRetries) continue;
    return -1;
  }
}

UniqueFd duplicate(const UniqueFd& fd) { return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); }

// Path components without empty and "." ones; ".." is kept, as it is resolved on the folders.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") out.emplace_back(part);
    pos = slash + 1;
  }
  return out;
}

// What lies behind a part that could not be opened (at `depth` below the shared folder, itself
// included): outside when the parts left would climb above the shared folder by text (so a link to a missing outside item is refused like any
// other outside link), otherwise missing.
Where afterMissing(std::size_t depth, const std::deque<std::string>& rest) {
  for (const auto& part : rest) {
    if (part != "..") {
      ++depth;
    } else if (depth == 0) {
      return Where::outside;
    } else {
      --depth;
    }
  }
  return Where::missing;
}

std::optional<std::string> readLink(const UniqueFd& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// The parts of an absolute link target below the shared folder, named by its configured path or
// its real one; nothing when it names neither.
std::optional<std::vector<std::string>> partsBelow(const std::string& target, const std::string& root,
                                                   std::optional<std::string>& realRoot) {
  const auto targetParts = components(target);
  const auto below = [&targetParts](const std::string& base) -> std::optional<std::vector<std::string>> {
    const auto baseParts = components(base);
    if (baseParts.size() > targetParts.size()) return std::nullopt;
    for (std::size_t i = 0; i < baseParts.size(); ++i) {
      if (baseParts[i] != targetParts[i] || baseParts[i] == "..") return std::nullopt;
    }
    return std::vector<std::string>(targetParts.begin() + static_cast<std::ptrdiff_t>(baseParts.size()),
                                    targetParts.end());
  };
  if (auto rest = below(root)) return rest;
  if (!realRoot) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr), &std::free);
    realRoot = resolved ? std::string(resolved.get()) : root;
  }
  if (*realRoot != root) return below(*realRoot);
  return std::nullopt;
}

Located rootItself(UniqueFd rootFd, const std::string& root) {
  Located out;
  if (::fstat(rootFd.get(), &out.st) != 0) return out;
  out.where = Where::inside;
  out.item = std::move(rootFd);
  out.reopen = root;  // the user's own choice: opened by its path, links in it followed
  return out;
}

std::optional<Located> byKernel(UniqueFd& rootFd, std::string_view relative) {
  const std::string path(relative);
  UniqueFd fd(openBeneath(rootFd.get(), path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Located out;
  if (::fstat(fd.get(), &out.st) != 0 || S_ISLNK(out.st.st_mode)) return std::nullopt;
  out.where = Where::inside;
  out.item = std::move(fd);
  const std::size_t slash = path.rfind('/');
  out.name = slash == std::string::npos ? path : path.substr(slash + 1);
  out.parent = std::move(rootFd);
  out.reopen = path;
  out.beneath = true;
  return out;
}

Located byWalk(UniqueFd rootFd, const std::string& root, std::string_view relative) {
  Located out;
  // folders[i] lies inside folders[i - 1] and was opened there by the name names[i].
  std::vector<UniqueFd> folders;
  std::vector<std::string> names;
  folders.push_back(std::move(rootFd));
  names.emplace_back();
  std::optional<std::string> realRoot;
  std::deque<std::string> todo;
  for (auto& part : components(relative)) todo.push_back(std::move(part));
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      if (folders.size() == 1) {
        out.where = Where::outside;
        return out;
      }
      folders.pop_back();
      names.pop_back();
      continue;
    }
    UniqueFd fd(::openat(folders.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      out.where = afterMissing(folders.size(), todo);  // the missing part counts as a level
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      const auto target = ++links <= kMaxLinks ? readLink(fd) : std::nullopt;
      if (!target) return out;  // a loop or an unreadable link: nothing there, as for the kernel
      std::vector<std::string> parts;
      if (target->front() == '/') {
        auto below = partsBelow(*target, root, realRoot);
        if (!below) {
          out.where = Where::outside;
          return out;
        }
        folders.resize(1);
        names.resize(1);
        parts = std::move(*below);
      } else {
        parts = components(*target);
      }
      todo.insert(todo.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
      continue;
    }
    if (todo.empty()) {
      out.where = Where::inside;
      out.item = std::move(fd);
      out.st = st;
      out.name = part;
      out.parent = duplicate(folders.back());
      out.reopen = std::move(part);
      return out;
    }
    if (!S_ISDIR(st.st_mode)) {
      out.where = afterMissing(folders.size(), todo);
      return out;
    }
    folders.push_back(std::move(fd));
    names.push_back(std::move(part));
  }
  // Ended on a folder reached by "..": reopened by its name in the folder above it.
  if (folders.size() == 1) return rootItself(std::move(folders.front()), root);
  if (::fstat(folders.back().get(), &out.st) != 0) return out;
  out.where = Where::inside;
  out.item = std::move(folders.back());
  out.name = names.back();
  out.parent = std::move(folders[folders.size() - 2]);
  out.reopen = names.back();
  return out;
}

}  // namespace

Located locate(const std::string& root, std::string_view relative, Resolution resolution) {
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return {};
  if (relative.empty()) return rootItself(std::move(rootFd), root);
  if (resolution == Resolution::kernelFirst) {
    if (auto found = byKernel(rootFd, relative)) return std::move(*found);
  }
  return byWalk(std::move(rootFd), root, relative);
}

namespace {

UniqueFd reopen(const Located& located, int flags) {
  if (located.where != Where::inside) return {};
  UniqueFd fd;
  if (!located.parent) {
    fd.reset(::open(located.reopen.c_str(), O_RDONLY | O_CLOEXEC | flags));
  } else if (located.beneath) {
    fd.reset(openBeneath(located.parent.get(), located.reopen,
                         static_cast<std::uint64_t>(O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags)));
  } else {
    fd.reset(::openat(located.parent.get(), located.reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags));
  }
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || st.st_dev != located.st.st_dev || st.st_ino != located.st.st_ino)) {
    fd.reset();
    errno = ESTALE;
  }
  return fd;
}

}  // namespace

UniqueFd openLocatedFile(const Located& located, int flags) {
  if (!S_ISREG(located.st.st_mode)) return {};
  return reopen(located, flags);
}

UniqueFd openLocatedFolder(const Located& located) {
  if (!S_ISDIR(located.st.st_mode)) return {};
  return reopen(located, O_DIRECTORY | O_NONBLOCK);
}

}  // namespace veltrune::fileshare
