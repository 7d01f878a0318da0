// The rules that read a command's options through the option tables: the generic check that
// keeps a read-only command read-only only with known options, and the programs whose options
// carry their own language (sed scripts, ssh options, socat addresses, tar modes, git verbs).

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "base/text.h"
#include "policy/classify_internal.h"
#include "policy/option_table.h"

namespace tidewell::policy {
namespace {

using enum Risk;

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool inListFold(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    size_t end = std::min(list.find(' '), list.size());
    if (end > 0 && equalsFold(list.substr(0, end), word)) return true;
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

ProgramRisks risks(std::vector<Risk> r) { return ProgramRisks{std::move(r), false, {}, nullptr}; }

void add(std::vector<Risk>& to, Risk r) {
  if (std::find(to.begin(), to.end(), r) == to.end()) to.push_back(r);
}

// ---- sed scripts ----

// Reads a sed script the way GNU sed does, far enough to find every command. Refuses (false) the
// commands that run a program (e, s///e), write a file (w, W, s///w) or read one the Guard never
// sees (r, R), and anything it does not recognise.
class SedScript {
 public:
  explicit SedScript(std::string_view s) : s_(s) {}

  bool safe() {
    while (true) {
      skipSeparators();
      if (i_ >= s_.size()) return true;
      if (s_[i_] == '#') {
        skipLine();
        continue;
      }
      if (!address()) return false;
      skipBlanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        skipBlanks();
        if (!address()) return false;
      }
      skipBlanks();
      while (i_ < s_.size() && s_[i_] == '!') {
        ++i_;
        skipBlanks();
      }
      if (i_ >= s_.size()) return false;
      if (!command(s_[i_++])) return false;
    }
  }

 private:
  void skipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skipSeparators() {
    while (i_ < s_.size() && (std::isspace(static_cast<unsigned char>(s_[i_])) || s_[i_] == ';')) {
      ++i_;
    }
  }
  void skipLine() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  void skipDigits() {
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // A label or file name: to the end of the line or a ";".
  void skipLabel() {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != ';') ++i_;
  }

  // Text up to an unescaped delim; false at the end of the script or a newline in it.
  bool delimited(char delim) {
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        ++i_;
        continue;
      }
      if (c == delim) return true;
    }
    return false;
  }

