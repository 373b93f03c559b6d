#pragma once
// Turns a parsed request into the answer: a listing, a file, or an error page. Immutable after
// creation and shared by every connection; answer() may run on several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "App/FileShare/FileShareFd.h"
#include "App/FileShare/FileShareListing.h"
#include "App/FileShare/FileShareLocate.h"
#include "App/FileShare/FileShareRequest.h"

namespace veltrune::fileshare {

// Levels as the program's log numbers them.
enum class ShareLogLevel { debug = 0, info = 1, warning = 2, error = 3 };
using ShareLog = std::function<void(ShareLogLevel, std::string_view)>;

// What goes on the wire: `head` and `body` as they stand, then the rest of `listing` as it is
// made, or, when `file` is open, exactly `fileLength` bytes of it from offset 0 (the length
// announced in the head). `lease` holds the listing's memory in the share's budget until the
// answer has been sent or dropped.
struct Reply {
  int status = 200;
  std::string head;
  std::string body;
  std::unique_ptr<ListingPage> listing;
  std::optional<ListingBudget::Lease> lease;
  UniqueFd file;
  std::uint64_t fileLength = 0;
};

struct FileShareHandlerOptions {
  std::string siteUrl;  // the maker's web site behind the listing's footer; empty: no link
  // Memory that listings still being sent may hold across all connections. Past it a listing
  // is answered as a folder that cannot be read.
  std::size_t listingBudget = std::size_t{64} << 20;
  Resolution resolution = Resolution::kernelFirst;
};

class FileShareRequestHandler {
 public:
  // `root`: the served folder, absolute (standardised here; links are followed per request).
  // `log`: may be empty; called from the thread that runs answer().
  FileShareRequestHandler(std::string root, ShareLog log, FileShareHandlerOptions options = {});

  const std::string& root() const { return root_; }
  const ListingBudget& listingBudget() const { return *budget_; }

  Reply answer(const RequestHead& request) const;

  static Reply errorReply(std::string_view title, std::string_view message);
  static std::string responseHead(int status, std::string_view contentType, std::uint64_t length);

 private:
  Reply listing(const RequestHead& request, const Located& folder) const;

  std::string root_;
  ShareLog log_;
  FileShareHandlerOptions options_;
  std::shared_ptr<ListingBudget> budget_;
};

}  // namespace veltrune::fileshare
