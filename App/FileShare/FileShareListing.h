#pragma once
// A folder's listing page, written out piece by piece as the connection drains. The folder is
// read once into a compact snapshot of its rows (each row's name, size and date texts), so a
// large folder costs a small fraction of its page per connection, and the page's exact length is
// known before its first byte is sent.
//
// Memory held for listings is counted against a ListingBudget shared by every connection of a
// share, so clients that ask for a large folder and never read cost a bounded amount; one source
// address may hold only its part of it, so a few addresses cannot take it from the others.
//
// A listing being made can be given up between entries (its requester left, the share stopped).
//
// A ListingPage is used by one thread at a time; a ListingBudget from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/FileShare/FileShareFolderNames.h"
#include "App/FileShare/FileShareHtml.h"

namespace veltrune::fileshare {

class ListingBudget : public std::enable_shared_from_this<ListingBudget> {
 public:
  // Returns its bytes to the budget when it ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    std::size_t bytes() const { return bytes_; }
    void reset();

   private:
    friend class ListingBudget;
    Lease(std::shared_ptr<ListingBudget> budget, std::uint32_t holder, std::size_t bytes)
        : budget_(std::move(budget)), holder_(holder), bytes_(bytes) {}
    std::shared_ptr<ListingBudget> budget_;
    std::uint32_t holder_ = 0;
    std::size_t bytes_ = 0;
  };

  // `limit` in all; `perHolder` at most for one holder (a source address), never more than `limit`.
  static std::shared_ptr<ListingBudget> make(std::size_t limit, std::size_t perHolder);
  static std::shared_ptr<ListingBudget> make(std::size_t limit) { return make(limit, limit); }

  // `bytes` more for `holder`, unless that would pass the limit or the holder's part.
  std::optional<Lease> take(std::size_t bytes, std::uint32_t holder = 0);
  // Whether take() would give `bytes` to `holder` now.
  bool hasRoom(std::size_t bytes, std::uint32_t holder = 0) const;
  std::size_t held() const { return held_.load(); }
  std::size_t heldBy(std::uint32_t holder) const;
  std::size_t limit() const { return limit_; }
  std::size_t perHolder() const { return perHolder_; }

 private:
  ListingBudget(std::size_t limit, std::size_t perHolder) : limit_(limit), perHolder_(std::min(perHolder, limit)) {}
  void give(std::uint32_t holder, std::size_t bytes);

  const std::size_t limit_;
  const std::size_t perHolder_;
  std::atomic<std::size_t> held_{0};  // written under mutex_; read without it
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::size_t> byHolder_;  // holders with bytes only
};

// Asked between a listing's entries: true gives the listing up. Empty: never.
using ListingCancelled = std::function<bool()>;
// Reads a folder's entries as getdents64 does (bytes read, 0 at the end, -1 with errno set).
// Empty: getdents64 itself.
using FolderReader = std::function<long(int folder, char* buffer, std::size_t size)>;

class ListingPage {
 public:
  // A page up to this size is made whole with the answer; a larger one in parts of kPart.
  static constexpr std::size_t kWhole = std::size_t{1} << 20;
  static constexpr std::size_t kPart = std::size_t{256} << 10;

  struct Request {
    std::string_view path;  // the request path (bytes as requested)
    std::string_view host;
    // The page's time, and the time kept names are judged by: taken before the folder is read.
    std::chrono::system_clock::time_point now;
    std::string_view siteUrl;  // the maker's web site for the footer; empty: no link
    ListingCancelled cancelled;
    const FolderReader* reader = nullptr;  // nothing: getdents64
    // Asked once the names are read (or found kept), with what the listing will hold at least;
    // false gives it up before the costly part (sorting, attributes, texts). Empty: always true.
    std::function<bool(std::size_t)> roomFor;
    FolderNames* names = nullptr;  // names of unchanged folders kept between listings; nothing: none
  };

  // Reads the folder open as `folder` (freshly opened, read from its start; the descriptor stays
  // the caller's). On failure returns nothing and sets `error` to the errno of the failed read,
  // to ECANCELED when `cancelled` gave it up, or to ENOBUFS when `roomFor` did.
  static std::unique_ptr<ListingPage> read(int folder, const Request& request, int& error);

  std::uint64_t length() const { return length_; }
  bool done() const { return stage_ == Stage::done; }
  // A page up to kWhole is made whole while the folder is read: take it in one piece.
  bool isWhole() const { return stage_ == Stage::whole; }
  std::string takeWhole();
  // Appends the page's next bytes until `out` holds at least `want` bytes or the page is done.
  void next(std::string& out, std::size_t want);
  // Memory the page holds now (its snapshot and frame); less once the rows are written.
  std::size_t heldBytes() const;

 private:
  // The link and the shown name are made again when the row is written (cheap, and most of a
  // row's memory otherwise); the page's length is counted once, while the folder is read.
  struct Row {
    std::uint32_t offset;  // into texts_: the name as on disk, the size text, the date text
    std::uint8_t nameLength;  // names are at most 255 bytes
    std::uint8_t sizeLength;
    std::uint8_t dateLength;
    bool isDirectory;
  };
  static_assert(sizeof(Row) == 8, "a row is 8 bytes of the snapshot besides its texts");
  enum class Stage { whole, before, rows, after, done };

  ListingPage() = default;
  void moveSnapshotToMapping();
  void dropSnapshot();

 public:
  ~ListingPage() { dropSnapshot(); }
  ListingPage(const ListingPage&) = delete;
  ListingPage& operator=(const ListingPage&) = delete;

 private:
  void appendRowAt(std::string& out, std::size_t index);

  std::string whole_;           // a small page, complete
  std::string before_, after_;  // a large page around its rows
  RowWriter rowWriter_;         // rows with links below the request path
  // The snapshot. A page that is written out over time keeps it in memory mapped for it alone
  // (`mapped_`), which goes back to the system when the page ends, rather than among the
  // allocator's blocks, where many large pieces held for long would stay after they are freed.
  std::string textStore_;
  std::vector<Row> rowStore_;
  void* mapped_ = nullptr;
  std::size_t mappedSize_ = 0;
  std::string_view texts_;
  const Row* rows_ = nullptr;
  std::size_t rowCount_ = 0;
  std::uint64_t length_ = 0;
  Stage stage_ = Stage::before;
  std::size_t nextRow_ = 0;
};

}  // namespace veltrune::fileshare