  // An optional address: a line number (with ~step or +count), $, /regex/ or \cregexc.
  bool address() {
    if (i_ >= s_.size()) return true;
    char c = s_[i_];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '~') {
      ++i_;
      skipDigits();
      if (i_ < s_.size() && s_[i_] == '~') {
        ++i_;
        skipDigits();
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') {
      ++i_;
      char delim = '/';
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        delim = s_[i_++];
      }
      if (!delimited(delim)) return false;
      while (i_ < s_.size() && (s_[i_] == 'I' || s_[i_] == 'M')) ++i_;
    }
    return true;
  }

  bool command(char cmd) {
    switch (cmd) {
      case '{':
      case '}':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        return true;
      case 'l':
      case 'q':
      case 'Q':
      case 'L':
        skipBlanks();
        skipDigits();
        return true;
      case ':':
      case 'b':
      case 't':
      case 'T':
        skipLabel();
        return true;
      case 'a':
      case 'i':
      case 'c':
        // Text to the end of the line; a backslash before the newline continues it.
        while (i_ < s_.size() && s_[i_] != '\n') {
          if (s_[i_] == '\\') ++i_;
          ++i_;
        }
        return true;
      case 'y':
        if (i_ >= s_.size() || s_[i_] == '\\' || s_[i_] == '\n') return false;
        {
          char delim = s_[i_++];
          return delimited(delim) && delimited(delim);
        }
      case 's':
        return substitution();
      default:
        return false;  // e, w, W, r, R, v and anything unknown
    }
  }

  bool substitution() {
    if (i_ >= s_.size() || s_[i_] == '\\' || s_[i_] == '\n') return false;
    char delim = s_[i_++];
    if (!delimited(delim) || !delimited(delim)) return false;
    while (i_ < s_.size()) {
      char f = s_[i_];
      if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
          std::isdigit(static_cast<unsigned char>(f))) {
        ++i_;
        continue;
      }
      return f == ';' || f == '\n' || f == '}' || f == ' ' || f == '\t' || f == '#';
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

const OptionRow kSedRow{"sed", "nrsuzEbi::e:f:l:",
                        "quiet silent expression= file= regexp-extended separate unbuffered "
                        "null-data zero-terminated line-length= posix debug sandbox in-place? "
                        "follow-symlinks binary"};

// ---- ssh ----

// The -o settings of ssh, scp and sftp that neither run a local program nor write a local file
// nor read another configuration.
constexpr std::string_view kSshSettings =
    "BatchMode ConnectTimeout ConnectionAttempts ServerAliveInterval ServerAliveCountMax Port "
    "User IdentityFile IdentitiesOnly PasswordAuthentication PubkeyAuthentication "
    "PreferredAuthentications StrictHostKeyChecking LogLevel Compression AddressFamily "
    "HostKeyAlgorithms Ciphers KexAlgorithms MACs NumberOfPasswordPrompts RequestTTY "
    "ForwardAgent ForwardX11 CheckHostIP TCPKeepAlive VisualHostKey ExitOnForwardFailure "
    "HostName HostKeyAlias KbdInteractiveAuthentication GSSAPIAuthentication SetEnv SendEnv "
    "PubkeyAcceptedAlgorithms PubkeyAcceptedKeyTypes CanonicalizeHostname";

// The setting's name of an -o value ("Name=value" or "Name value").
std::string_view sshSettingName(std::string_view value) {
  size_t end = value.find_first_of("= \t");
  return value.substr(0, end);
}

// ---- socat ----

// The address types of socat that only talk to the network or to socat's own standard streams.
constexpr std::string_view kSocatNetAddresses =
    "TCP TCP4 TCP6 TCP-CONNECT TCP4-CONNECT TCP6-CONNECT TCP-LISTEN TCP4-LISTEN TCP6-LISTEN "
    "TCP-L UDP UDP4 UDP6 UDP-CONNECT UDP4-CONNECT UDP6-CONNECT UDP-LISTEN UDP4-LISTEN "
    "UDP6-LISTEN UDP-L UDP-SENDTO UDP4-SENDTO UDP6-SENDTO UDP-RECVFROM UDP4-RECVFROM "
    "UDP6-RECVFROM UDP-DATAGRAM SCTP-CONNECT SCTP-LISTEN OPENSSL OPENSSL-CONNECT "
    "OPENSSL-LISTEN SSL SSL-L PROXY PROXY-CONNECT SOCKS4 SOCKS4A SOCKS5 SOCKS5-CONNECT STDIO "
    "STDIN STDOUT";

// The address options of socat known to be harmless: how to connect or listen, timeouts,
// retries and socket settings. Every other option is refused, among them those that run a
// program, change identity or root, set modes or open local files (exec, system, su, chroot,
// umask, cert, key, cafile, ...).
constexpr std::string_view kSocatOptions =
    "fork reuseaddr reuseport bind connect-timeout retry interval forever keepalive keepidle "
    "keepintvl keepcnt nodelay crlf cr nonblock ignoreeof max-children sourceport sp lowport pf "
    "ipv4 ipv6 ip4 ip6 verify commonname cn snihost nosni no-sni linger rcvbuf sndbuf tos ttl "
    "mss backlog accept-timeout so-reuseaddr so-keepalive tcp-nodelay readbytes range proxyport "
    "proxyauth resolve socksport socksuser method cipher min-proto-version max-proto-version "
    "shut-none shut-down shut-close";

// True when one socat address only reaches the network or the standard streams, with no option
// that runs or opens anything locally. The address is split at every comma, also inside quotes
// or brackets, so that every option socat reads begins one of the pieces looked at.
bool socatNetAddress(std::string_view address) {
  if (address == "-") return true;
  size_t end = address.find_first_of(":,");
  if (!inListFold(kSocatNetAddresses, address.substr(0, end))) return false;
  for (size_t at = address.find(','); at != std::string_view::npos;) {
    std::string_view rest = address.substr(at + 1);
    size_t next = rest.find(',');
    std::string_view option = rest.substr(0, next);
    if (!inListFold(kSocatOptions, option.substr(0, option.find('=')))) return false;
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return true;
}

// ---- compilers ----

// The options of gcc and clang known to be harmless: they choose the language, the warnings,
// the optimisation, the target machine, include and library directories and macros, and what
// the driver stops at. Every other option is unknown, among them those that run another program
// or read options from a file (-wrapper, -fplugin, -B, -specs, @file, -Xclang, --config,
// -fuse-ld, -Wl,...) and those that write files besides the output (-save-temps, -fdump-*).
constexpr std::string_view kCompilerFlags =
    "-c -S -E -g -w -v -s -pipe -pthread -shared -static -static-pie -pie -no-pie "
    "-static-libgcc -static-libstdc++ -rdynamic -pedantic -pedantic-errors -ansi -M -MM -MD "
    "-MMD -MP -MG -nostdlib -nostdinc -nostdinc++ -nodefaultlibs -nostartfiles -C -P -H -undef "
    "-fsyntax-only -fPIC -fpic -fPIE -fpie -fcommon -fexceptions -frtti -fopenmp "
    "-fstack-protector -fstack-protector-strong -fstack-protector-all "
    "-fstack-protector-explicit -fstack-clash-protection -fomit-frame-pointer -fstrict-aliasing "
    "-fwrapv -ftrapv -finline -fbuiltin -ffunction-sections -fdata-sections "
    "-fasynchronous-unwind-tables -funwind-tables -fsigned-char -funsigned-char -fshort-enums "
    "-fpermissive -fcolor-diagnostics -fdiagnostics-color -fhardened -fcf-protection "
    "-ffast-math -fno-fast-math";
// Options whose value is the next argument (or, for the letters, the rest of the word).
constexpr std::string_view kCompilerValueFlags =
    "-o -I -L -l -D -U -x -MF -MT -MQ -isystem -iquote -idirafter -include -imacros";
// Options written with their value attached. -o is not among them: an attached output file
// would escape the look at the words that name targets.
constexpr std::string_view kCompilerPrefixes =
    "-I -L -l -D -U -x -O -g -m -std= -fno- -fsanitize= -fno-sanitize= -fvisibility= "
    "-fdiagnostics-color= -fmax-errors= -ftemplate-depth= -fcf-protection= -ffp-contract= "
    "-fabi-version= -finput-charset= -fexec-charset= --target=";

bool compilerOptionKnown(std::string_view a) {
  if (inList(kCompilerFlags, a) || inList(kCompilerValueFlags, a)) return true;
  if (text::HasPrefix(a, "-mllvm")) return false;  // options for LLVM itself (plugins among them)
  // Warnings, but not -Wl, -Wa and -Wp, which pass options to the linker, the assembler and
  // the preprocessor.
  if (text::HasPrefix(a, "-W")) {
    return !text::HasPrefix(a, "-Wl,") && !text::HasPrefix(a, "-Wa,") &&
           !text::HasPrefix(a, "-Wp,") && a.size() > 2;
  }
  std::string_view list = kCompilerPrefixes;
  while (!list.empty()) {
    size_t end = std::min(list.find(' '), list.size());
    std::string_view prefix = list.substr(0, end);
    if (!prefix.empty() && a.size() > prefix.size() && text::HasPrefix(a, prefix)) return true;
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

// ---- git ----

// Verbs that rewrite files of the work tree (any of which may be a protected file), run
// programs of their own or reach the network.
constexpr std::string_view kGitRewriteVerbs =
    "checkout restore reset stash merge rebase pull cherry-pick revert am apply switch "
    "read-tree checkout-index bisect worktree sparse-checkout submodule filter-branch "
    "filter-repo difftool mergetool send-email imap-send instaweb daemon credential "
    "web--browse archimport cvsimport svn p4 quiltimport request-pull replace notes maintenance "
    "gc repack fsck-objects prune";

// config keys that only shape output or identity.
constexpr std::string_view kGitHarmlessKeys =
    "user.name user.email init.defaultbranch core.autocrlf core.filemode core.ignorecase "
    "core.quotepath push.default pull.rebase pull.ff merge.ff fetch.prune color.ui "
    "log.date advice.detachedhead";

bool gitConfigReads(const ParsedArgs& p) {
  for (std::string_view o : {"get", "get-all", "get-regexp", "get-urlmatch", "list", "l",
                             "get-color", "get-colorbool"}) {
    if (p.has(o)) return true;
  }
  return !p.operands.empty() && (p.operands[0] == "get" || p.operands[0] == "list");
}

// A path in the index or a commit (":init.conf", "HEAD:./.context-history") that names a file
// the agent may not read.
// The path is what follows the last colon (":0:init.conf" names stage 0), and git resolves
// "./" and "../" in it ("HEAD:./sub/../init.conf"): its last element decides.
bool gitRevPathProtected(std::string_view a) {
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find("://") != std::string_view::npos) return false;
  std::string_view path = a.substr(colon + 1);
  while (path.ends_with("/")) path.remove_suffix(1);
  path = path.substr(path.rfind('/') + 1);
  return equalsFold(path, "init.conf") || equalsFold(path, ".context-history");
}

// True when a name holds one of the protected names of the root (compared in lower case):
// a file made under it may be one of them.
bool mayBeProtectedName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : {".md", "init.conf", "agent.log", "contexto.mem", ".context-history"}) {
    if (lower.find(p) != lower.npos) return true;
  }
  return false;
}

// A backup made under the name of a file and a suffix that the command is given (cp -b -S,
// sed -i SUFFIX): a suffix with "/" or "*" puts it elsewhere (sed -i'../x/*'), and a suffix
// with the file's name may make a protected name (init + .conf).
bool backupNameUnsafe(std::string_view suffix, const std::vector<std::string_view>& operands) {
  if (suffix.find_first_of("/*") != suffix.npos || mayBeProtectedName(suffix)) return true;
  return std::any_of(operands.begin(), operands.end(), [suffix](std::string_view o) {
    return mayBeProtectedName(std::string(o.substr(o.rfind('/') + 1)) + std::string(suffix));
  });
}

}  // namespace

