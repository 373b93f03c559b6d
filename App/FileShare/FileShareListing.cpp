#include "App/FileShare/FileShareListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "App/FileShare/FileSharePages.h"
#include "App/FileShare/FileShareRequest.h"
#include "App/FileShare/FileShareSort.h"

namespace veltrune::fileshare {

ListingBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

ListingBudget::Lease& ListingBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ListingBudget::Lease::shrink(std::size_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  budget_->held_.fetch_sub(bytes_ - bytes);
  bytes_ = bytes;
}

std::shared_ptr<ListingBudget> ListingBudget::make(std::size_t limit) {
  return std::shared_ptr<ListingBudget>(new ListingBudget(limit));
}

std::optional<ListingBudget::Lease> ListingBudget::take(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (bytes > limit_ || held > limit_ - bytes) return std::nullopt;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return Lease(shared_from_this(), bytes);
}

namespace {

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The folder's names (without "." and ".."), each followed by a NUL in `bytes`.
bool readNames(int folder, std::string& bytes, std::vector<std::string_view>& names, int& error) {
  const int listFd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) {
    error = errno;
    return false;
  }
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listFd));
  if (!dir) {
    error = errno;
    ::close(listFd);
    return false;
  }
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) {
        error = errno;
        return false;
      }
      break;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    spans.emplace_back(bytes.size(), name.size());
    bytes.append(name);
    bytes += '\0';
  }
  names.reserve(spans.size());
  for (const auto& [offset, size] : spans) names.emplace_back(bytes.data() + offset, size);
  return true;
}

// A row's link after the folder's: "/" and the name percent-encoded (letters, marks, numbers and
// %XX: nothing in it needs escaping).
void appendRowLink(std::string& out, std::string_view name) {
  out += '/';
  out += percentEncodeName(name);
}

}  // namespace

std::unique_ptr<ListingPage> ListingPage::read(int folder, const Request& request, int& error) {
  std::string nameBytes;
  std::vector<std::string_view> names;
  if (!readNames(folder, nameBytes, names, error)) return nullptr;
  const auto order = listingOrder(names);

  std::unique_ptr<ListingPage> page(new ListingPage());
  std::string_view base = request.path;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  appendLinkPath(page->linkBase_, base);

  // Each row's texts, as the page shows them. An item whose attributes cannot be read is a file
  // of size 0 modified now.
  page->rowStore_.reserve(names.size());
  page->textStore_.reserve(nameBytes.size() + names.size() * 24);
  std::uint64_t rowsLength = 0;
  std::string& texts = page->textStore_;
  std::string& link = page->link_;
  std::string& shown = page->shown_;
  for (const auto index : order) {
    const std::string_view name = names[index];
    struct stat st {};
    bool isDirectory = false;
    std::int64_t size = 0;
    auto modified = request.now;
    if (::fstatat(folder, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      isDirectory = S_ISDIR(st.st_mode);
      size = st.st_size;
      modified = modificationTime(st);
    }
    link.clear();
    shown.clear();
    appendRowLink(link, name);
    appendPageText(shown, name);
    Row row{};
    row.offset = texts.size();
    row.isDirectory = isDirectory;
    row.linkLength = static_cast<std::uint16_t>(link.size());
    row.shownLength = static_cast<std::uint16_t>(shown.size());
    row.nameLength = static_cast<std::uint8_t>(name.size());
    texts.append(name);
    std::size_t mark = texts.size();
    if (!isDirectory) texts += formatSize(size);
    row.sizeLength = static_cast<std::uint8_t>(texts.size() - mark);
    mark = texts.size();
    texts += formatDate(modified);
    row.dateLength = static_cast<std::uint8_t>(texts.size() - mark);
    rowsLength += rowSize(page->linkBase_.size() + row.linkLength, row.shownLength, isDirectory, row.sizeLength,
                          row.dateLength);
    page->rowStore_.push_back(row);
  }
  // The rows sit on lines of their own in the page, so the last one's line feed is not sent.
  rowsLength = page->rowStore_.empty() ? emptyRows().size() : rowsLength - 1;

  ListingFrame frame = listingFrame(request.path, request.host, parentPath(request.path), request.now, request.siteUrl);
  page->before_ = std::move(frame.before);
  page->after_ = std::move(frame.after);
  page->length_ = page->before_.size() + rowsLength + page->after_.size();
  page->texts_ = page->textStore_;
  page->rows_ = page->rowStore_.data();
  page->rowCount_ = page->rowStore_.size();
  if (page->length_ > kWhole) page->moveSnapshotToMapping();
  return page;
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
  link_.clear();
  shown_.clear();
  appendRowLink(link_, name);
  appendPageText(shown_, name);
  appendRow(out, linkBase_, link_, shown_, row.isDirectory, size, date);
}

void ListingPage::next(std::string& out, std::size_t want) {
  while (stage_ != Stage::done && out.size() < want) {
    switch (stage_) {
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
  return before_.capacity() + after_.capacity() + linkBase_.capacity() + textStore_.capacity() +
         rowStore_.capacity() * sizeof(Row) + mappedSize_ + link_.capacity() + shown_.capacity();
}

}  // namespace veltrune::fileshare
