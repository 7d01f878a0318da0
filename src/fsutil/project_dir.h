#pragma once

// The program's own files inside one directory (PROJECT_ROOT): opened relative to a descriptor of
// that directory taken once, never through a symbolic link. A link planted in place of one of
// these files, or of a directory on the way to it, is refused with an error that names it, so an
// agent running as root cannot be led to write or read any other file of the machine.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tidewell::fsutil {

// The owner that the files made in a directory are given.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// How an atomic write treats an existing file.
enum class Replace {
  Always,    // the new content replaces any existing file
  IfAbsent,  // the file is created only when it does not exist (Result holds false otherwise)
};

// A directory held open. Names passed to its operations are relative paths of plain components
// ("contexto.mem", ".agent/lock"); every component is opened without following a link. Files
// and directories it creates belong to the directory's owner when the process runs as root in a
// directory that another user owns, so that user's next run can use them. Immutable after Open;
// the operations may be called from any thread.
class ProjectDir {
 public:
  // Opens `root` (which must be a directory; links in `root` itself are followed, it is the
  // operator's choice). Fails with "failed to open <root>: <cause>".
  static Result<std::shared_ptr<const ProjectDir>> Open(const std::filesystem::path& root);

  ProjectDir(const ProjectDir&) = delete;
  ProjectDir& operator=(const ProjectDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // root joined with `rel`.
  std::filesystem::path Path(std::string_view rel) const;
  // Set when files made here are given to another user than the process's (running as root in
  // a directory owned by a user other than root).
  const std::optional<FileOwner>& owner() const { return owner_; }

  // Opens the file `rel` with open(2) flags (O_NOFOLLOW, O_CLOEXEC and O_NOCTTY are added).
  // With O_CREAT a file that is created gets `mode` and the owner above; with `makeDirs` missing
  // directories on the way are made with mode 0700. Only regular files are opened, and an
  // existing one opened for writing only when it has no other hard link (written in place, it
  // would change the files it shares its content with). Fails with "<path> is a symbolic link
  // ...; remove it", "<path> has other hard links ...; remove it", "<path> is not a regular
  // file" or the system's error (ErrorKind::NotFound when the file or a directory is missing).
  Result<UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0600,
                            bool makeDirs = false) const;

  // The whole content of the regular file `rel`. Fails as OpenFile, or with the read error.
  Result<std::string> ReadFile(std::string_view rel) const;

  // Information on `rel` without following a link (a link is an error, as for OpenFile);
  // nullopt when it does not exist.
  Result<std::optional<struct stat>> Stat(std::string_view rel) const;

  // Makes the directory `rel` and its missing parents with mode 0700; existing directories are
  // left as they are. Fails with "failed to create <path>: <cause>".
  Result<void> MakeDirs(std::string_view rel) const;

  // Replaces (or creates) the file `rel` atomically: a temporary file "." + base name +
  // ".tidewell-tmp-" + a number beside it, written, given `mode` (0: keep the existing
  // permissions, 0644 for a new file) and the owner above (else the old file's), flushed, then
  // renamed into place in the directory's descriptor, which is flushed too. Returns false only
  // for Replace::IfAbsent when the file existed. On failure the target is unchanged and no
  // temporary file remains; the messages are those of WriteAtomic.
  Result<bool> WriteAtomic(std::string_view rel, std::string_view data, mode_t mode,
                           Replace replace = Replace::Always) const;

  // The relative name of `path` inside root ("" for root itself), by its text alone (the path is
  // made lexically normal first); nullopt for a path outside root.
  std::optional<std::string> Relative(const std::filesystem::path& path) const;

  // Removes the file `rel` (not a directory; a link is removed itself, never its target). A
  // missing file is no error.
  Result<void> Remove(std::string_view rel) const;

  // Renames `from` to `to`, both relative, neither through a link.
  Result<void> Rename(std::string_view from, std::string_view to) const;

  // Removes the temporary files of WriteAtomic left in the directory `dirRel` ("" for the root)
  // by a run that ended between writing and renaming: regular files named "." + a name that
  // `ownName` accepts + ".tidewell-tmp-" + digits. Returns the paths removed. A missing
  // directory removes nothing.
  Result<std::vector<std::filesystem::path>> RemoveTempFiles(
      std::string_view dirRel, bool (*ownName)(std::string_view)) const;

 private:
  ProjectDir(std::filesystem::path root, UniqueFd fd, std::optional<FileOwner> owner)
      : root_(std::move(root)), fd_(std::move(fd)), owner_(owner) {}

  // The directory holding the last component of `rel`, opened without following links, and
  // that component.
  struct Parent {
    UniqueFd fd;
    std::string name;
  };
  Result<Parent> openParent(std::string_view rel, bool makeDirs) const;
  Result<UniqueFd> openDir(std::string_view rel, bool makeDirs) const;
  void giveAway(int fd) const;

  std::filesystem::path root_;
  UniqueFd fd_;
  std::optional<FileOwner> owner_;
};

}  // namespace tidewell::fsutil