bool sedScriptSafe(std::string_view script) { return SedScript(script).safe(); }

ProgramRisks copyRisks(std::string_view prog, const Args& args) {
  static const OptionRow kRows[] = {
      {"cp", "abdfHilLnPprRsS:t:TuvxZ",
       "archive attributes-only backup? copy-contents debug force interactive dereference link "
       "no-dereference no-clobber preserve? no-preserve= parents recursive reflink? "
       "remove-destination sparse= strip-trailing-slashes suffix= symbolic-link "
       "target-directory= no-target-directory update? verbose keep-directory-symlink "
       "one-file-system context?"},
      {"mv", "bfinS:t:TuvZ",
       "backup? debug exchange force interactive no-clobber no-copy strip-trailing-slashes "
       "suffix= target-directory= no-target-directory update? verbose context"},
      {"ln", "bdfFinLPrsS:t:Tv",
       "backup? directory force interactive logical no-dereference physical relative symbolic "
       "suffix= target-directory= no-target-directory verbose"},
  };
  ProgramRisks r{{Write}, true, {}, nullptr};
  const OptionRow* row = nullptr;
  for (const OptionRow& candidate : kRows) {
    if (candidate.program == prog) row = &candidate;
  }
  if (row == nullptr) return r;
  ParsedArgs p;
  parseArgs(*row, args, p);
  bool known = p.known;
  for (std::string_view option : {"S", "suffix"}) {
    for (std::string_view suffix : p.valuesOf(option)) {
      known = known && !backupNameUnsafe(suffix, p.operands);
    }
  }
  if (!known) add(r.risks, Unknown);
  return r;
}

ProgramRisks sedRisks(const Args& args) {
  ParsedArgs p;
  parseArgs(kSedRow, args, p);
  bool inPlace = p.has("i") || p.has("in-place");
  ProgramRisks r = inPlace ? ProgramRisks{{Write}, true, {}, nullptr} : risks({ReadOnly});
  bool sandbox = p.has("sandbox");  // no e, w or r commands: any script is safe
  bool known = p.known;
  for (std::string_view option : {"i", "in-place"}) {
    for (std::string_view suffix : p.valuesOf(option)) {
      known = known && (suffix.empty() || !backupNameUnsafe(suffix, p.operands));
    }
  }
  std::vector<std::string_view> scripts = p.valuesOf("e");
  for (std::string_view e : p.valuesOf("expression")) scripts.push_back(e);
  bool fromFile = p.has("f") || p.has("file");
  if (fromFile && !sandbox) known = false;  // a script from a file or standard input
  if (scripts.empty() && !fromFile) {
    if (p.operands.empty()) return r;
    scripts.push_back(p.operands[0]);
  }
  if (!sandbox) {
    for (std::string_view s : scripts) known = known && sedScriptSafe(s);
  }
  if (!known) add(r.risks, Unknown);
  return r;
}

ProgramRisks optionRisks(const OptionRow& row, const Args& args, ProgramRisks r) {
  // Every command of every script is read here: the buffers are kept between calls.
  thread_local ParsedArgs p;
  parseArgs(row, args, p);
  if (!p.known) add(r.risks, Unknown);
  bool extraOperands = row.maxOperands >= 0 && p.operands.size() > size_t(row.maxOperands);
  if (p.writes || extraOperands) {
    add(r.risks, Write);
    r.allArgsArePaths = r.allArgsArePaths || extraOperands;
  }
  return r;
}

namespace {

// curl reads the data, headers or format of these options from a file for a value "@FILE"
// (--data-urlencode also "name@FILE") and sends it: a file the Guard never sees as a word.
bool curlSendsFile(const Args& args) {
  const OptionRow* row = optionRow("curl");
  ParsedArgs p;
  parseArgs(*row, args, p);
  for (std::string_view option :
       {"d", "data", "data-binary", "data-urlencode", "json", "H", "header", "w", "write-out"}) {
    for (std::string_view v : p.valuesOf(option)) {
      if (v.find('@') != v.npos) return true;
    }
  }
  return false;
}

constexpr std::string_view kCompressors = "gzip gunzip xz unxz lzma bzip2 bunzip2 zstd unzstd lz4";

// A decompressor writes each operand without its suffix (gzip -N: under the name the file
// holds), beside it: a protected name of the root may be made that way (x.md.gz gives x.md).
bool decompressesToProtected(std::string_view prog, const Args& args) {
  const OptionRow* row = optionRow(prog);
  ParsedArgs p;
  parseArgs(*row, args, p);
  if (p.has("c") || p.has("stdout") || p.has("to-stdout") || p.has("t") || p.has("test") ||
      p.has("l") || p.has("list")) {
    return false;
  }
  bool decompresses = inList("gunzip unxz bunzip2 unzstd lz4", prog) || p.has("d") ||
                      p.has("decompress") || p.has("uncompress");
  if (!decompresses) return false;
  if (p.has("N") || p.has("name")) return true;
  for (std::string_view operand : p.operands) {
    std::string name(operand.substr(operand.rfind('/') + 1));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view protectedName :
         {".md", "init.conf", "agent.log", "contexto.mem", ".context-history"}) {
      if (name.find(protectedName) != name.npos) return true;
    }
  }
  return false;
}

}  // namespace

