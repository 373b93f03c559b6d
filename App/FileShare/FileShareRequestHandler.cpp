#include "App/FileShare/FileShareRequestHandler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "App/FileShare/FileShareHtml.h"

namespace veltrune::fileshare {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

Reply oneShot(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.head = FileShareRequestHandler::responseHead(status, kHtml, body.size());
  reply.body = std::move(body);
  return reply;
}

}  // namespace

FileShareRequestHandler::FileShareRequestHandler(std::string root, ShareLog log, FileShareHandlerOptions options)
    : root_(root.empty() ? root : standardizePath(root)),
      log_(std::move(log)),
      options_(std::move(options)),
      budget_(ListingBudget::make(options_.listingBudget, options_.listingBudgetPerAddress)),
      folderNames_(std::make_unique<FolderNames>()) {}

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

Reply FileShareRequestHandler::answer(const RequestHead& request, const Requester& requester) const {
  const auto denied = [] { return errorReply("访问被拒绝", "请求的路径不在共享目录内"); };
  const auto relative = pathBelowRoot(root_, request.path);
  if (!relative) return denied();

  // From here on only descriptors are used: what was found is what gets opened and listed,
  // whatever happens to the names meanwhile.
  const Located found = locate(root_, *relative, options_.resolution);
  if (found.where == Where::outside) return denied();
  if (found.where == Where::missing) return errorReply("找不到文件", request.path + " 不存在");
  if (S_ISDIR(found.st.st_mode)) return listing(request, found, requester);

  // Only regular files are served. Their type is known before they are opened (a FIFO or a
  // device is never opened), the open never blocks, and the length comes from the descriptor.
  const auto unreadable = [&request] { return errorReply("读取失败", "无法读取 " + request.path); };
  UniqueFd file = openLocatedFile(found, O_NONBLOCK | O_NOCTTY);
  if (!file) return unreadable();
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0) return unreadable();

  Reply reply;
  reply.head = responseHead(200, mimeType(found.name), static_cast<std::uint64_t>(opened.st_size));
  reply.fileLength = static_cast<std::uint64_t>(opened.st_size);
  reply.file = std::move(file);
  return reply;
}

Reply FileShareRequestHandler::listing(const RequestHead& request, const Located& folder,
                                       const Requester& requester) const {
  const auto failed = [&](std::string_view reason) {
    Reply reply = errorReply("目录读取失败", "无法读取 " + request.path);
    reply.warning = std::string("文件共享读取目录失败：").append(reason);
    return reply;
  };
  const UniqueFd opened = openLocatedFolder(folder);
  if (!opened) return failed(std::strerror(errno));
  int error = 0;
  constexpr std::string_view kNoRoom = "正在发送的目录列表已占满内存上限";
  const ListingPage::Request what{request.path,
                                  request.host,
                                  std::chrono::system_clock::now(),
                                  options_.siteUrl,
                                  requester.cancelled,
                                  &options_.readEntries,
                                  [&](std::size_t bytes) { return budget_->hasRoom(bytes, requester.address); },
                                  folderNames_.get()};
  std::unique_ptr<ListingPage> page = ListingPage::read(opened.get(), what, error);
  if (!page && error == ECANCELED) return errorReply("目录读取失败", "无法读取 " + request.path);  // nobody waits
  if (!page && error == ENOBUFS) return failed(kNoRoom);
  if (!page) return failed(std::strerror(error));

  // What this answer holds until it is sent: a small page whole; for a large one its snapshot
  // and the part made now (later parts reuse that buffer as the peer drains).
  Reply reply;
  reply.head = responseHead(200, kHtml, page->length());
  if (page->isWhole()) {
    reply.body = page->takeWhole();
    page.reset();
  } else {
    page->next(reply.body, ListingPage::kPart);
  }
  auto lease = budget_->take((page ? page->heldBytes() : 0) + reply.body.capacity(), requester.address);
  if (!lease) return failed(kNoRoom);
  reply.listing = std::move(page);
  reply.lease = std::move(lease);
  return reply;
}

}  // namespace veltrune::fileshare
