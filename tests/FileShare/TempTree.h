/*
 * The constructor makes a uniquely named folder under the system's temporary directory, write()
 * fills it and the destructor deletes it. Copying is off, so two objects can never own and remove
 * the same folder.
 */
#pragma once
// A temporary folder for one test, removed with everything in it afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace veltrune::fileshare {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fileshare-XXXXXX").string();
    // mkdtemp() overwrites the X's in place, so the string must be writable and holds the real
    // path only after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempTree() {
    std::error_code ignored;
    // Folders made unreadable by a test must be opened again before they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      // Links are passed over because permissions() would follow them and change a folder that may
      // lie outside the tree. The mode is changed before the increment, which is when the iterator
      // opens the folder to descend.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Missing parent folders are made first, and an existing file is replaced. The path must be
  // relative: joining an absolute one would discard path_.
  void write(const std::string& relative, const std::string& bytes) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace veltrune::fileshare