// curl reads local files for file: URLs; a URL with braces or brackets is a pattern that
// curl expands (a scheme among the expansions) unless globbing is off.
bool curlReadsLocalFiles(const Args& args) {
  const OptionRow* row = optionRow("curl");
  ParsedArgs p;
  parseArgs(*row, args, p);
  std::vector<std::string_view> urls = p.operands;
  for (std::string_view u : p.valuesOf("url")) urls.push_back(u);
  bool globs = !p.has("g") && !p.has("globoff");
  return std::any_of(urls.begin(), urls.end(), [globs](std::string_view url) {
    std::string lower(url);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("file:") != lower.npos || (globs && lower.find_first_of("{[") != lower.npos);
  });
}

// A download saved under a name that the URL or the server gives (curl -O, -J; wget without
// -O, and its recursive modes), which may be a protected name of the root such as task9.md.
bool savesUnderRemoteName(std::string_view prog, const Args& args) {
  const OptionRow* row = optionRow(prog);
  ParsedArgs p;
  parseArgs(*row, args, p);
  bool remoteName = false;
  if (prog == "curl") {
    if (p.has("remote-header-name")) return true;
    remoteName = p.has("O") || p.has("remote-name") || p.has("remote-name-all");
  } else {
    if (p.has("r") || p.has("recursive") || p.has("mirror") || p.has("m") ||
        p.has("page-requisites") || p.has("p")) {
      return true;
    }
    remoteName = !(p.has("O") || p.has("output-document") || p.has("spider"));
  }
  if (!remoteName) return false;
  return std::any_of(p.operands.begin(), p.operands.end(), [](std::string_view url) {
    return url.find('%') != url.npos || mayBeProtectedName(url);
  });
}

ProgramRisks checkedOptions(std::string_view prog, const Args& args, ProgramRisks r) {
  bool readsOnly = std::all_of(r.risks.begin(), r.risks.end(),
                               [](Risk x) { return x == ReadOnly || x == Network; });
  const OptionRow* row = optionRow(prog);
  if (((prog == "curl" || prog == "wget") && savesUnderRemoteName(prog, args)) ||
      (prog == "curl" && (curlSendsFile(args) || curlReadsLocalFiles(args))) ||
      // ftp and telnet (unless -E turns its escape character off) run the local commands
      // of their input ("!cmd").
      prog == "ftp" || (prog == "telnet" && !hasAny(args, {"-E"})) ||
      // binutils read more options from @FILE (nm's --plugin among them).
      (inList("nm objdump readelf strings size", prog) &&
       std::any_of(args.begin(), args.end(),
                   [](const std::string& a) { return text::HasPrefix(a, "@"); })) ||
      (inList(kCompressors, prog) && decompressesToProtected(prog, args))) {
    add(r.risks, Unknown);
  }
  if (row != nullptr) return optionRisks(*row, args, std::move(r));
  if (!readsOnly) return r;
  // A reading program without a row: every option is one nobody checked.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      add(r.risks, Unknown);
      break;
    }
  }
  return r;
}

ProgramRisks xxdRisks(const Args& args) {
  // xxd reads its options by prefix (-c, -cols, -ps); the second operand is its output file.
  size_t operands = 0;
  bool afterValue = false;
  for (std::string_view a : args) {
    if (afterValue) {
      afterValue = false;
      continue;
    }
    if (text::HasPrefix(a, "-") && a != "-") {
      afterValue = inList("-c -cols -g -groupsize -l -len -o -offset -s -seek -n -name -R", a);
      continue;
    }
    ++operands;
  }
  if (operands > 1) return ProgramRisks{{Write}, true, {}, nullptr};
  return risks({ReadOnly});
}

ProgramRisks sshRisks(std::string_view prog, const Args& args) {
  ProgramRisks r = prog == "ssh" ? risks({Network}) : ProgramRisks{};
  if (prog == "scp") {
    r = risks({Write});
    r.allArgsArePaths = true;
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) {
          return a.find(':') != std::string::npos && !text::HasPrefix(a, "-");
        })) {
      r.risks.push_back(Network);
    }
  }
  // sftp runs the local commands of its input or batch file ("!cmd").
  if (prog == "sftp") r = risks({Network, Download, Write, Unknown});
  const OptionRow* row = optionRow(prog);
  ParsedArgs p;
  parseArgs(*row, args, p);
  bool known = p.known;
  for (std::string_view value : p.valuesOf("o")) {
    known = known && inListFold(kSshSettings, sshSettingName(value));
  }
  if (!known) add(r.risks, Unknown);
  return r;
}

ProgramRisks socatRisks(const Args& args) {
  ProgramRisks r = risks({Network});
  const OptionRow* row = optionRow("socat");
  ParsedArgs p;
  parseArgs(*row, args, p);
  bool known = p.known && p.operands.size() == 2;
  for (std::string_view address : p.operands) {
    // "A!!B": one address to read from and one to write to.
    for (size_t at = 0; known;) {
      size_t end = address.find("!!", at);
      known = socatNetAddress(address.substr(at, end - at));
      if (end == std::string_view::npos) break;
      at = end + 2;
    }
  }
  if (!known) add(r.risks, Unknown);
  return r;
}

