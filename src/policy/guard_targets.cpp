// Where the writes of a few programs really land, beyond the words they are given: a copy, move
// or link into a directory writes the source's name inside it, an archive or a patch writes the
// names it holds, and git writes into the repository it finds above the working directory.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/text.h"
#include "policy/classify_internal.h"
#include "policy/guard_internal.h"

namespace tidewell::policy {
namespace {

bool isOption(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// The value of a long option given as --name=value or a prefix of it of at least minLen
// characters; nullopt when a is not that option with a value.
std::optional<std::string_view> longValue(std::string_view a, std::string_view name,
                                          size_t minLen) {
  size_t eq = a.find('=');
  if (eq == a.npos) return std::nullopt;
  std::string_view given = a.substr(0, eq);
  if (given.size() < minLen || !text::HasPrefix(name, given)) return std::nullopt;
  return a.substr(eq + 1);
}

bool isLongOption(std::string_view a, std::string_view name, size_t minLen) {
  std::string_view given = a.substr(0, a.find('='));
  return given.size() >= minLen && text::HasPrefix(name, given);
}

}  // namespace

std::optional<CopyTargets> copyTargets(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::string_view prog = argv[0];
  if (prog != "cp" && prog != "mv" && prog != "install" && prog != "ln" && prog != "rsync") {
    return std::nullopt;
  }
  CopyTargets t;
  t.contents = prog == "rsync";
  bool optionsEnded = false;
  bool symbolic = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || !isOption(a)) {
      t.operands.push_back(a);
      continue;
    }
    if (std::optional<std::string_view> v = longValue(a, "--target-directory", 3)) {
      t.directory = *v;
    } else if (isLongOption(a, "--target-directory", 3) && i + 1 < argv.size()) {
      t.directory = argv[++i];
    } else if (isLongOption(a, "--no-target-directory", 4)) {
      t.noTargetDirectory = prog != "rsync";
    } else if (!text::HasPrefix(a, "--") && prog != "rsync") {
      // A group of short options (-rt DIR, -vtDIR, -bS.bak): the letters that take a value
      // take the rest of the group, or the next argument.
      std::string_view valued = prog == "install" ? "gmoSt" : "St";
      for (size_t k = 1; k < a.size(); ++k) {
        char letter = a[k];
        if (letter == 'T') t.noTargetDirectory = true;
        if (letter == 's' && prog == "ln") symbolic = true;
        if (valued.find(letter) == valued.npos) continue;
        std::string_view value = a.substr(k + 1);
        if (value.empty() && i + 1 < argv.size()) value = argv[++i];
        if (letter == 't') t.directory = value;
        break;
      }
    } else if (isLongOption(a, "--symbolic", 4)) {
      symbolic = true;
    }
  }
  t.hardLink = prog == "ln" && !symbolic;
  if (!t.directory && t.operands.size() >= 2) {
    t.last = t.operands.back();
    t.operands.pop_back();
  }
  return t;
}

std::optional<std::vector<std::string_view>> extractionDirs(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::string_view prog = argv[0];
  std::vector<std::string_view> dirs;
  bool extracts = false;
  if (prog == "tar") {
    for (size_t i = 1; i < argv.size(); ++i) {
      std::string_view a = argv[i];
      if (a == "--") break;
      bool cluster = !text::HasPrefix(a, "--") && (i == 1 || isOption(a));
      if (cluster && a.find('x') != a.npos) extracts = true;
      if (isLongOption(a, "--extract", 4) || isLongOption(a, "--get", 3)) extracts = true;
      if (std::optional<std::string_view> v = longValue(a, "--directory", 3)) dirs.push_back(*v);
      if (a == "-C" && i + 1 < argv.size()) dirs.push_back(argv[++i]);
    }
  } else if (prog == "unzip") {
    extracts = true;
    for (size_t i = 1; i < argv.size(); ++i) {
      std::string_view a = argv[i];
      if (a == "-l" || a == "-t" || a == "-v" || a == "-Z" || a == "-p" || a == "-c") {
        return std::nullopt;  // lists, tests or prints
      }
      if (a == "-d" && i + 1 < argv.size()) dirs.push_back(argv[++i]);
    }
  } else if (prog == "patch") {
    // Without a file operand the patch names the files it writes.
    extracts = true;
    size_t operands = 0;
    for (size_t i = 1; i < argv.size(); ++i) {
      std::string_view a = argv[i];
      if (a == "--dry-run" || a == "-C" || a == "--check") return std::nullopt;
      if (std::optional<std::string_view> v = longValue(a, "--directory", 4)) dirs.push_back(*v);
      if (a == "-d" && i + 1 < argv.size()) {
        dirs.push_back(argv[++i]);
      } else if ((a == "-p" || a == "-i" || a == "-o" || a == "-r" || a == "-B" || a == "-z" ||
                  a == "-D" || a == "-F" || a == "-V" || a == "-Y") &&
                 i + 1 < argv.size()) {
        ++i;
      } else if (!isOption(a)) {
        ++operands;
      }
    }
    if (operands > 0) return std::nullopt;  // the file given is checked as a written argument
  } else if (prog == "cpio") {
    for (size_t i = 1; i < argv.size(); ++i) {
      std::string_view a = argv[i];
      if ((!text::HasPrefix(a, "--") && isOption(a) && a.find('i') != a.npos) ||
          isLongOption(a, "--extract", 4)) {
        extracts = true;
      }
      if (std::optional<std::string_view> v = longValue(a, "--directory", 3)) dirs.push_back(*v);
      if (a == "-D" && i + 1 < argv.size()) dirs.push_back(argv[++i]);
    }
  }
  if (!extracts) return std::nullopt;
  if (dirs.empty()) dirs.emplace_back(".");
  return dirs;
}

