#include "App/FileShare/FileShareListing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

#include "App/FileShare/FileShareHtml.h"
#include "App/FileShare/FileShareRequest.h"
#include "App/FileShare/FileShareSort.h"

namespace veltrune::fileshare {

ListingBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)), holder_(other.holder_), bytes_(std::exchange(other.bytes_, 0)) {}

ListingBudget::Lease& ListingBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    holder_ = other.holder_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ListingBudget::Lease::reset() {
  if (budget_ && bytes_ > 0) budget_->give(holder_, bytes_);
  bytes_ = 0;
}

std::shared_ptr<ListingBudget> ListingBudget::make(std::size_t limit, std::size_t perHolder) {
  return std::shared_ptr<ListingBudget>(new ListingBudget(limit, perHolder));
}

std::optional<ListingBudget::Lease> ListingBudget::take(std::size_t bytes, std::uint32_t holder) {
  std::lock_guard lock(mutex_);
  const std::size_t held = held_.load();
  const auto found = byHolder_.find(holder);
  const std::size_t own = found == byHolder_.end() ? 0 : found->second;
  if (bytes > limit_ - held || bytes > perHolder_ - own) return std::nullopt;
  if (bytes == 0) return Lease(shared_from_this(), holder, 0);
  byHolder_[holder] = own + bytes;
  held_.store(held + bytes);
  return Lease(shared_from_this(), holder, bytes);
}

void ListingBudget::give(std::uint32_t holder, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto found = byHolder_.find(holder);
  if (found == byHolder_.end()) return;
  const std::size_t back = std::min(bytes, found->second);
  if ((found->second -= back) == 0) byHolder_.erase(found);
  held_.store(held_.load() - back);
}

bool ListingBudget::hasRoom(std::size_t bytes, std::uint32_t holder) const {
  std::lock_guard lock(mutex_);
  const auto found = byHolder_.find(holder);
  const std::size_t own = found == byHolder_.end() ? 0 : found->second;
  return bytes <= limit_ - held_.load() && bytes <= perHolder_ - own;
}

std::size_t ListingBudget::heldBy(std::uint32_t holder) const {
  std::lock_guard lock(mutex_);
  const auto found = byHolder_.find(holder);
  return found == byHolder_.end() ? 0 : found->second;
}

namespace {

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The folder's names (without "." and ".."), each followed by a NUL in `bytes`. Read with
// getdents64 straight from the descriptor (a listing is mostly system calls; no DIR stream).
bool readNames(int folder, const ListingPage::Request& request, std::string& bytes,
               std::vector<std::string_view>& names, int& error) {
  struct Entry {  // the kernel's linux_dirent64
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
  };
  alignas(8) static thread_local char buffer[65536];
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (;;) {
    if (request.cancelled && request.cancelled()) {
      error = ECANCELED;
      return false;
    }
    const long n = request.reader && *request.reader ? (*request.reader)(folder, buffer, sizeof buffer)
                                                      : ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
      at += entry->length;
      const std::string_view name(entry->name);
      if (name == "." || name == "..") continue;
      if (name.size() > NAME_MAX) {  // no Linux file system makes one; the rows count on it
        error = ENAMETOOLONG;
        return false;
      }
      spans.emplace_back(bytes.size(), name.size());
      bytes.append(name);
      bytes += '\0';
    }
  }
  names.reserve(spans.size());
  for (const auto& [offset, size] : spans) names.emplace_back(bytes.data() + offset, size);
  return true;
}

// The folder's names in listing order: kept from an earlier listing while the folder is as it
// was, else read and sorted (and kept for the next listing when they may be). `fits(bytes,
// count)` is asked before they are sorted; false gives the listing up (ENOBUFS).
template <class Fits>
std::shared_ptr<const FolderNames::Names> namesInOrder(int folder, const ListingPage::Request& request, Fits&& fits,
                                                       int& error) {
  const auto refused = [&] {
    error = ENOBUFS;
    return nullptr;
  };
  std::optional<FolderNames::Stamp> stamp;
  if (request.names) {
    // Before reading, so a change made meanwhile is seen by the next listing.
    stamp = FolderNames::stampOf(folder, request.now);
    if (stamp) {
      if (auto kept = request.names->find(*stamp)) {
        if (!fits(kept->bytes.size(), kept->inOrder.size())) return refused();
        return kept;
      }
    }
  }
  auto sorted = std::make_shared<FolderNames::Names>();
  std::vector<std::string_view> names;  // into sorted->bytes, which stays where it is from here on
  if (!readNames(folder, request, sorted->bytes, names, error)) return nullptr;
  if (!fits(sorted->bytes.size(), names.size())) return refused();
  sorted->inOrder.reserve(names.size());
  for (const auto index : listingOrder(names)) sorted->inOrder.push_back(names[index]);
  if (stamp) request.names->keep(*stamp, sorted);
  return sorted;
}

}  // namespace