ProgramRisks tarRisks(const Args& given) {
  static const OptionRow row{
      "tar", "tcxrudAvzjJaZkmoOpPSWUBisf:C:b:H:K:N:V:X:",
      "list create extract get append update diff compare concatenate catenate file= "
      "directory= verbose gzip gunzip ungzip bzip2 xz lzip lzma lzop zstd compress uncompress "
      "auto-compress exclude= exclude-vcs exclude-backups exclude-caches exclude-from= "
      "wildcards no-wildcards anchored no-anchored ignore-case null numeric-owner owner= "
      "group= mode= mtime= sort= format= transform= xform= strip-components= keep-old-files "
      "skip-old-files no-overwrite-dir keep-newer-files to-stdout totals? "
      "show-transformed-names show-stored-names one-file-system sparse blocking-factor= "
      "record-size= label= no-recursion recursion preserve-permissions same-permissions "
      "preserve-order same-order same-owner no-same-owner no-same-permissions absolute-names "
      "occurrence? warning= quoting-style= utc full-time check-links acls xattrs selinux "
      "no-acls no-xattrs no-selinux force-local delete verify "
      "!to-command= !checkpoint? !checkpoint-action= !index-file= !files-from= "
      "!use-compress-program= !rsh-command= !info-script= !new-volume-script= "
      "!listed-incremental= !volno-file= !rmt-command= !multi-volume !backup? !suffix= "
      "!remove-files !unlink-first !recursive-unlink !dereference !interactive !confirmation "
      "!hard-dereference !overwrite"};
  // The old form: the first argument is a group of letters without a dash ("tzf x.tgz").
  Args args = given;
  if (!args.empty() && !text::HasPrefix(args[0], "-")) {
    size_t values = std::count_if(args[0].begin(), args[0].end(), [](char c) {
      return std::string_view("fCbHKNVX").find(c) != std::string_view::npos;
    });
    if (values > 1) return risks({Unknown});  // each letter takes the next argument in turn
    args[0].insert(args[0].begin(), '-');
  }
  ParsedArgs p;
  parseArgs(row, args, p);
  bool extracts = p.has("x") || p.has("extract") || p.has("get");
  bool creates = p.has("c") || p.has("create") || p.has("r") || p.has("append") || p.has("u") ||
                 p.has("update") || p.has("A") || p.has("concatenate") || p.has("catenate") ||
                 p.has("delete");
  bool lists = p.has("t") || p.has("list") || p.has("d") || p.has("diff") || p.has("compare");
  ProgramRisks r;
  if (extracts && !(p.has("O") || p.has("to-stdout"))) {
    // Members name their own targets (a protected file of the root among them), and as root
    // tar restores owners and modes, setuid bits included.
    r = risks({Write, Admin});
  } else if (creates) {
    r = risks({Write});
  } else if (lists || extracts) {
    r = risks({ReadOnly});
  } else {
    r = risks({Write});
  }
  if (extracts && (p.has("P") || p.has("absolute-names"))) add(r.risks, Unknown);
  bool known = p.known;
  // The archive written, named inside an option word (-cfNAME, --file=NAME), is not among the
  // words the Guard checks as targets.
  if (creates) {
    for (std::string_view option : {"f", "file"}) {
      for (std::string_view f : p.valuesOf(option)) {
        known = known && std::any_of(args.begin(), args.end(), [f](const std::string& a) {
                  return a.data() == f.data() && a.size() == f.size();
                });
      }
    }
  }
  // An archive named host:file is reached through a remote shell.
  if (!p.has("force-local")) {
    for (std::string_view f : p.valuesOf("f")) known = known && f.find(':') == f.npos;
    for (std::string_view f : p.valuesOf("file")) known = known && f.find(':') == f.npos;
  }
  if (!known) add(r.risks, Unknown);
  return r;
}

constexpr std::string_view kOpensslVerbs =
    "x509 req rsa ec pkey pkeyutl pkeyparam dgst enc base64 version verify crl crl2pkcs7 "
    "asn1parse ciphers list help genrsa genpkey gendsa dsa dsaparam rand passwd prime speed "
    "errstr pkcs12 pkcs7 pkcs8 sess_id dhparam ecparam cms smime nseq spkac kdf mac info "
    "s_client s_server s_time ocsp md5 sha1 sha224 sha256 sha384 sha512 sha3-256 sha3-512";

ProgramRisks opensslRisks(const Args& args) {
  static const OptionRow row{
      "openssl",
      "",
      "in= inform= outform= keyform= certform= noout text subject issuer dates enddate "
      "startdate serial fingerprint sha1 sha256 sha384 sha512 md5 hash modulus pubkey purpose "
      "email nameopt= certopt= checkend= ext= issuer_hash subject_hash ocspid ocsp_uri alias "
      "nocert check verify noverify print_certs pubin pubout CAfile= CApath= untrusted= "
      "crl_check crl_check_all verbose brief connect= servername= showcerts starttls= "
      "port= host= d a A e base64 r hex binary c noenc nodes out= keyout= new newkey= x509 "
      "days= subj= key= inkey= des3 aes256 aes128 algorithm= pkeyopt= 1 5 6 apr1 salt= "
      "name= genkey param_out noout purpose partial_chain policy_check x509_strict "
      "issuer_checks show_chain tls1_2 tls1_3 no_tls1_3 alpn= cipher= ciphersuites= "
      "verify_return_error quiet CRLfile= crlfile= stdname s tls1_3 v V psk= "
      "!engine= !provider= !provider-path= !config= !rand= !writerand= !keylogfile= "
      "!sess_out= !msgfile= !CAcreateserial !CAserial= !passin= !passout= !pass=",
      "-out -keyout",
      -1,
      OptionStyle::WholeWords};
  std::string_view verb = args.empty() ? std::string_view() : std::string_view(args[0]);
  ProgramRisks r = risks({ReadOnly});
  if (inList("ocsp s_time s_client s_server", verb)) r = risks({Network});
  // The verbs that only read, convert or compute, writing nowhere but -out: others keep
  // databases or links of their own (ca, srp, rehash), load code (engine, provider) or talk
  // to servers (cmp).
  if (!verb.empty() && !inList(kOpensslVerbs, verb)) add(r.risks, Unknown);
  Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  ParsedArgs p;
  parseArgs(row, rest, p);
  if (p.has("new") || p.has("newkey")) add(r.risks, Write);
  if (p.writes) add(r.risks, Write);
  if (!p.known || text::HasPrefix(verb, "-")) add(r.risks, Unknown);
  if (r.risks.size() > 1)
    r.risks.erase(std::remove(r.risks.begin(), r.risks.end(), ReadOnly), r.risks.end());
  return r;
}