std::optional<std::string> gitRepositoryProblem(std::string_view realCwd,
                                                std::string_view realRoot) {
  std::string dir(realCwd);
  while (true) {
    std::string dotGit = (dir == "/" ? std::string() : dir) + "/.git";
    struct stat st {};
    if (lstat(dotGit.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ".git in " + dir + " is not a directory";
      if (!isWithin(dir, realRoot)) return "the repository at " + dir + " is outside PROJECT_ROOT";
      std::ifstream config(dotGit + "/config");
      std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
      for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (text.find("worktree") != std::string::npos) {
        return "the repository at " + dir + " sets its work tree elsewhere";
      }
      return std::nullopt;
    }
    if (dir == "/") return "no repository inside PROJECT_ROOT holds " + std::string(realCwd);
    dir = std::string(dirOf(dir));
  }
}

namespace {

// The configuration keys of a repository that name no program for git to run, no file or
// repository elsewhere to read, and no hook: identity, remotes and branches, and how output
// looks. A subsection is written "*" (remote.*.url).
constexpr std::string_view kGitRepositoryKeys =
    "core.repositoryformatversion core.filemode core.bare core.logallrefupdates core.ignorecase "
    "core.precomposeunicode core.symlinks core.autocrlf core.eol core.safecrlf core.quotepath "
    "core.compression core.abbrev core.sharedrepository core.checkstat core.trustctime "
    "user.name user.email init.defaultbranch remote.*.url remote.*.pushurl remote.*.fetch "
    "remote.*.push remote.*.tagopt remote.*.prune remote.*.mirror branch.*.remote "
    "branch.*.merge branch.*.rebase branch.*.pushremote branch.*.description pull.rebase "
    "pull.ff push.default push.autosetupremote fetch.prune merge.ff merge.conflictstyle "
    "log.date log.decorate log.abbrevcommit status.showuntrackedfiles status.short "
    "status.branch diff.renames diff.algorithm diff.context diff.noprefix diff.mnemonicprefix "
    "diff.renamelimit color.ui color.diff color.status color.branch extensions.objectformat "
    "submodule.*.url submodule.*.active";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first key of the configuration text that is not known to be harmless (or the line that
// cannot be read as one); nullopt when every key is.
std::optional<std::string> unsafeGitKey(std::string_view text) {
  std::string section;  // "remote.*" or "core"
  bool continued = false;
  while (!text.empty()) {
    size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    bool continues = !line.empty() && line.back() == '\\';
    if (continued) {
      continued = continues;
      continue;  // the rest of a value
    }
    continued = continues;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == line.npos) return std::string(line);
      std::string_view header = trimmed(line.substr(1, close - 1));
      size_t space = header.find_first_of(" \t\"");
      std::string_view name = header.substr(0, space);
      // [section "sub"], and the old form [section.sub].
      bool sub = space != header.npos || name.find('.') != name.npos;
      section = lower(name.substr(0, name.find('.'))) + (sub ? ".*" : "");
      if (trimmed(line.substr(close + 1)).empty() || line[close + 1] == '#' ||
          line[close + 1] == ';') {
        continue;
      }
      line = trimmed(line.substr(close + 1));  // a key on the header's line
    }
    std::string_view key = trimmed(line.substr(0, line.find('=')));
    std::string full = section + "." + lower(key);
    bool advice = text::HasPrefix(full, "advice.") && full.find('*') == full.npos;
    if (section.empty() || (!advice && !inList(kGitRepositoryKeys, full))) return full;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gitRepositoryRuns(std::string_view realCwd, std::string_view realRoot) {
  std::string dir(realCwd);
  while (true) {
    std::string dotGit = (dir == "/" ? std::string() : dir) + "/.git";
    struct stat st {};
    if (lstat(dotGit.c_str(), &st) == 0) {
      if (!isWithin(dir, realRoot)) return std::nullopt;  // not a repository the agent wrote
      if (!S_ISDIR(st.st_mode)) return ".git in " + dir + " is not a directory";
      // Another configuration, another repository's objects, or submodules (whose own
      // configuration git status and diff read as they go into them).
      for (std::string_view f :
           {"/config.worktree", "/commondir", "/objects/info/alternates", "/modules"}) {
        if (lstat((dotGit + std::string(f)).c_str(), &st) == 0) {
          return dotGit + std::string(f) + " leads to another repository or configuration";
        }
      }
      if (std::optional<std::vector<std::string>> hooks = directoryNames(dotGit + "/hooks")) {
        for (const std::string& h : *hooks) {
          if (!text::HasSuffix(h, ".sample")) return "the hook " + dotGit + "/hooks/" + h;
        }
      }
      std::ifstream config(dotGit + "/config");
      std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
      if (std::optional<std::string> key = unsafeGitKey(text)) {
        return dotGit + "/config sets " + *key;
      }
      return std::nullopt;
    }
    if (dir == "/" || !isWithin(dir, realRoot)) return std::nullopt;
    dir = std::string(dirOf(dir));
  }
}

std::optional<std::vector<std::string>> directoryNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsCriticalPath(std::string_view path) { return isCriticalPath(path); }

}  // namespace tidewell::policy
