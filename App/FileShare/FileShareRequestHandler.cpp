#include "App/FileShare/FileShareRequestHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "App/FileShare/FileSharePages.h"
#include "App/FileShare/FileShareSort.h"

namespace veltrune::fileshare {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // a failed close is of no use to anyone here
  fd_ = fd;
}

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Reply oneShot(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.head = FileShareRequestHandler::responseHead(status, kHtml, body.size());
  reply.body = std::move(body);
  return reply;
}

}  // namespace

FileShareRequestHandler::FileShareRequestHandler(std::string root, ShareLog log)
    : root_(std::move(root)), log_(std::move(log)) {}

std::string FileShareRequestHandler::responseHead(int status, std::string_view contentType,
                                                  std::uint64_t length) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(status);
  head += status == 200 ? " OK\r\n" : " Internal Server Error\r\n";
  head += "Content-Type: ";
  head.append(contentType);
  head += "\r\nContent-Length: ";
  head += std::to_string(length);
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

Reply FileShareRequestHandler::errorReply(std::string_view title, std::string_view message) {
  return oneShot(500, errorPage(title, message));
}

Reply FileShareRequestHandler::answer(const RequestHead& request) const {
  const auto resolved = confine(root_, request.path);
  if (!resolved) return errorReply("访问被拒绝", "请求的路径不在共享目录内");

  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return errorReply("找不到文件", request.path + " 不存在");
  if (S_ISDIR(st.st_mode)) return listing(request, *resolved);

  // Only regular files are served. The open never blocks (a FIFO would wait for a writer), the
  // type is checked on the opened descriptor, not on the name, and the length comes from that
  // same descriptor.
  const auto unreadable = [&request] { return errorReply("读取失败", "无法读取 " + request.path); };
  if (!S_ISREG(st.st_mode)) return unreadable();
  UniqueFd file(::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!file) return unreadable();
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0) return unreadable();

  Reply reply;
  reply.head = responseHead(200, mimeType(*resolved), static_cast<std::uint64_t>(opened.st_size));
  reply.fileLength = static_cast<std::uint64_t>(opened.st_size);
  reply.file = std::move(file);
  return reply;
}

Reply FileShareRequestHandler::listing(const RequestHead& request, const std::string& directory) const {
  const auto failed = [&](int error) {
    if (log_) log_(ShareLogLevel::warning, std::string("文件共享读取目录失败：") + std::strerror(error));
    return errorReply("目录读取失败", "无法读取 " + request.path);
  };
  UniqueFd dirFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!dirFd) return failed(errno);
  const int listFd = ::dup(dirFd.get());
  if (listFd < 0) return failed(errno);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listFd));
  if (!dir) {
    const int error = errno;
    ::close(listFd);
    return failed(error);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return failed(errno);
      break;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  sortNames(names);

  std::string base = request.path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto now = std::chrono::system_clock::now();
  std::vector<FileShareEntry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    FileShareEntry entry;
    struct stat st {};
    std::int64_t size = 0;
    auto modified = now;
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.isDirectory = S_ISDIR(st.st_mode);
      size = st.st_size;
      modified = modificationTime(st);
    }
    entry.url = base + "/" + percentEncodeName(name);
    entry.sizeText = entry.isDirectory ? std::string() : formatSize(size);
    entry.modifiedText = formatDate(modified);
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  return oneShot(200, renderListing(request.path, request.host, entries, parentPath(request.path), now));
}

}  // namespace veltrune::fileshare