std::unique_ptr<ListingPage> ListingPage::read(int folder, const Request& request, int& error) {
  // What the answer will hold at least: a page made whole holds every row of the page (each at
  // least its markup and its name); a larger one its snapshot (each name and its row) and a part.
  const auto fits = [&](std::size_t nameBytes, std::size_t count) {
    const std::size_t leastRow = std::min(rowSize(0, 0, false, 0, 0), rowSize(0, 0, true, 0, 0));
    const std::size_t least = (nameBytes - count) + std::min(count * leastRow, count * sizeof(Row) + kPart);
    return !request.roomFor || request.roomFor(least);
  };
  const auto known = namesInOrder(folder, request, fits, error);
  if (!known) return nullptr;
  const std::vector<std::string_view>& names = known->inOrder;
  const std::size_t nameBytes = known->bytes.size();
  const auto givenUp = [&] {
    if (!request.cancelled || !request.cancelled()) return false;
    error = ECANCELED;
    return true;
  };
  if (givenUp()) return nullptr;

  std::unique_ptr<ListingPage> page(new ListingPage());
  std::string_view base = request.path;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string linkBase;
  appendLinkPath(linkBase, base);
  page->rowWriter_ = RowWriter(linkBase);
  const RowWriter& rows = page->rowWriter_;
  ListingFrame frame = listingFrame(request.path, request.host, parentPath(request.path), request.now, request.siteUrl);

  // Each row's texts, as the page shows them. An item whose attributes cannot be read is a file
  // of size 0 modified now. Most pages are small: those are written out as the rows are read
  // (`whole`), and only a page that grows past kWhole keeps a snapshot to be written from.
  struct Item {
    std::string_view name;
    bool isDirectory;
    std::int64_t size;
    std::chrono::system_clock::time_point modified;
  };
  std::vector<Item> items;  // the rows read so far, while the page may still be small
  items.reserve(names.size());
  // Room for the whole page at once when it is small (a row's link and shown name together are
  // most often less than three times its name), so it is not copied as it grows.
  const std::size_t rowsGuess = names.size() * rows.size({}, true, 10, 16) + 3 * (nameBytes - names.size());
  std::string whole;
  whole.reserve(std::min(kWhole, frame.before.size() + rowsGuess) + frame.after.size());
  whole += frame.before;
  bool stillWhole = true;
  std::uint64_t rowsLength = 0;
  char sizeBuffer[kSizeTextMax];
  std::string_view sizeText, dateText;
  DateTexts dates;
  const auto dateAndSize = [&](const Item& item) {
    sizeText = item.isDirectory ? std::string_view() : std::string_view(sizeBuffer, writeSize(sizeBuffer, item.size));
    dateText = dates.text(item.modified);
  };
  // False once the texts would pass what a row's offset reaches (never for a page the budget
  // lets out, which is far smaller).
  const auto keep = [&](const Item& item) {
    dateAndSize(item);
    rowsLength += rows.size(item.name, item.isDirectory, sizeText.size(), dateText.size());
    if (page->textStore_.size() > std::numeric_limits<std::uint32_t>::max() - 1024) return false;
    Row row{};
    row.offset = static_cast<std::uint32_t>(page->textStore_.size());
    row.isDirectory = item.isDirectory;
    row.nameLength = static_cast<std::uint8_t>(item.name.size());
    row.sizeLength = static_cast<std::uint8_t>(sizeText.size());
    row.dateLength = static_cast<std::uint8_t>(dateText.size());
    page->textStore_.append(item.name).append(sizeText).append(dateText);
    page->rowStore_.push_back(row);
    return true;
  };
  const auto tooLarge = [&] {
    error = EFBIG;
    return nullptr;
  };
  for (const auto name : names) {
    if (givenUp()) return nullptr;
    Item item{name, false, 0, request.now};
    struct stat st {};
    if (::fstatat(folder, item.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      item.isDirectory = S_ISDIR(st.st_mode);
      item.size = st.st_size;
      item.modified = modificationTime(st);
    }
    if (!stillWhole) {
      if (!keep(item)) return tooLarge();
      continue;
    }
    dateAndSize(item);
    rows.append(whole, item.name, item.isDirectory, sizeText, dateText);
    items.push_back(item);
    if (whole.size() > kWhole) {  // a large page after all: the snapshot of the rows so far
      stillWhole = false;
      std::string().swap(whole);
      page->rowStore_.reserve(names.size());
      page->textStore_.reserve(nameBytes + names.size() * 24);
      for (const auto& earlier : items) {
        if (!keep(earlier)) return tooLarge();
      }
      std::vector<Item>().swap(items);
    }
  }
  const std::size_t rowCount = names.size();
  // The rows sit on lines of their own in the page, so the last one's line feed is not sent.
  rowsLength = rowCount == 0 ? emptyRows().size() : rowsLength - 1;
  if (stillWhole) {
    if (rowCount == 0) {
      whole += emptyRows();
    } else {
      whole.pop_back();
    }
    whole += frame.after;
    page->length_ = whole.size();
    page->whole_ = std::move(whole);
    page->stage_ = Stage::whole;
    page->dropSnapshot();
    return page;
  }
  page->before_ = std::move(frame.before);
  page->after_ = std::move(frame.after);
  page->length_ = page->before_.size() + rowsLength + page->after_.size();
  page->texts_ = page->textStore_;
  page->rows_ = page->rowStore_.data();
  page->rowCount_ = page->rowStore_.size();
  page->moveSnapshotToMapping();
  return page;
}

std::string ListingPage::takeWhole() {
  stage_ = Stage::done;
  return std::move(whole_);
}

void ListingPage::moveSnapshotToMapping() {
  const std::size_t rowBytes = rowCount_ * sizeof(Row);
  const std::size_t size = rowBytes + textStore_.size();
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {  // kept where it is: correct, only slower to give back
    textStore_.shrink_to_fit();
    rowStore_.shrink_to_fit();
    texts_ = textStore_;
    rows_ = rowStore_.data();
    return;
  }
  auto* bytes = static_cast<char*>(memory);
  if (rowBytes > 0) std::memcpy(bytes, rowStore_.data(), rowBytes);
  if (!textStore_.empty()) std::memcpy(bytes + rowBytes, textStore_.data(), textStore_.size());
  mapped_ = memory;
  mappedSize_ = size;
  rows_ = reinterpret_cast<const Row*>(bytes);
  texts_ = std::string_view(bytes + rowBytes, textStore_.size());
  std::string().swap(textStore_);
  std::vector<Row>().swap(rowStore_);
}

void ListingPage::dropSnapshot() {
  if (mapped_) ::munmap(mapped_, mappedSize_);
  mapped_ = nullptr;
  mappedSize_ = 0;
  std::string().swap(textStore_);
  std::vector<Row>().swap(rowStore_);
  texts_ = {};
  rows_ = nullptr;
  rowCount_ = 0;
}

void ListingPage::appendRowAt(std::string& out, std::size_t index) {
  const Row& row = rows_[index];
  const std::string_view texts(texts_);
  const std::string_view name = texts.substr(row.offset, row.nameLength);
  const std::string_view size = texts.substr(row.offset + row.nameLength, row.sizeLength);
  const std::string_view date = texts.substr(row.offset + row.nameLength + row.sizeLength, row.dateLength);
  rowWriter_.append(out, name, row.isDirectory, size, date);
}

void ListingPage::next(std::string& out, std::size_t want) {
  while (stage_ != Stage::done && out.size() < want) {
    switch (stage_) {
      case Stage::whole:
        out += whole_;
        std::string().swap(whole_);
        stage_ = Stage::done;
        break;
      case Stage::before:
        out += before_;
        std::string().swap(before_);
        stage_ = Stage::rows;
        break;
      case Stage::rows:
        if (rowCount_ == 0) {
          out += emptyRows();
          stage_ = Stage::after;
          break;
        }
        while (nextRow_ < rowCount_ && out.size() < want) appendRowAt(out, nextRow_++);
        if (nextRow_ == rowCount_) {
          out.pop_back();  // the last row's line feed
          dropSnapshot();
          stage_ = Stage::after;
        }
        break;
      case Stage::after:
        out += after_;
        std::string().swap(after_);
        stage_ = Stage::done;
        break;
      case Stage::done: break;
    }
  }
}

std::size_t ListingPage::heldBytes() const {
  return whole_.capacity() + before_.capacity() + after_.capacity() + rowWriter_.heldBytes() + textStore_.capacity() +
         rowStore_.capacity() * sizeof(Row) + mappedSize_;
}

}  // namespace veltrune::fileshare