ProgramRisks gitRisks(const Args& args, ProgramRisks (*verbRisks)(std::string_view, const Args&)) {
  const OptionRow* global = optionRow("git");
  ParsedArgs p;
  parseArgs(*global, args, p);
  Args command(args.begin() + static_cast<std::ptrdiff_t>(p.rest), args.end());
  std::string_view verb = command.empty() ? std::string_view() : std::string_view(command[0]);
  Args verbArgs(command.begin() + (command.empty() ? 0 : 1), command.end());
  ProgramRisks r = verbRisks(verb, command);
  bool known = p.known;
  bool reads = std::all_of(r.risks.begin(), r.risks.end(),
                           [](Risk x) { return x == ReadOnly || x == Network; });
  std::string key = "git:" + std::string(verb);
  const OptionRow* row = optionRow(key);
  ParsedArgs v;
  if (row != nullptr) parseArgs(*row, verbArgs, v);
  // The verbs that reach a remote run what some of their options name (--upload-pack,
  // --receive-pack, --template hooks, --config): their options are checked like a reader's.
  if (inList("clone fetch pull push ls-remote", verb)) known = known && row != nullptr && v.known;
  if (reads && !verb.empty()) {
    if (row == nullptr) {
      known = known && std::none_of(verbArgs.begin(), verbArgs.end(), [](const std::string& a) {
                return a.size() > 1 && a[0] == '-';
              });
    } else {
      known = known && v.known;
    }
  }
  if (verb == "remote" && !verbArgs.empty() && verbArgs[0] == "show" &&
      std::find(verbArgs.begin(), verbArgs.end(), "-n") == verbArgs.end()) {
    add(r.risks, Network);  // asks the remote for its branches
  }
  if ((verb == "archive" || verb == "remote") &&
      std::any_of(verbArgs.begin(), verbArgs.end(), [](const std::string& a) {
        return text::HasPrefix(a, "--remote") || a == "update" || a == "prune";
      })) {
    add(r.risks, Network);
  }
  if (verb == "clean" || verb == "rm" || verb == "prune" ||
      (verb == "reflog" && !verbArgs.empty() && inList("expire delete", verbArgs[0])) ||
      (verb == "stash" && !verbArgs.empty() && inList("drop clear", verbArgs[0])) ||
      ((verb == "branch" || verb == "tag") &&
       std::any_of(verbArgs.begin(), verbArgs.end(), [](const std::string& a) {
         return a == "-d" || a == "-D" || a == "--delete" || shortGroupHasAny(a, "dD");
       }))) {
    add(r.risks, Delete);
  }
  if (verb == "reflog" && !verbArgs.empty() && inList("expire delete", verbArgs[0])) {
    r.risks.erase(std::remove(r.risks.begin(), r.risks.end(), ReadOnly), r.risks.end());
  }
  // git submodule foreach runs its argument as a shell command in every submodule.
  if (verb == "submodule" &&
      std::find(verbArgs.begin(), verbArgs.end(), "foreach") != verbArgs.end()) {
    known = false;
  }
  if (inList(kGitRewriteVerbs, verb) &&
      !(verb == "reset" &&
        std::find(verbArgs.begin(), verbArgs.end(), "--soft") != verbArgs.end())) {
    known = false;
  }
  if (verb == "config" && !gitConfigReads(v)) {
    // Setting a key: most keys name a program that git runs later (alias.*, core.pager,
    // diff.external, core.sshCommand, core.fsmonitor, filters, hooks), and --file, --global
    // and --system write outside the repository.
    std::string_view name = v.operands.empty() ? std::string_view() : v.operands[0];
    if (name == "set" && v.operands.size() > 1) name = v.operands[1];
    known = known && v.known && inListFold(kGitHarmlessKeys, name) && !v.has("global") &&
            !v.has("system");
  }
  for (const std::string& a : args) {
    if (text::HasPrefix(a, "--pathspec-from-file") || gitRevPathProtected(a)) known = false;
  }
  if (!known) add(r.risks, Unknown);
  return r;
}

ProgramRisks compilerRisks(const Args& args) {
  bool known = true;
  for (size_t i = 0; i < args.size() && known; ++i) {
    std::string_view a = args[i];
    if (a == "-") continue;  // the source from standard input
    if (text::HasPrefix(a, "@")) {
      known = false;  // options read from a file
    } else if (text::HasPrefix(a, "-")) {
      known = compilerOptionKnown(a);
      if (inList(kCompilerValueFlags, a)) ++i;  // the value, a word the Guard checks as a target
    }
  }
  return risks(known ? std::vector<Risk>{Write} : std::vector<Risk>{Write, Unknown});
}

namespace {

// install with a mode that has the setuid or setgid bit makes privileged files.
bool setuidMode(std::string_view mode) {
  if (mode.empty()) return false;
  if (mode.find_first_not_of("01234567") == std::string_view::npos) {
    return mode.size() >= 4 && (mode[mode.size() - 4] - '0') & 6;
  }
  return mode.find('s') != std::string_view::npos || mode.find('t') != std::string_view::npos;
}

}  // namespace

ProgramRisks installRisks(const Args& args) {
  static const OptionRow row{"install", "bcCdDpsTvZg:m:o:S:t:",
                             "backup? compare directory group= mode= owner= preserve-timestamps "
                             "strip suffix= target-directory= no-target-directory verbose "
                             "preserve-context context? debug !strip-program="};
  ParsedArgs p;
  parseArgs(row, args, p);
  ProgramRisks r{{Write}, true, {}, nullptr};
  std::vector<std::string_view> modes = p.valuesOf("m");
  for (std::string_view m : p.valuesOf("mode")) modes.push_back(m);
  // A mode with the setuid or setgid bit, or an owner or group, makes privileged files.
  if (std::any_of(modes.begin(), modes.end(), setuidMode) || p.has("o") || p.has("owner") ||
      p.has("g") || p.has("group")) {
    r.risks = {Admin};
  }
  bool known = p.known;
  for (std::string_view option : {"S", "suffix"}) {
    for (std::string_view suffix : p.valuesOf(option)) {
      known = known && !backupNameUnsafe(suffix, p.operands);
    }
  }
  if (!known) add(r.risks, Unknown);
  return r;
}

