#pragma once

// memoria.md: the agent's durable knowledge, a Markdown file of sections ("## ") holding entries
// ("### ") whose lines are facts ("- " followed by the fact). The operator may edit it by hand;
// the agent changes it only through a Store, which rewrites the whole file in a normalised form.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tidewell::fsutil {
class ProjectDir;
}

namespace tidewell::memory {

// What one Upsert did to its entry.
struct UpsertResult {
  bool created = false;                 // the entry had no lines (or only blank ones) before
  std::vector<std::string> added{};     // facts appended at the end of the entry
  std::vector<std::string> updated{};   // facts that replaced a line with the same label
  std::vector<std::string> existing{};  // facts that were already present

  // True when the entry was created or a fact was added or updated.
  bool Changed() const { return created || !added.empty() || !updated.empty(); }
};

// The knowledge file. One lock serialises every operation, so a read-modify-write cycle of one
// caller never interleaves with another's inside the program. Edits by other processes between
// two operations are picked up by the next read. Thread-safe; not movable.
class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  // The file `name` of a directory held open: read and replaced without following a link in
  // its place (refused with an error that names it).
  Store(std::shared_ptr<const fsutil::ProjectDir> dir, std::string name);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The path of the knowledge file.
  const std::filesystem::path& Path() const { return path_; }

  // The whole content of the file; a missing file gives "". Fails with
  // "failed to read <path>: <cause>". Blocks on the store's lock and the disk.
  Result<std::string> Read() const;

  // Merges facts into the entry `entry` of the section `section` (both found ignoring letter
  // case, created at the end when missing). A fact equal to a stored one ignoring case is
  // reported as existing; a fact "Label: value" replaces the stored line with the same label;
  // any other fact is appended. With `replace` the entry's lines are removed first. The file is
  // rewritten only when something changed or `replace` is set. Fails with "section and entry
  // are required", "at least one fact is required", "failed to read <path>: <cause>" or
  // "failed to write <path>: <cause>". Blocks on the store's lock and the disk.
  Result<UpsertResult> Upsert(std::string_view section, std::string_view entry,
                              const std::vector<std::string>& facts, bool replace);

  // Removes the first entry `entry` of the section `section`, or the whole section when `entry`
  // is empty. Returns whether something was removed; the file is untouched when nothing
  // matched. Fails with "failed to read <path>: <cause>" or "failed to write <path>: <cause>".
  // Blocks on the store's lock and the disk.
  Result<bool> Forget(std::string_view section, std::string_view entry);

 private:
  Result<std::string> readLocked() const;
  Result<void> writeLocked(const std::string& content) const;

  // The directory and name the file is reached through: the held one, or the path's parent
  // opened for this one operation.
  Result<std::shared_ptr<const fsutil::ProjectDir>> dir() const;

  mutable std::mutex mu_;
  const std::filesystem::path path_;
  const std::shared_ptr<const fsutil::ProjectDir> dir_;
  const std::string name_;
};

// True when the fact looks like a credential (a password, token, key or private-key block
// followed by a value) rather than a reference to where one is stored. Pure; never blocks.
bool LooksSecret(std::string_view fact);

}  // namespace tidewell::memory
