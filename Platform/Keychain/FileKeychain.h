#pragma once
// The keychain where no Secret Service runs: one file per account in a folder of the user's own.
//
// The folder is created with mode 0700 and each file with 0600; a folder or file that others can
// read is narrowed before use, and one owned by someone else is refused. Writes go to a fresh
// file beside the item and are renamed over it, so a reader sees the old or the new value, never
// a part. Neither the folder nor an item is ever followed through a symbolic link.

#include "Platform/Keychain/Keychain.h"

namespace veltrune::keychain {

class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path folder);

  std::optional<std::string> read(std::string_view account) override;
  bool write(std::string_view value, std::string_view account) override;
  std::string_view kind() const override { return "file"; }
  std::string location(std::string_view account) const override { return (folder_ / account).string(); }

  const std::filesystem::path& folder() const { return folder_; }

  // Items larger than this are not read (the login cache is a few hundred bytes).
  static constexpr std::size_t kMaxItemSize = 64 * 1024;

 private:
  // An open descriptor of the folder, checked; -1 on failure. `create`: make it if missing.
  int openFolder(bool create) const;

  std::filesystem::path folder_;
};

}  // namespace veltrune::keychain