// ld, as and strip: the options of everyday linking, assembling and stripping. Any other,
// among them -plugin (a library loaded into the program), @FILE and listings written to a
// file of their own (as -a=FILE), makes the command unknown.
ProgramRisks binutilsRisks(std::string_view prog, const Args& args) {
  static const OptionRow kRows[] = {
      {"ld", "o:L:l:e:T:m:z:h:sSrvE",
       "output= library-path= library= entry= script= shared static gc-sections no-gc-sections "
       "pie no-pie build-id? hash-style= soname= as-needed no-as-needed rpath= rpath-link= "
       "eh-frame-hdr dynamic-linker= export-dynamic strip-all strip-debug relocatable verbose "
       "start-group end-group whole-archive no-whole-archive Bstatic Bdynamic Bsymbolic "
       "no-undefined allow-shlib-undefined warn-common fatal-warnings no-warn-rwx-segments "
       "!plugin= !plugin-opt= !Map= !dependency-file= !print-map",
       "-o --output"},
      {"as", "o:I:gvWRL",
       "32 64 x32 gdwarf-2 gdwarf-3 gdwarf-4 gdwarf-5 gen-debug statistics warn fatal-warnings "
       "no-warn strip-local-absolute noexecstack execstack",
       "-o"},
      {"strip", "o:K:N:R:sgSdxXpvwDU",
       "strip-all strip-debug strip-unneeded only-keep-debug keep-symbol= strip-symbol= "
       "remove-section= preserve-dates discard-all discard-locals keep-file-symbols verbose "
       "wildcard enable-deterministic-archives !plugin= !keep-symbols= !strip-symbols= "
       "!remove-relocations= !input-target= !output-target=",
       "-o"},
  };
  ProgramRisks r{{Write}, prog == "strip", {}, nullptr};
  for (const OptionRow& row : kRows) {
    if (row.program != prog) continue;
    ParsedArgs p;
    parseArgs(row, args, p);
    bool fromFile = std::any_of(p.operands.begin(), p.operands.end(),
                                [](std::string_view o) { return text::HasPrefix(o, "@"); });
    if (!p.known || fromFile) add(r.risks, Unknown);
  }
  return r;
}

// ar and 7z: "write"; extracting writes the names the archive holds, --plugin (ar) loads a
// library, @FILE reads the names from a file, and -sdel (7z) deletes the files archived.
ProgramRisks archiverRisks(std::string_view prog, const Args& args) {
  // ar's operation is its first word that is not a long option, with or without a "-".
  std::string_view ops;
  for (std::string_view a : args) {
    if (text::HasPrefix(a, "--")) continue;
    ops = a.substr(text::HasPrefix(a, "-") ? 1 : 0);
    break;
  }
  bool extracts = prog == "7z" ? inList("x e", firstNonFlag(args)) : ops.find('x') != ops.npos;
  ProgramRisks r = extracts ? risks({Write, Unknown}) : risks({Write});
  for (std::string_view a : args) {
    if (text::HasPrefix(a, "--plugin") || text::HasPrefix(a, "--output") ||
        text::HasPrefix(a, "@") || (prog == "7z" && text::HasPrefix(a, "-o"))) {
      add(r.risks, Unknown);
    }
    if (prog == "7z" && text::HasPrefix(a, "-sdel")) add(r.risks, Delete);
  }
  return r;
}

namespace {

// The apt settings, given with -o, that neither run a command (APT::Update::Pre-Invoke,
// DPkg::Post-Invoke, Acquire::http::Proxy-Auto-Detect, ...) nor move apt's or dpkg's files
// and programs (Dir::*, --instdir): answers, retries, timeouts and conffile questions.
constexpr std::string_view kAptSettings =
    "apt::get::assume-yes apt::get::yes apt::install-recommends apt::install-suggests "
    "apt::get::show-versions apt::color acquire::retries acquire::forceipv4 acquire::forceipv6 "
    "acquire::http::timeout acquire::https::timeout quiet dpkg::options::";

bool aptSettingHarmless(std::string_view setting) {
  size_t eq = setting.find('=');
  std::string key(setting.substr(0, eq));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = eq == setting.npos ? std::string_view() : setting.substr(eq + 1);
  if (key == "dpkg::options::") return text::HasPrefix(value, "--force-conf");
  return inList(kAptSettings, key);
}

}  // namespace

bool aptConfigRuns(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a == "-c" || text::HasPrefix(a, "--config-file") ||
        (text::HasPrefix(a, "-c") && !text::HasPrefix(a, "--"))) {
      return true;  // a configuration file of the caller's choice
    }
    std::optional<std::string_view> setting;
    if (a == "-o" || a == "--option") {
      setting = i + 1 < args.size() ? std::string_view(args[++i]) : std::string_view();
    } else if (text::HasPrefix(a, "--option=")) {
      setting = a.substr(9);
    } else if (text::HasPrefix(a, "-o")) {
      setting = a.substr(2);
    }
    if (setting && !aptSettingHarmless(*setting)) return true;
  }
  return false;
}

ProgramRisks zipRisks(const Args& args) {
  ProgramRisks r = risks({Write});
  for (std::string_view a : args) {
    // -TT, --unzip-command: a program run to test the archive; -@, --names-stdin and @ lists
    // in -i and -x: names read from standard input.
    if (a == "-@" || a == "-TT" || text::HasPrefix(a, "--unzip-command") ||
        text::HasPrefix(a, "--tt") || text::HasPrefix(a, "--names-stdin") ||
        ((text::HasPrefix(a, "-i") || text::HasPrefix(a, "-x")) && a.find('@') != a.npos)) {
      add(r.risks, Unknown);
    }
    // -m (alone or in a group such as -rm) and --move delete the files once they are added.
    if ((text::HasPrefix(a, "-") && !text::HasPrefix(a, "--") && a.find('m') != a.npos) ||
        (a.size() > 4 && text::HasPrefix("--move", a))) {
      add(r.risks, Delete);
    }
  }
  return r;
}

