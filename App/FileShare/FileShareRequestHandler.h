#pragma once
// Turns a parsed request into the answer: a listing, a file, or an error page. Immutable after
// creation and shared by every connection; answer() may run on several threads at once. It
// writes no log itself: a line for the log comes back with the answer, for its caller to write
// while that is still wanted.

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
// answer has been sent or dropped. `warning`: a line for the log; empty: none.
struct Reply {
  int status = 200;
  std::string head;
  std::string body;
  std::unique_ptr<ListingPage> listing;
  std::optional<ListingBudget::Lease> lease;
  UniqueFd file;
  std::uint64_t fileLength = 0;
  std::string warning;
};

// Who asks, for an answer being made: listings are counted in the budget of the requester's
// address, and one no longer wanted is given up between its entries.
struct Requester {
  std::uint32_t address = 0;  // IPv4, network order
  ListingCancelled cancelled;  // empty: always wanted
};

struct FileShareHandlerOptions {
  std::string siteUrl;  // the maker's web site behind the listing's footer; empty: no link
  // Memory that listings still being sent may hold across all connections, and what those of
  // one source address may hold (a quarter: one address cannot take it from the others). Past
  // either a listing is answered as a folder that cannot be read.
  std::size_t listingBudget = std::size_t{64} << 20;
  std::size_t listingBudgetPerAddress = std::size_t{16} << 20;
  Resolution resolution = Resolution::kernelFirst;
  FolderReader readEntries;  // empty: getdents64 (tests put a reader that blocks here)
};

class FileShareRequestHandler {
 public:
  // `root`: the served folder, absolute (standardised here; links are followed per request).
  // `log`: may be empty; written by whoever runs answer(), with the reply's warning.
  FileShareRequestHandler(std::string root, ShareLog log, FileShareHandlerOptions options = {});

  const std::string& root() const { return root_; }
  const ListingBudget& listingBudget() const { return *budget_; }
  const ShareLog& log() const { return log_; }

  Reply answer(const RequestHead& request, const Requester& requester = {}) const;

  static Reply errorReply(std::string_view title, std::string_view message);
  static std::string responseHead(int status, std::string_view contentType, std::uint64_t length);

 private:
  Reply listing(const RequestHead& request, const Located& folder, const Requester& requester) const;

  std::string root_;
  ShareLog log_;
  FileShareHandlerOptions options_;
  std::shared_ptr<ListingBudget> budget_;
  // Names of unchanged folders kept between listings; shared by the answers being made.
  std::unique_ptr<FolderNames> folderNames_;
};

}  // namespace veltrune::fileshare
