#include "project/project.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/text.h"
#include "project/project_internal.h"

namespace tidewell::project {

namespace fs = std::filesystem;
using internal::fromCode;
using internal::pathError;

namespace {

constexpr std::string_view kAgentName = "agent.md";
constexpr std::string_view kMemoryHeader =
    "# memoria.md\n\nConocimiento persistente descubierto por tidewell.\n";

// The work directories, parents first.
constexpr std::string_view kWorkDirs[] = {".agent", ".agent/tmp", ".agent/downloads",
                                          ".agent/patches", ".agent/logs"};

// `p` with "." and ".." resolved lexically and without a trailing separator.
fs::path clean(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// True for a name that is its own last path element.
bool isBareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The part of `name` from its last "."; empty when it has none.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Reads the file that the instruction-file test admitted. It is opened without following a link
// and must still be the same inode, so a name swapped for a link, pipe or device between the test
// and the read is refused instead of followed or blocked on; a file that grew past the limit in
// the meantime is refused as well.
Result<std::string> readAdmitted(const fs::path& resolved, const struct stat& admitted) {
  UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return Error::FromErrno(errno, "");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "");
  if (st.st_dev != admitted.st_dev || st.st_ino != admitted.st_ino) {
    return Error::Msg("file was replaced while being read");
  }
  std::string out;
  char buf[65536];
  while (out.size() <= MaxInstructionSize) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "");
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return Error::Msg(fmt::format("file grew beyond {} bytes", MaxInstructionSize));
}

// An editor's UTF-8 byte-order mark at the start says nothing about the text: the file reads as
// if it had none (else the policy block or a task's first line would begin with it).
std::string withoutBOM(std::string text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) text.erase(0, bom.size());
  return text;
}

}  // namespace

Result<Project> Open(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return fromCode(ec).Wrap("failed to resolve project root " + dir.string());
  abs = clean(abs);
  fs::path real = fs::canonical(abs, ec);
  if (ec) return fromCode(ec).Wrap("failed to resolve project root " + abs.string());
  Result<std::shared_ptr<const fsutil::ProjectDir>> held = fsutil::ProjectDir::Open(abs);
  if (!held.ok()) return held.error().Wrap("failed to resolve project root " + abs.string());
  Project p;
  p.root_ = std::move(abs);
  p.realRoot_ = std::move(real);
  p.dir_ = std::move(held).value();
  return p;
}

fs::path Project::Path(std::string_view name) const {
  // Joined as text, so an absolute name stays below the root instead of replacing it.
  return clean(root_.string() + "/" + std::string(name));
}

Result<std::vector<std::string>> Project::list() const {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fromCode(ec).Wrap("failed to list " + root_.string());
  std::sort(names.begin(), names.end());
  return names;
}

Result<Project::Candidate> Project::isInstructionFile(std::string_view name) const {
  if (!isBareName(name)) return Candidate{};
  fs::path joined = Path(name);
  std::error_code ec;
  fs::path resolved = fs::canonical(joined, ec);
  if (ec == std::errc::no_such_file_or_directory) return Candidate{};
  if (ec) return fromCode(ec).Wrap("failed to resolve " + joined.string());
  // A link to another file directly inside the root is fine; one leading anywhere else is not.
  if (resolved.parent_path() != realRoot_) return Candidate{};
  Candidate c;
  if (::stat(resolved.c_str(), &c.st) != 0) return pathError("failed to stat", resolved, errno);
  c.ok = S_ISREG(c.st.st_mode);
  c.resolved = std::move(resolved);
  return c;
}

Result<AgentFile> Project::FindAgentFile() const {
  TIDEWELL_ASSIGN_OR_RETURN(Candidate exact, isInstructionFile(kAgentName));
  if (exact.ok) return AgentFile{std::string(kAgentName), false};
  TIDEWELL_ASSIGN_OR_RETURN(std::vector<std::string> names, list());
  std::vector<std::string> variants;
  for (std::string& name : names) {
    if (text::EqualFold(name, kAgentName)) variants.push_back(std::move(name));
  }
  if (variants.size() >= 2) {
    return Error::Msg(
        fmt::format("ambiguous agent file: found {}; keep only one", fmt::join(variants, ", ")));
  }
  if (variants.size() == 1) {
    TIDEWELL_ASSIGN_OR_RETURN(Candidate c, isInstructionFile(variants[0]));
    if (c.ok) return AgentFile{variants[0], variants[0] != kAgentName};
  }
  return Error::FromSentinel(kAgentNotFound);
}

