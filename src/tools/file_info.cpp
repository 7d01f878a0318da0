/*
 * Answers questions about files and accounts: owner and mode as text, ids for names, link targets,
 * and whether a path may serve as a destination. The account helpers use the reentrant look-ups
 * with a buffer per call, so they share no state. ownerText falls back to numbers when a name is
 * not found, while lookupID reports an error. The path checks return a policy denial or a plain
 * error and change nothing on disk.
 */
#include "tools/file_info.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "policy/guard.h"
#include "policy/policy.h"

namespace tidewell::tools {
namespace {

// The buffer size getpwuid_r and friends ask for, with a floor for systems that give none.
size_t lookupBufferSize() {
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  long g = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  // sysconf gives -1 where there is no fixed limit. The floor keeps a negative value from turning
  // into a huge size_t: -1 and 1024 give 16384.
  return static_cast<size_t>(std::max({n, g, 16384L}));
}

std::string userName(uid_t uid) {
  std::vector<char> buf(lookupBufferSize());
  struct passwd pw {};
  struct passwd* found = nullptr;
  // An id without an entry is reported as return value 0 with found still null, so both must be
  // tested.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::to_string(uid);
  }
  // pw_name points into buf; the returned string copies it before the buffer is freed.
  return pw.pw_name;
}

std::string groupName(gid_t gid) {
  std::vector<char> buf(lookupBufferSize());
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::to_string(gid);
  }
  return gr.gr_name;
}

// The id of a name in the user or group database; errno-style failure or "no such ...".
tidewell::Result<unsigned> idOfName(const std::string& name, bool group) {
  std::vector<char> buf(lookupBufferSize());
  int rc = 0;
  bool found = false;
  unsigned id = 0;
  if (group) {
    struct group gr {};
    struct group* res = nullptr;
    rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (res != nullptr) {
      found = true;
      id = res->gr_gid;
    }
  } else {
    struct passwd pw {};
    struct passwd* res = nullptr;
    rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (res != nullptr) {
      found = true;
      id = res->pw_uid;
    }
  }
  if (found) return id;
  // These calls return the error number instead of relying on errno. Some systems use ENOENT or
  // ESRCH for a name that is simply absent, so those two fall through to "no such ...".
  if (rc != 0 && rc != ENOENT && rc != ESRCH) return Error::FromErrno(rc, "look-up failed");
  return Error::Msg(group ? "no such group" : "no such user");
}

}  // namespace

std::string ownerText(const struct stat& st) {
  return userName(st.st_uid) + ":" + groupName(st.st_gid);
}

// Puts one letter per set flag, in table order, before the nine permission characters, so the
// length varies. A directory with 0755 gives "drwxr-xr-x", a plain file with 0644 "-rw-r--r--",
// and a setuid file with 04755 "urwxr-xr-x".
std::string modeText(mode_t mode) {
  struct Flag {
    bool set;
    char letter;
  };
  const Flag flags[] = {
      {S_ISDIR(mode), 'd'},         {S_ISLNK(mode), 'L'},  {S_ISBLK(mode) || S_ISCHR(mode), 'D'},
      {S_ISFIFO(mode), 'p'},        {S_ISSOCK(mode), 'S'}, {(mode & S_ISUID) != 0, 'u'},
      {(mode & S_ISGID) != 0, 'g'}, {S_ISCHR(mode), 'c'},  {(mode & S_ISVTX) != 0, 't'},
  };
  std::string out;
  for (const Flag& f : flags) {
    if (f.set) out += f.letter;
  }
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  // Walks from owner read (0400) down to execute for others (0400 >> 8 is 0001), in step with the
  // letters of rwx.
  for (int bit = 0; bit < 9; ++bit) out += (mode & (0400 >> bit)) != 0 ? rwx[bit] : '-';
  return out;
}

// A number is taken as the id without asking the database, so it wins over an account whose name
// consists of digits.
tidewell::Result<unsigned> lookupID(std::string_view name, bool group) {
  unsigned id = 0;
  // The whole text must be digits: "12ab" stops early and "-1" does not parse as unsigned, so both
  // are looked up as names.
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // (unsigned)-1 means "unchanged" to chown(2): it is never taken as an id.
  if (!name.empty() && ec == std::errc() && end == name.data() + name.size() &&
      id != std::numeric_limits<uint32_t>::max()) {
    return id;
  }
  tidewell::Result<unsigned> found = idOfName(std::string(name), group);
  if (found.ok()) return found;
  return found.error().Wrap(
      fmt::format("unknown {} {}", group ? "group" : "user", text::Quote(name)));
}

std::string linkTarget(const std::string& path) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return "";
    // readlink cuts a long target without notice and adds no terminator. Only a result shorter
    // than the buffer is known to be complete; one of exactly 4096 bytes is read again with 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

tidewell::Result<void> checkGuardedInside(const Env& env, const std::string& path,
                                          std::string_view reason) {
  if (env.policy == nullptr || env.policy->mode != policy::Mode::Guarded) return {};
  // Compares the resolved path, so a link inside the project that points elsewhere counts as
  // outside.
  if (env.guard->Inside(policy::RealPath(path, true))) return {};
  return policy::NewDenied(std::string(reason));
}

tidewell::Result<std::string> destinationOf(const std::string& src, const std::string& dst,
                                            bool overwrite) {
  std::string dest = dst;
  struct stat st {};
  // stat follows links, so a link to a directory also receives the source inside it: /a/x.txt with
  // dst /b becomes /b/x.txt.
  if (::stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dest = policy::CleanPath(dst + "/" + std::filesystem::path(src).filename().string());
  }
  // The same test inside a directory: a file of the source's name there is as much the model's
  // data as any other, and overwrite=false promises to keep it.
  if (!overwrite && ::lstat(dest.c_str(), &st) == 0) {
    return Error::Msg(dest + " exists; set overwrite=true to replace it");
  }
  // Tested as spelled and as resolved, and either match refuses. overwrite=true does not lift
  // this.
  if (policy::IsCriticalPath(dest) || policy::IsCriticalPath(policy::RealPath(dest, false))) {
    return policy::NewDenied(dest + " is a critical system path and can never be overwritten");
  }
  return dest;
}

}  // namespace tidewell::tools
