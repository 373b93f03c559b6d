#pragma once
// Turns a parsed request into the answer: a listing, a file, or an error page. Immutable after
// creation and shared by every connection; answer() may run on several threads at once.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "App/FileShare/FileShareRequest.h"

namespace veltrune::fileshare {

// Levels as the program's log numbers them.
enum class ShareLogLevel { debug = 0, info = 1, warning = 2, error = 3 };
using ShareLog = std::function<void(ShareLogLevel, std::string_view)>;

// Owns a descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What goes on the wire: `head` and `body` as they stand, then, when `file` is open, exactly
// `fileLength` bytes of it from offset 0 (the length announced in the head).
struct Reply {
  int status = 200;
  std::string head;
  std::string body;
  UniqueFd file;
  std::uint64_t fileLength = 0;
};

class FileShareRequestHandler {
 public:
  // `root`: the served folder, absolute and standardised (links are resolved per request).
  // `log`: may be empty; called from the thread that runs answer().
  FileShareRequestHandler(std::string root, ShareLog log);

  const std::string& root() const { return root_; }

  Reply answer(const RequestHead& request) const;

  static Reply errorReply(std::string_view title, std::string_view message);
  static std::string responseHead(int status, std::string_view contentType, std::uint64_t length);

 private:
  Reply listing(const RequestHead& request, const std::string& directory) const;

  std::string root_;
  ShareLog log_;
};

}  // namespace veltrune::fileshare