Result<std::string> Project::ReadInstructionFile(std::string_view name) const {
  TIDEWELL_ASSIGN_OR_RETURN(Candidate c, isInstructionFile(name));
  if (!c.ok) {
    return Error::Msg(
        fmt::format("{} is not a regular file directly inside {}", name, root_.string()));
  }
  fs::path full = Path(name);
  auto size = static_cast<std::uintmax_t>(c.st.st_size);
  if (size > MaxInstructionSize) {
    return Error::Msg(fmt::format("{} is {} bytes; instruction files are limited to {} bytes",
                                  full.string(), size, MaxInstructionSize));
  }
  Result<std::string> content = readAdmitted(c.resolved, c.st);
  if (!content.ok()) return content.error().Wrap("failed to read " + full.string());
  return withoutBOM(std::move(content).value());
}

Result<Discovery> Project::DiscoverTasks(std::string_view agentName,
                                         const std::vector<std::string>& order) const {
  TIDEWELL_ASSIGN_OR_RETURN(std::vector<std::string> names, list());
  const std::set<std::string> excluded = {std::string(kAgentName), text::ToLower(agentName),
                                          "memoria.md", "readme.md"};
  Discovery d;
  std::map<std::string, Task> recorded;  // byte order of the names
  for (const std::string& name : names) {
    if (!text::EqualFold(extension(name), ".md") || excluded.count(text::ToLower(name)) > 0) {
      continue;
    }
    Result<Candidate> c = isInstructionFile(name);
    if (!c.ok() || !c->ok) {
      d.skipped.push_back(name);
      continue;
    }
    if (static_cast<std::uintmax_t>(c->st.st_size) > MaxInstructionSize) {
      d.skipped.push_back(name + " (larger than 1 MiB)");
      continue;
    }
    fs::path full = Path(name);
    Result<std::string> content = readAdmitted(c->resolved, c->st);
    if (!content.ok()) return content.error().Wrap("failed to read task " + full.string());
    recorded.emplace(name, Task{name, std::move(full), withoutBOM(std::move(content).value())});
  }
  std::set<std::string> placed;
  for (const std::string& entry : order) {
    auto it = recorded.find(entry);
    if (it == recorded.end()) {
      d.missing.push_back(entry);
      continue;
    }
    if (placed.insert(entry).second) d.tasks.push_back(it->second);
  }
  for (auto& [name, task] : recorded) {
    if (placed.count(name) == 0) d.tasks.push_back(std::move(task));
  }
  return d;
}

Result<MemoryFile> Project::EnsureMemoryFile() const {
  fs::path path = Path("memoria.md");
  Result<std::optional<struct stat>> st = dir_->Stat("memoria.md");
  if (!st.ok()) return st.error().Wrap("failed to stat " + path.string());
  if (*st) return MemoryFile{false, ((*st)->st_mode & 077) != 0};
  // One atomic write of the whole header: a run killed while creating the file leaves either
  // no file or the whole header, never an empty file taken for the operator's.
  Result<bool> created =
      dir_->WriteAtomic("memoria.md", kMemoryHeader, 0600, fsutil::Replace::IfAbsent);
  if (!created.ok()) return created.error().Wrap("failed to create " + path.string());
  if (!*created) return EnsureMemoryFile();  // another process made it in the meantime
  return MemoryFile{true, false};
}

Result<void> Project::EnsureWorkDirs() const {
  for (std::string_view dir : kWorkDirs) TIDEWELL_TRY(dir_->MakeDirs(dir));
  return {};
}

}  // namespace tidewell::project
