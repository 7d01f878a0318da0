/*
 * Keeps facts in a Markdown file, as lines of "### " entries grouped under "## " sections. Upsert
 * and Forget hold mu_ while they read the whole file, parse it into a Document, change that tree
 * and write the rendered result back. Other text is carried through, though blank lines around
 * blocks are normalised. The document is parsed afresh on each call, so edits made to the file by
 * hand are picked up. The Locked helpers take no lock and rely on the caller holding mu_.
 * LooksSecret stands apart: Upsert does not consult it.
 */
#include "memory/memoria.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "fsutil/project_dir.h"
#include "memory/memory_internal.h"

namespace tidewell::memory {
namespace {

using Lines = std::vector<std::string>;

// The lines are kept as read, so they may include blank lines, prose and code fences besides "- "
// facts.
struct MdEntry {
  std::string title;
  Lines lines;
};

struct MdSection {
  std::string title;
  // What stands between the section's heading and its first entry.
  Lines intro;
  std::vector<MdEntry> entries;
};

struct Document {
  // What stands before the first "## " heading, a "# " title included.
  Lines preamble;
  std::vector<MdSection> sections;
};

const RE2& labelPattern() {
  // The label is 1 to 60 characters without a colon, and something must follow the colon: "Port:
  // 8080" gives "Port", "Port:" gives none.
  static const RE2 re("^([^:]{1,60}):\\s*\\S");
  return re;
}

const RE2& secretPattern() {
  // A keyword must be followed by some text, but the separator is optional: "token=abc" and "token
  // abc" both match, a fact ending in "token" does not.
  static const RE2 re(
      "(?i)(password|passwd|contraseña|clave|secret|token|api[_-]?key|private key|"
      "BEGIN [A-Z ]*PRIVATE KEY|\\bpwd\\b)\\s*[:=]?\\s*\\S");
  return re;
}

// Words that show a fact names where a secret is kept instead of the secret itself.
constexpr std::string_view kReferenceWords[] = {
    "secret-tool", "almacenad", "stored in",  "vault",     "pass show",
    "keyring",     ".pgpass",   "referencia", "reference",
};

// Reduces "## Servers " to "Servers". Line breaks become spaces because a heading must stay on one
// line to be parsed back. The result can be empty, which Upsert refuses and Forget takes as no
// entry given.
std::string cleanTitle(std::string_view title) {
  std::string_view t = text::TrimSpace(title);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  return text::ReplaceAll(text::TrimSpace(t), "\n", " ");
}

// The label of a fact "Label: value", or "" when it has none. A fact that begins with a URL
// ("https://host/x") has no label: its colon starts "://".
std::string factLabel(std::string_view fact) {
  re2::StringPiece captured;
  if (!RE2::PartialMatch(fact, labelPattern(), &captured)) return "";
  std::string_view label(captured.data(), captured.size());
  if (fact.substr(label.size()).starts_with("://")) return "";
  return std::string(text::TrimSpace(label));
}

// A line's text without its "- " fact marker.
std::string_view factText(std::string_view line) {
  std::string_view t = text::TrimSpace(line);
  if (t.starts_with("- ")) t.remove_prefix(2);
  return text::TrimSpace(t);
}

bool isFence(std::string_view line) {
  std::string_view t = text::TrimSpace(line);
  return t.starts_with("```") || t.starts_with("~~~");
}

Document parseDoc(std::string_view content) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  Document doc;
  if (content.empty()) return doc;
  // Within a code fence a line such as "## build" is content, not a heading.
  bool inFence = false;
  for (std::string& line : text::Split(content, '\n')) {
    // A file saved with CRLF line ends is written back with LF ones throughout, not with the
    // untouched lines keeping their carriage returns next to the rewritten ones.
    if (line.ends_with('\r')) line.pop_back();
    if (!inFence && line.starts_with("## ")) {
      doc.sections.push_back({.title = std::string(text::TrimSpace(line.substr(3)))});
      continue;
    }
    // An entry needs a section to belong to; a "### " line before the first section stays in the
    // preamble as text.
    if (!inFence && line.starts_with("### ") && !doc.sections.empty()) {
      doc.sections.back().entries.push_back(
          {.title = std::string(text::TrimSpace(line.substr(4)))});
      continue;
    }
    if (isFence(line)) inFence = !inFence;
    // A line belongs to the innermost heading open so far: the last entry, else the section's
    // intro, else the preamble.
    if (doc.sections.empty()) {
      doc.preamble.push_back(std::move(line));
    } else if (doc.sections.back().entries.empty()) {
      doc.sections.back().intro.push_back(std::move(line));
    } else {
      doc.sections.back().entries.back().lines.push_back(std::move(line));
    }
  }
  return doc;
}

bool isBlank(const std::string& line) { return text::TrimSpace(line).empty(); }

// Writes a block without its leading and trailing blank lines, followed by one empty line when
// anything was written.
void renderBlock(const Lines& lines, std::string& out) {
  size_t begin = 0;
  size_t end = lines.size();
  while (begin < end && isBlank(lines[begin])) ++begin;
  while (end > begin && isBlank(lines[end - 1])) --end;
  // A block of blank lines writes nothing, so an empty entry is rendered as its heading alone.
  if (begin == end) return;
  for (size_t i = begin; i < end; ++i) {
    out += lines[i];
    out += '\n';
  }
  out += '\n';
}

// Parsing this output yields blank lines around each block again, and renderBlock trims them, so
// repeated writes do not pile up empty lines.
std::string render(const Document& doc) {
  std::string out;
  renderBlock(doc.preamble, out);
  for (const MdSection& section : doc.sections) {
    out += fmt::format("## {}\n\n", section.title);
    renderBlock(section.intro, out);
    for (const MdEntry& entry : section.entries) {
      out += fmt::format("### {}\n\n", entry.title);
      renderBlock(entry.lines, out);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  return out;
}

// Ignores case and returns the first match. The pointer goes into the vector and is invalid once
// that vector grows or shrinks.
template <class T>
T* findTitled(std::vector<T>& items, std::string_view title) {
  for (T& item : items) {
    if (EqualFoldUnicode(item.title, title)) return &item;
  }
  return nullptr;
}

// An existing title keeps its spelling: asking for "servers" finds "Servers" and does not rename
// it.
template <class T>
T& findOrAppend(std::vector<T>& items, const std::string& title) {
  if (T* found = findTitled(items, title)) return *found;
  items.push_back({.title = title});
  return items.back();
}

Lines cleanFacts(const std::vector<std::string>& facts) {
  Lines cleaned;
  for (const std::string& fact : facts) {
    std::string_view t = text::TrimSpace(fact);
    if (t.empty()) continue;
    // Each fact must fit on one line; a line break inside it could make its tail parse as a
    // heading.
    cleaned.push_back(text::ReplaceAll(t, "\n", " "));
  }
  return cleaned;
}

// Merges one fact into the entry's lines and records what happened.
void mergeFact(const std::string& fact, Lines& lines, UpsertResult& result) {
  std::string label = factLabel(fact);
  // Only remembered during the loop, because an identical fact further down takes precedence. With
  // "- Port: 8080" and "- Port: 80" present, merging "Port: 80" reports it as existing and leaves
  // both lines alone.
  std::string* sameLabel = nullptr;
  for (std::string& line : lines) {
    std::string_view t = factText(line);
    if (EqualFoldUnicode(t, fact)) {
      result.existing.push_back(fact);
      return;
    }
    if (!label.empty() && EqualFoldUnicode(factLabel(t), label)) sameLabel = &line;
  }
  if (sameLabel != nullptr) {
    *sameLabel = "- " + fact;
    // The new value took the old line's place: "Port: 22" overwrites "- Port: 2222" where it
    // stood.
    result.updated.push_back(fact);
    return;
  }
  lines.push_back("- " + fact);
  result.added.push_back(fact);
}

}  // namespace

Result<std::string> Store::Read() const {
  std::lock_guard<std::mutex> lock(mu_);
  return readLocked();
}

// Members are initialised in declaration order, so path_ must be declared before dir_ and name_,
// whose initialisers move from the parameters it reads.
Store::Store(std::shared_ptr<const fsutil::ProjectDir> dir, std::string name)
    : path_(dir->Path(name)), dir_(std::move(dir)), name_(std::move(name)) {}

Result<std::shared_ptr<const fsutil::ProjectDir>> Store::dir() const {
  if (dir_) return dir_;
  // Without a held directory the parent is opened on each call; a bare file name has an empty
  // parent, hence ".".
  std::filesystem::path parent = path_.parent_path();
  return fsutil::ProjectDir::Open(parent.empty() ? std::filesystem::path(".") : parent);
}

Result<std::string> Store::readLocked() const {
  Result<std::shared_ptr<const fsutil::ProjectDir>> d = dir();
  Result<std::string> content =
      d.ok() ? (*d)->ReadFile(dir_ ? name_ : path_.filename().string()) : d.error();
  if (content.ok()) return content;
  // A missing file reads as empty, which lets the first Upsert create it. Other errors must be
  // passed on, or Upsert would replace a file it could not read with one holding only the new
  // facts.
  if (content.error().Is(ErrorKind::NotFound)) return std::string();
  return content.error().Wrap(fmt::format("failed to read {}", path_.string()));
}

Result<void> Store::writeLocked(const std::string& content) const {
  Result<std::shared_ptr<const fsutil::ProjectDir>> d = dir();
  // Mode 0600 limits the file to its owner.
  Result<bool> written =
      d.ok() ? (*d)->WriteAtomic(dir_ ? name_ : path_.filename().string(), content, 0600)
             : Result<bool>(d.error());
  if (!written.ok()) return written.error().Wrap("failed to write " + path_.string());
  return {};
}

Result<UpsertResult> Store::Upsert(std::string_view section, std::string_view entry,
                                   const std::vector<std::string>& facts, bool replace) {
  std::string sectionTitle = cleanTitle(section);
  std::string entryTitle = cleanTitle(entry);
  if (sectionTitle.empty() || entryTitle.empty()) {
    return Error::Msg("section and entry are required");
  }
  Lines cleaned = cleanFacts(facts);
  if (cleaned.empty()) return Error::Msg("at least one fact is required");

  std::lock_guard<std::mutex> lock(mu_);
  TIDEWELL_ASSIGN_OR_RETURN(std::string content, readLocked());
  Document doc = parseDoc(content);
  // Headings appended here exist only in the local tree until the write, so returning early leaves
  // the file as it was.
  MdEntry& target = findOrAppend(findOrAppend(doc.sections, sectionTitle).entries, entryTitle);
  UpsertResult result;
  // An empty entry that went through a write holds one blank line; it is still empty.
  result.created = std::all_of(target.lines.begin(), target.lines.end(), isBlank);
  // Clearing comes after created is settled, so replacing an entry that had content is not
  // reported as creating it.
  if (replace) target.lines.clear();
  for (const std::string& fact : cleaned) mergeFact(fact, target.lines, result);
  // With replace the write goes ahead regardless, since old lines may have been dropped.
  if (!result.Changed() && !replace) return result;
  TIDEWELL_TRY(writeLocked(render(doc)));
  return result;
}

Result<bool> Store::Forget(std::string_view section, std::string_view entry) {
  std::string sectionTitle = cleanTitle(section);
  std::string entryTitle = cleanTitle(entry);
  std::lock_guard<std::mutex> lock(mu_);
  TIDEWELL_ASSIGN_OR_RETURN(std::string content, readLocked());
  Document doc = parseDoc(content);
  MdSection* found = findTitled(doc.sections, sectionTitle);
  // False means nothing matched, and the file is not rewritten.
  if (found == nullptr) return false;
  // An entry title that cleans to nothing, "##" included, removes the whole section with its
  // entries.
  if (entryTitle.empty()) {
    doc.sections.erase(doc.sections.begin() + (found - doc.sections.data()));
  } else {
    MdEntry* gone = findTitled(found->entries, entryTitle);
    if (gone == nullptr) return false;
    found->entries.erase(found->entries.begin() + (gone - found->entries.data()));
  }
  TIDEWELL_TRY(writeLocked(render(doc)));
  return true;
}

bool LooksSecret(std::string_view fact) {
  // The reference words are lower case, so they are sought in a lowered copy; the pattern ignores
  // case itself. They are tried first and win: "password stored in vault" is not reported.
  std::string lower = text::ToLower(fact);
  for (std::string_view word : kReferenceWords) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return RE2::PartialMatch(fact, secretPattern());
}

}  // namespace tidewell::memory