ProgramRisks findRisks(const Args& args, int depth) {
  static const OptionRow row{
      "find", "",
      "name= iname= path= ipath= wholename= iwholename= regex= iregex= regextype= type= xtype= "
      "size= mtime= atime= ctime= mmin= amin= cmin= newer= anewer= cnewer= perm= user= group= "
      "uid= gid= nouser nogroup empty readable writable executable links= inum= samefile= "
      "lname= ilname= maxdepth= mindepth= depth daystart follow xdev mount noleaf "
      "ignore_readdir_race noignore_readdir_race print print0 printf= ls prune quit true "
      "false not and or a o fstype= used= context= warn nowarn help version H L P D= "
      "newermt= newerct= newerat= newermm= newercc= newerBt= "
      "delete exec execdir ok okdir fprint= fprint0= fprintf= fls= !files0-from="};
  ProgramRisks r{{ReadOnly}, false, {}, nullptr};
  bool known = true;
  // Without a root find walks ".", which the Guard never sees as an argument.
  bool roots = !args.empty() && !text::HasPrefix(args[0], "-") && args[0] != "(" && args[0] != "!";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (inList("-exec -execdir -ok -okdir", a)) {
      size_t end = i + 1;
      while (end < args.size() && args[end] != ";" && args[end] != "+") ++end;
      Args command(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   args.begin() + static_cast<std::ptrdiff_t>(end));
      Classification n = classify(command, depth + 1);
      // {} stands for every file under the roots, a protected one among them: a command that
      // does more than read cannot have its targets checked.
      bool braces =
          std::any_of(command.begin() + (command.empty() ? 0 : 1), command.end(),
                      [](const std::string& w) { return w.find("{}") != std::string::npos; });
      // {} inside a longer word puts a file's name into that word: into a script of sh -c,
      // awk or sed, a name such as "$(cmd)" or "/;e cmd" is code.
      bool embedded =
          std::any_of(command.begin() + (command.empty() ? 0 : 1), command.end(),
                      [](const std::string& w) { return w != "{}" && w.find("{}") != w.npos; });
      if ((braces && !n.ReadOnly()) || (embedded && !inList("echo printf", n.program))) {
        add(n.risks, Unknown);
      }
      r.nested.push_back(std::move(n));
      i = end;
      continue;
    }
    if (!text::HasPrefix(a, "-") || a == "-") continue;  // roots, (, ), !, ","
    if (a == "-delete") {
      r.risks.push_back(Delete);
      // The Guard checks each root for deletion (the project root itself is refused, and the
      // protected files lie directly in it); without a root "." is deleted from unchecked.
      if (!roots) add(r.risks, Unknown);
      continue;
    }
    if (inList("-fls -fprint -fprint0 -fprintf", a)) {
      r.risks.push_back(Write);
      if (i + 1 < args.size()) ++i;
      continue;
    }
    if (text::HasPrefix(a, "-O") && a.size() > 2) continue;  // -O3: optimisation level
    std::string_view name = std::string_view(a).substr(1);
    bool found = false;
    bool value = false;
    for (size_t at = 0; at < row.longs.size();) {
      size_t end = std::min(row.longs.find(' ', at), row.longs.size());
      std::string_view w = row.longs.substr(at, end - at);
      at = end + 1;
      bool harmful = text::HasPrefix(w, "!");
      if (harmful) w.remove_prefix(1);
      bool takes = w.ends_with("=");
      if (takes) w.remove_suffix(1);
      if (w == name) {
        found = !harmful;
        value = takes;
        break;
      }
    }
    if (!found) known = false;
    if (value && i + 1 < args.size()) ++i;
  }
  if (!known) add(r.risks, Unknown);
  return r;
}

// An awk program that only computes and prints to standard output: no system(), no pipe to or
// from a command, no redirection of print, no getline (which reads files the Guard never sees),
// no gawk directive (@include, @load) or indirect call. The test is on the text, strings
// included, so it may refuse a harmless program but never admits a harmful one.
bool awkProgramSafe(std::string_view program) {
  // ARGV and ARGC name the files awk reads next, which the Guard never sees.
  if (program.find("system") != program.npos || program.find("getline") != program.npos ||
      program.find('@') != program.npos || program.find("ARGV") != program.npos ||
      program.find("ARGC") != program.npos) {
    return false;
  }
  for (size_t at = 0; (at = program.find('|', at)) != program.npos; at += 2) {
    if (at + 1 >= program.size() || program[at + 1] != '|') return false;  // "||" is logical or
  }
  // In a print statement an unparenthesised ">" redirects the output to a file.
  bool prints = program.find("print") != program.npos;
  return !(prints && program.find('>') != program.npos);
}

ProgramRisks awkRisks(std::string_view prog, const Args& args) {
  static const OptionRow row{"awk", "F:v:e:",
                             "field-separator= assign= source= re-interval "
                             "traditional posix sandbox characters-as-bytes "
                             "!file= !include= !load= !exec="};
  ParsedArgs p;
  parseArgs(row, args, p);
  std::vector<std::string_view> programs = p.valuesOf("e");
  for (std::string_view e : p.valuesOf("source")) programs.push_back(e);
  if (programs.empty() && !p.operands.empty()) programs.push_back(p.operands[0]);
  bool known = p.known && !programs.empty() &&
               (prog == "awk" || prog == "gawk" || prog == "mawk" || prog == "nawk");
  // gawk --sandbox refuses system(), redirections and extensions itself.
  if (!p.has("sandbox")) {
    for (std::string_view program : programs) known = known && awkProgramSafe(program);
  }
  return risks({known ? ReadOnly : Unknown});
}

bool harmlessAssignment(std::string_view word) {
  size_t eq = word.find('=');
  std::string_view name = word.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : word.substr(eq + 1);
  if (name.ends_with("+")) return false;
  if (text::HasPrefix(name, "LC_")) return true;
  if (inList("LANG LANGUAGE TZ COLUMNS LINES TERM NO_COLOR CLICOLOR CLICOLOR_FORCE FORCE_COLOR "
             "DEBIAN_FRONTEND DEBCONF_NONINTERACTIVE_SEEN SYSTEMD_COLORS SYSTEMD_URLIFY "
             "TIME_STYLE QUOTING_STYLE BLOCK_SIZE DF_BLOCK_SIZE DU_BLOCK_SIZE LS_BLOCK_SIZE "
             "POSIXLY_CORRECT GREP_COLOR GREP_COLORS LS_COLORS NEEDRESTART_MODE",
             name)) {
    return true;
  }
  // A pager that is no pager at all.
  return inList("PAGER SYSTEMD_PAGER GIT_PAGER MANPAGER", name) &&
         (value.empty() || value == "cat");
}

bool specialShellVariable(std::string_view name) {
  for (std::string_view prefix :
       {"LD_", "GIT_", "PYTHON", "PERL", "RUBY", "NODE_", "LESS", "BASH_", "SSH_", "DYLD_"}) {
    if (text::HasPrefix(name, prefix)) return true;
  }
  return inList(
      "PATH HOME IFS ENV CDPATH PS4 PROMPT_COMMAND SHELLOPTS BASHOPTS GLOBIGNORE "
      "EXECIGNORE TMPDIR HISTFILE PAGER SYSTEMD_PAGER MANPAGER EDITOR VISUAL BROWSER "
      "SHELL XDG_CONFIG_HOME XDG_DATA_HOME OPENSSL_CONF OPENSSL_ENGINES "
      "RIPGREP_CONFIG_PATH WGETRC CURL_HOME NETRC MAIL MAILPATH FCEDIT TERMINFO "
      "GCONV_PATH LOCPATH NLSPATH HOSTALIASES RESOLV_HOST_CONF",
      name);
}

}  // namespace tidewell::policy
