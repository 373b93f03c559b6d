#pragma once
// What a request path names inside the shared folder, found without a window in which another
// process can swap a folder for a link between our check and our open: every step opens
// relative to a descriptor that already lies inside, and a symbolic link is followed only after
// its target was found to lie inside too. The caller then works on the descriptors it got (fstat,
// open, fdopendir), never on a path string again.
//
// The kernel does the whole walk with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS) where it
// has it. Where it has not, or where it refuses (an absolute link, a ".." that would climb out,
// a missing part, a last component that is a link), the walk is done here a component at a time
// with O_NOFOLLOW, reading each link and deciding for itself, so every outside link gets the
// same refusal whether or not its target exists.
//
// Thread-safe; reads the file system only.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "App/FileShare/FileShareFd.h"

namespace veltrune::fileshare {

enum class Where { inside, outside, missing };

struct Located {
  Where where = Where::missing;
  UniqueFd item;        // O_PATH descriptor of the item, links followed (when inside)
  struct stat st {};    // of `item`
  std::string name;     // the item's own name after links ("" for the shared folder itself)
  // How to open the item itself: `reopen` relative to `parent`, resolved beneath it again by the
  // kernel (`beneath`), or one plain component that is no link.
  UniqueFd parent;
  std::string reopen;
  bool beneath = false;
};

enum class Resolution { kernelFirst, walkOnly };

// `root`: the shared folder (absolute; links in it are followed, as it is the user's choice).
// `relative`: from pathBelowRoot(): no leading "/", no "." or ".." components.
Located locate(const std::string& root, std::string_view relative, Resolution resolution = Resolution::kernelFirst);

// The located regular file opened for reading with O_RDONLY | O_CLOEXEC | `flags` (never
// following a last link), or nothing when that fails or what opened is not the item that was
// located (another file put in its place).
UniqueFd openLocatedFile(const Located& located, int flags);

// The located folder opened for reading (O_RDONLY | O_DIRECTORY), or nothing.
UniqueFd openLocatedFolder(const Located& located);

}  // namespace veltrune::fileshare
