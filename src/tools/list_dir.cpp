/*
 * Lists one directory as text, one line per entry, sorted by name. Run decodes the arguments,
 * resolves the path and asks the guard for read access before it opens the directory. entriesOf
 * then collects the names through that descriptor, and Run stats each name relative to the same
 * descriptor. A failed stat costs only its own line, while a failed open or read, or a context
 * that is done, fails the whole call.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "policy/guard.h"
#include "tools/file_info.h"
#include "tools/file_mgmt.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

constexpr size_t listMaxEntries = 1000;

struct ListDirArgs {
  std::string path;
  bool all = false;

  ArgFields fields() { return {{"path", &path}, {"all", &all}}; }
};

using DirCloser = int (*)(DIR*);

// The names in the directory (without "." and ".."), in ascending byte order.
tidewell::Result<std::vector<std::string>> entriesOf(int fd, const std::string& path) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller's fd stays open for its later fstatat calls.
  int listFd = ::dup(fd);
  if (listFd < 0) return Error::FromErrno(errno, "failed to read directory " + path);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd), &::closedir);
  if (!dir) {
    // After a failed fdopendir listFd still belongs to this function; errno is saved first because
    // close may change it.
    int e = errno;
    ::close(listFd);
    return Error::FromErrno(e, "failed to read directory " + path);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return Error::FromErrno(errno, "failed to read directory " + path);
  std::sort(names.begin(), names.end());
  return names;
}

// "YYYY-MM-DD HH:MM" in local time.
std::string minuteText(time_t t) {
  struct tm local {};
  ::localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min);
}

class ListDirTool : public Tool {
 public:
  std::string Description() const override {
    return "List a directory: type, permissions, owner, size, modification time, name.";
  }
  std::string Name() const override { return "list_dir"; }
  json Schema() const override {
    return obj({
        {"path", str("directory (default PROJECT_ROOT)")},
        {"all", boolean("include hidden entries")},
    });
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    ListDirArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("list_dir", d.error());
    if (env.guard == nullptr) return fail("list_dir", Error::Msg("no policy guard"));
    const std::string path = env.guard->Resolve(a.path, "");
    const std::string summary = "list " + path;
    if (tidewell::Result<void> ok = env.guard->CheckPath(policy::OpRead, path); !ok.ok()) {
      return fail(summary, ok.error());
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fail(summary, Error::FromErrno(errno, "failed to open " + path));
    tidewell::Result<std::vector<std::string>> names = entriesOf(fd.get(), path);
    if (!names.ok()) return fail(summary, names.error());

    std::string out = fmt::format("directory: {}\n", path);
    size_t listed = 0;
    // Names of the same few owners repeat on every line; each is looked up once.
    std::map<std::pair<uid_t, gid_t>, std::string> owners;
    for (const std::string& name : *names) {
      if (ctx.Done()) return fail(summary, ctx.Err().error());
      if (!a.all && name.front() == '.') continue;
      // Tested before the entry is counted: with exactly 1000 entries to show the loop ends
      // without the note, and a 1001st brings it.
      if (listed == listMaxEntries) {
        out += fmt::format("[... more entries omitted; {} total ...]\n", names->size());
        break;
      }
      // Counted before the stat, so an entry that cannot be examined still uses up the limit and
      // appears in the summary's number.
      ++listed;
      struct stat st {};
      // Links are not followed: a link is described by its own type and size, and a dangling one
      // still gets a normal line.
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out += fmt::format("?          {} ({})\n", name,
                           Error::FromErrno(errno, "lstat " + path + "/" + name).Message());
        continue;
      }
      auto [it, added] = owners.try_emplace({st.st_uid, st.st_gid});
      if (added) it->second = ownerText(st);
      out += fmt::format("{} {} {:10d} {} {}", modeText(st.st_mode), it->second, st.st_size,
                         minuteText(st.st_mtim.tv_sec), name);
      if (S_ISLNK(st.st_mode)) {
        std::string target = linkTarget(path + "/" + name);
        if (!target.empty()) out += " -> " + target;
      }
      out += "\n";
    }
    ToolResult r;
    r.ok = true;
    r.summary = fmt::format("list {} ({} entries)", path, listed);
    r.output = std::move(out);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newListDirTool() { return std::make_unique<ListDirTool>(); }

}  // namespace tidewell::tools
