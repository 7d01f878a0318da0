// The program risk table: what each well-known program may do, decided from its sub-command and
// options. Programs with a rule are listed in the rule tables (in the documented order, one row
// per documented row); every other program is looked up in the five fixed lists; anything else
// is unknown.

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/check.h"
#include "base/text.h"
#include "policy/classify_internal.h"
#include "policy/option_table.h"

namespace tidewell::policy {

// The fixed lists, consulted only for programs without a rule (in this order).
const std::string_view readOnlyPrograms =
    "ls dir cat tac head tail grep egrep fgrep rg zgrep zcat bzcat xzcat zstdcat stat file wc du "
    "df free uptime uname id whoami groups who w last lastlog ps pgrep pidof ss netstat lsof "
    "lsblk blkid lscpu lsmem lspci lsusb lsmod lsattr lsns lsipc lslocks lslogins findmnt cal "
    "printenv echo printf true false test [ [[ basename dirname realpath readlink pwd which "
    "whereis type sort uniq cut tr column nl fold fmt paste join comm diff cmp md5sum sha1sum "
    "sha224sum sha256sum sha384sum sha512sum b2sum cksum base64 base32 xxd hexdump od strings jq "
    "getent getconf nproc arch locale vmstat iostat mpstat pidstat sar systemd-analyze modinfo "
    "tree locate dmidecode sensors aa-status getenforce sestatus apt-cache dpkg-query "
    "named-checkconf named-checkzone cd export unset set read sleep wait exit return local shift "
    "declare typeset readonly let seq yes expr tput ldd nm objdump readelf lsinitramfs "
    "systemd-detect-virt virt-what numfmt rev shuf iconv less more man whatis apropos hash "
    "ulimit logname tty users free systemd-cgls systemd-cgtop diff3 sdiff look zdiff zless zmore "
    "cmp";
const std::string_view networkPrograms =
    "ping ping6 traceroute traceroute6 tracepath mtr dig host nslookup whois nc ncat netcat "
    "telnet nmap arping ssh sftp ftp drill delv kdig socat";
const std::string_view destructivePrograms =
    "dd mkfs mke2fs mkswap wipefs fdisk sfdisk cfdisk gdisk sgdisk parted shred blkdiscard "
    "pvremove vgremove lvremove userdel deluser groupdel delgroup killall5 mdadm zpool badblocks";
const std::string_view adminPrograms =
    "chmod chown chgrp setfacl chattr useradd usermod groupadd groupmod gpasswd passwd chpasswd "
    "adduser addgroup chsh chfn kill pkill killall umount mount swapoff modprobe insmod rmmod "
    "depmod chroot pvcreate vgcreate lvcreate lvextend lvresize resize2fs xfs_growfs tune2fs "
    "e2fsck fsck update-grub grub-install update-initramfs update-alternatives ldconfig setcap "
    "newaliases postmap a2enmod a2dismod a2ensite a2dissite locale-gen update-ca-certificates "
    "certbot iptables-restore ip6tables-restore renice systemd-tmpfiles setenforce exportfs "
    "quotaon quotaoff";
const std::string_view writePrograms =
    "cp mv install ln touch mkdir tee truncate patch mkfifo mknod split csplit make cmake ninja "
    "meson gcc cc g++ c++ clang clang++ ld as rustc cargo go javac ar strip zip 7z convert "
    "sponge dos2unix unix2dos ssh-keygen";

ProgramRisks tableRisks(std::string_view prog, const Args& args, int depth);

namespace {

using enum Risk;

// The sub-commands of each package manager that only read.
struct VerbList {
  std::string_view program;
  std::string_view verbs;
};
constexpr VerbList packageReadVerbs[] = {
    {"apt", "list show search policy depends rdepends showsrc changelog madison help moo"},
    {"apt-get", "check changelog help"},
    {"dnf",
     "list info search repolist repoquery provides whatprovides history check-update help "
     "deplist updateinfo module-list"},
    {"yum",
     "list info search repolist provides whatprovides history check-update help deplist "
     "updateinfo"},
    {"zypper", "search se info if list-updates lu repos lr packages pa patches lp help"},
    {"apk", "info search list policy version dot stats help"},
    {"snap", "list info find search version help changes services connections"},
    {"flatpak", "list info search remote-ls remotes history help"},
    {"pip", "list show freeze check help search inspect debug config"},
    {"pip3", "list show freeze check help search inspect debug config"},
};

// systemctl by verb; every verb not listed is admin.
struct VerbRisk {
  std::string_view verbs;
  Risk risk;
};
constexpr VerbRisk systemctlVerbs[] = {
    {"cat show help status is-active is-failed is-enabled is-system-running list-jobs list-units "
     "list-unit-files list-timers list-sockets list-machines list-dependencies get-default "
     "show-environment",
     ReadOnly},
    {"start stop restart reload kill enable disable reenable preset revert mask unmask "
     "try-restart condrestart reset-failed force-reload reload-or-restart try-reload-or-restart "
     "daemon-reload daemon-reexec",
     Service},
    {"reboot poweroff halt kexec rescue emergency default isolate suspend hibernate hybrid-sleep "
     "suspend-then-hibernate soft-reboot switch-root",
     Reboot},
};

// What a rule sees of one command.
struct Call {
  std::string_view prog;
  const Args& args;
  std::string_view verb;  // firstNonFlag(args)
  int depth;

  bool any(Words options) const { return hasAny(args, options); }
  std::string_view arg(size_t i) const {
    return i < args.size() ? std::string_view(args[i]) : std::string_view();
  }
  bool someArg(bool (*pred)(std::string_view)) const {
    return std::any_of(args.begin(), args.end(), [pred](const std::string& a) { return pred(a); });
  }
};

ProgramRisks risks(std::vector<Risk> r) { return ProgramRisks{std::move(r), false, {}, nullptr}; }
ProgramRisks paths(std::vector<Risk> r) { return ProgramRisks{std::move(r), true, {}, nullptr}; }
ProgramRisks either(bool first, std::vector<Risk> a, std::vector<Risk> b) {
  return risks(first ? std::move(a) : std::move(b));
}

// Appends the risks of extra that are neither read-only nor already present.
void addMissing(std::vector<Risk>& to, const std::vector<Risk>& extra) {
  for (Risk r : extra) {
    if (r != ReadOnly && std::find(to.begin(), to.end(), r) == to.end()) to.push_back(r);
  }
}

bool isOption(std::string_view a) { return text::HasPrefix(a, "-"); }

// Programs that xargs may run on operands taken from its input: they look at the words or at
// a file's metadata only, never at a file's content, so no target needs checking.
constexpr std::string_view kOperandFreePrograms =
    "echo printf basename dirname true false expr getent id groups host dig nslookup ping "
    "whois ls stat realpath readlink";

const OptionRow kXargsRow{"xargs", "0prtxd:E:I:L:n:P:s:a:",
                          "null interactive no-run-if-empty verbose exit delimiter= eof? "
                          "replace? max-lines? max-args= max-procs= max-chars= "
                          "process-slot-var= open-tty show-limits !arg-file="};

// xargs runs its command on words read from its input (or from the file of -a), which the
// Guard never sees. So the command stays what it is only when it is read-only with known
// options and never opens its operands (echo, ls, stat, ...); any other command, and a list
// of words from a file, cannot have its targets checked: unknown.
ProgramRisks xargs(const Call& c) {
  ParsedArgs p;
  const OptionRow row{"xargs", kXargsRow.shorts, kXargsRow.longs, {},
                      -1,      OptionStyle::Gnu, false,           true};
  parseArgs(row, c.args, p);
  Args command(c.args.begin() + static_cast<std::ptrdiff_t>(p.rest), c.args.end());
  if (!p.known || p.has("a") || p.has("arg-file")) return risks({Unknown});
  if (command.empty()) return risks({ReadOnly});  // xargs runs echo
  Classification n = classify(command, c.depth + 1);
  if (!n.ReadOnly() || !inList(kOperandFreePrograms, n.program)) n.risks.push_back(Unknown);
  return ProgramRisks{std::move(n.risks), n.allArgsArePaths, std::move(n.nested),
                      std::move(n.script)};
}

ProgramRisks packageManagerVerbs(const Call& c) {
  std::string_view readVerbs;
  for (const VerbList& list : packageReadVerbs) {
    if (list.program == c.prog) readVerbs = list.verbs;
  }
  if (!(c.verb.empty() || inList(readVerbs, c.verb))) return risks({Package, Network});
  std::string_view second;
  for (size_t i = 0; i + 1 < c.args.size(); ++i) {
    if (c.args[i] == c.verb) {
      auto next = std::find_if(c.args.begin() + static_cast<std::ptrdiff_t>(i) + 1, c.args.end(),
                               [](const std::string& a) { return !isOption(a); });
      if (next != c.args.end()) second = *next;
      break;
    }
  }
  bool pip = c.prog == "pip" || c.prog == "pip3";
  // Verbs that ask a server: changelogs, searches of the store or index, outdated packages.
  if ((c.verb == "changelog") || (pip && c.verb == "search") ||
      (pip && c.verb == "list" && c.someArg([](std::string_view a) {
        return a == "-o" || a == "-u" || text::HasPrefix(a, "--outdated") ||
               text::HasPrefix(a, "--uptodate");
      })) ||
      ((c.prog == "snap" || c.prog == "flatpak") && inList("find search info remote-ls", c.verb))) {
    return risks({Network});
  }
  // dnf history undo, redo, rollback and replay change the installed packages again.
  if ((c.prog == "dnf" || c.prog == "yum") && c.verb == "history" && !second.empty() &&
      !inList("list info summary userinstalled", second)) {
    return risks({Package, Network});
  }
  if (pip && c.verb == "config" && !inList("list get debug", second)) return risks({Admin});
  return risks({ReadOnly});
}

// apt's configuration given on the command line may name commands for it to run.
ProgramRisks packageManager(const Call& c) {
  ProgramRisks r = packageManagerVerbs(c);
  if (inList("apt apt-get aptitude", c.prog) && aptConfigRuns(c.args)) r.risks.push_back(Unknown);
  return r;
}

ProgramRisks pacman(const Call& c) {
  std::string_view first = c.arg(0);
  bool reads = c.verb.empty()
                   ? text::HasPrefix(first, "-Q") || text::HasPrefix(first, "-F") ||
                         inList("-Ss -Si -Sl -Sg", first)
                   : text::HasPrefix(first, "-Q") || first == "-Ss" ||
                         (first.size() == 3 && text::HasPrefix(first, "-S") && first[2] == 'i');
  return either(reads, {ReadOnly}, {Package, Network});
}

// rpm's install, upgrade, freshen and erase modes written as a group (-ivh, -Uvh); in query and
// verify mode (-qi) the letter i asks for information instead.
bool rpmGroupChanges(std::string_view a) {
  return shortGroupHasAny(a, "UFe") || (shortGroupHasAny(a, "i") && !shortGroupHasAny(a, "qV"));
}

ProgramRisks gitVerb(std::string_view verb, const Args& args) {
  if (inList("pull push clone fetch submodule", verb)) return risks({Network, Write});
  if (verb == "ls-remote") return risks({Network});
  if (inList("log show diff grep help blame reflog status ls-tree version ls-files shortlog "
             "cat-file describe rev-parse whatchanged",
             verb)) {
    return risks({ReadOnly});
  }
  if (verb == "config") {
    return either(hasAny(args, {"--get", "--list", "-l", "--get-all", "--get-regexp"}), {ReadOnly},
                  {Write});
  }
  if (verb == "remote") {
    return either(hasNonFlagAfterVerb(args, "remote") && !hasAny(args, {"show", "-v", "get-url"}),
                  {Write}, {ReadOnly});
  }
  if (verb == "tag") {
    return either(hasNonFlagAfterVerb(args, "tag") && !hasAny(args, {"-l", "--list"}), {Write},
                  {ReadOnly});
  }
  if (verb == "branch") {
    return either(hasNonFlagAfterVerb(args, "branch") &&
                      !hasAny(args, {"-l", "--list", "-a", "-r", "-v", "-vv"}),
                  {Write}, {ReadOnly});
  }
  return risks({Write});
}

// git's own options -C and -c take a separate value, so in git -C dir pull the verb is pull,
// not dir: the risks of that command are added to those of the first non-option word. Every
// global option that changes what git runs or where it works makes the command unknown.
ProgramRisks git(const Call& c) {
  ProgramRisks r = gitVerb(c.verb, c.args);
  Args command = skipFlags(c.args, {"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                    "--super-prefix", "--config-env"});
  std::string_view verb = command.empty() ? std::string_view() : std::string_view(command[0]);
  if (verb != c.verb) addMissing(r.risks, gitVerb(verb, command).risks);
  ProgramRisks checked = gitRisks(c.args, gitVerb);
  addMissing(r.risks, checked.risks);
  if (std::find(checked.risks.begin(), checked.risks.end(), ReadOnly) == checked.risks.end()) {
    r.risks.erase(std::remove(r.risks.begin(), r.risks.end(), ReadOnly), r.risks.end());
  }
  return r;
}

bool scpRemote(std::string_view a) { return a.find(':') != std::string_view::npos && !isOption(a); }

// The verb of a program whose row knows its value options (systemctl -p status restart x: the
// verb is restart); the first non-option word for a program without a row.
std::string_view rowVerb(const Call& c) {
  const OptionRow* row = optionRow(c.prog);
  if (row == nullptr) return c.verb;
  ParsedArgs p;
  parseArgs(*row, c.args, p);
  return p.operands.empty() ? std::string_view() : p.operands[0];
}

ProgramRisks systemctl(const Call& c) {
  std::string_view verb = rowVerb(c);
  if (verb.empty()) return risks({ReadOnly});
  for (const VerbRisk& row : systemctlVerbs) {
    if (inList(row.verbs, verb)) return risks({row.risk});
  }
  return risks({Admin});
}

// docker's options before the verb may name another daemon (-H, --context, --config); after a
// reading verb no option writes or runs anything.
ProgramRisks docker(const Call& c) {
  bool otherDaemon = false;
  for (const std::string& a : c.args) {
    if (a == c.verb) break;
    if (!inList("-D --debug --log-level -l", a) && !text::HasPrefix(a, "--log-level=")) {
      otherDaemon = true;
    }
  }
  if (inList("ps top logs port diff info stats events images history inspect version", c.verb)) {
    return otherDaemon ? risks({Unknown}) : risks({ReadOnly});
  }
  if (inList("rm rmi prune system", c.verb)) return risks({Admin, Delete});
  return risks({Admin, Network});
}

bool systemdToolReads(std::string_view verb) {
  return verb.empty() || text::HasPrefix(verb, "list") ||
         inList(
             "status show query statistics dns domain info cat-config timesync-status "
             "show-timesync tree introspect user-status session-status seat-status",
             verb);
}

// resolvectl's look-ups ask DNS servers.
ProgramRisks systemdTool(const Call& c) {
  std::string_view verb = rowVerb(c);
  if (c.prog == "resolvectl" && inList("query service openpgp tlsa", verb)) {
    return risks({Network});
  }
  // resolvectl dns LINK SERVER... and domain LINK DOMAIN... set what they show.
  if (c.prog == "resolvectl" && inList("dns domain", verb)) {
    size_t words = std::count_if(c.args.begin(), c.args.end(),
                                 [](const std::string& a) { return !isOption(a); });
    if (words > 2) return risks({Admin});
  }
  return either(systemdToolReads(verb), {ReadOnly}, {Admin});
}

ProgramRisks journalctl(const Call& c) {
  ProgramRisks r;
  for (const std::string& a : c.args) {
    if (text::HasPrefix(a, "--vacuum")) addMissing(r.risks, {Delete});
    if (inList("--rotate --flush --relinquish-var --sync --setup-keys", a)) {
      addMissing(r.risks, {Admin});
    }
  }
  if (r.risks.empty()) r.risks = {ReadOnly};
  return r;
}

bool firewallQuery(std::string_view a) {
  return text::HasPrefix(a, "--list") || text::HasPrefix(a, "--get") ||
         text::HasPrefix(a, "--query") || text::HasPrefix(a, "--zone") ||
         text::HasPrefix(a, "--info") || a == "--state" || a == "--permanent";
}

bool curlSavesGroup(std::string_view a) { return shortGroupHasAny(a, "oOTcD"); }

// kill only lists signals when its first argument asks for the list and nothing later is an
// option (kill -KILL $! -l signals the process).
ProgramRisks kill(const Call& c) {
  bool lists = inList("-l -L --list --table", c.arg(0)) &&
               std::none_of(c.args.begin() + 1, c.args.end(),
                            [](const std::string& a) { return isOption(a); });
  return either(lists, {ReadOnly}, {Admin});
}

// nft joins its arguments into one command line, in which ";" and newlines separate commands:
// a listing stays one only as a single command.
ProgramRisks nft(const Call& c) {
  static const OptionRow row{"nft", "acdejnNsStuyf:I:",
                             "handle check echo json numeric file= includepath= "
                             "stateless service terse guid numeric-priority numeric-protocol "
                             "numeric-time"};
  ParsedArgs p;
  parseArgs(row, c.args, p);
  bool several = std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) {
    return a.find_first_of(";\n") != std::string::npos;
  });
  if (p.has("c") || p.has("check")) return p.known ? risks({ReadOnly}) : risks({Admin});
  std::string_view verb = p.operands.empty() ? std::string_view() : p.operands[0];
  bool reads = inList("list describe", verb) && !several && p.known;
  return either(reads, {ReadOnly}, {Admin});
}

ProgramRisks wget(const Call& c) {
  bool toStdout =
      c.any({"-O-", "--output-document=-", "--spider", "-qO-"}) || (c.any({"-O"}) && c.any({"-"}));
  return either(toStdout, {Network}, {Network, Download, Write});
}

ProgramRisks mount(const Call& c) {
  if (c.args.empty()) return risks({ReadOnly});
  bool lists = onlyFlags(c.args, {"-l", "--show-labels", "-t", "--types", "-v"}) &&
               !hasNonFlag(c.args, {"-t", "--types"});
  return either(lists, {ReadOnly}, {Admin});
}

constexpr std::string_view kCryptsetupDestructive =
    "erase luksErase reencrypt luksFormat luksKillSlot luksRemoveKey";

// cryptsetup's options before the action often take values (--type luks2 luksFormat), so a
// destroying action is recognised wherever it stands.
bool cryptsetupDestroys(const Call& c) {
  return inList(kCryptsetupDestructive, c.verb) ||
         std::any_of(c.args.begin(), c.args.end(),
                     [](const std::string& a) { return inList(kCryptsetupDestructive, a); });
}

ProgramRisks cryptsetup(const Call& c) {
  if (cryptsetupDestroys(c)) return risks({Destructive});
  if (inList("isLuks status luksDump luksUUID bitlkDump tcryptDump", c.verb)) {
    return risks({ReadOnly});
  }
  return risks({Admin});
}

// sysctl writes with -w, -p (--load) and --system, also as --load=FILE, -pFILE or inside a
// group of short options, and with an assignment such as net.ipv4.ip_forward=1.
bool sysctlWrites(std::string_view a) {
  return inList("-w --write -p --load --system", a) || text::HasPrefix(a, "--write=") ||
         text::HasPrefix(a, "--load=") || shortGroupHasAny(a, "wp") ||
         (a.find('=') != std::string_view::npos && !isOption(a));
}

// cmake -E runs one of its own commands; every other use configures or builds a project, which
// runs whatever the project's files say.
ProgramRisks cmake(const Call& c) {
  if (c.arg(0) != "-E") return risks({Unknown});
  std::string_view command = c.arg(1);
  if (inList("echo echo_append capabilities environment compare_files sha256sum md5sum "
             "sha1sum sha512sum cat",
             command)) {
    return risks({ReadOnly});
  }
  if (inList("rm remove remove_directory", command)) return paths({Delete});
  if (inList("copy copy_if_different copy_directory make_directory touch touch_nocreate rename "
             "create_symlink create_hardlink",
             command)) {
    return paths({Write});
  }
  return risks({Unknown});
}

// ldd runs the dynamic loader a file names for itself, so it is only read-only for the system's
// own programs and libraries.
ProgramRisks ldd(const Call& c) {
  bool system = std::all_of(c.args.begin(), c.args.end(), [](const std::string& a) {
    if (isOption(a))
      return inList(
          "-d -r -u -v --data-relocs --function-relocs --unused "
          "--verbose",
          a);
    return (text::HasPrefix(a, "/usr/") || text::HasPrefix(a, "/bin/") ||
            text::HasPrefix(a, "/sbin/") || text::HasPrefix(a, "/lib")) &&
           a.find("/..") == std::string::npos;
  });
  return either(system, {ReadOnly}, {Unknown});
}

// The name a word of export, declare, local, typeset or readonly sets.
std::string_view declaredName(std::string_view a) {
  return a.substr(0, std::min(a.find_first_of("=+["), a.size()));
}

// export (and declare -x) hands the variable to every later command: only the harmless names
// may be exported. The others may set any variable but those that change how commands are found
// or run.
ProgramRisks declares(const Call& c) {
  bool exports = c.prog == "export" || c.someArg([](std::string_view a) {
    return shortGroupHasAny(a, "x") || a == "-x";
  });
  for (const std::string& a : c.args) {
    if (isOption(a)) {
      if (a.find_first_not_of("-aAfFgilprtuxI") != std::string::npos) return risks({Unknown});
      continue;
    }
    std::string_view name = declaredName(a);
    if (specialShellVariable(name)) return risks({Unknown});
    if (exports && !harmlessAssignment(a.find('=') == std::string::npos ? a + "=" : a)) {
      return risks({Unknown});
    }
  }
  return risks({ReadOnly});
}

// printf -v NAME assigns the output to a variable.
ProgramRisks printfBuiltin(const Call& c) {
  for (size_t i = 0; i + 1 < c.args.size(); ++i) {
    if (c.args[i] == "--") break;
    if (c.args[i] == "-v" && specialShellVariable(declaredName(c.args[i + 1]))) {
      return risks({Unknown});
    }
    if (text::HasPrefix(c.args[i], "-v") && c.args[i].size() > 2 &&
        specialShellVariable(declaredName(std::string_view(c.args[i]).substr(2)))) {
      return risks({Unknown});
    }
  }
  return risks({ReadOnly});
}

ProgramRisks aptCache(const Call& c) {
  std::string_view verb = rowVerb(c);
  if (verb.empty() || inList("policy show showpkg showsrc search depends rdepends madison stats "
                             "dump dumpavail pkgnames unmet showauto",
                             verb)) {
    return risks({ReadOnly});
  }
  if (verb == "gencaches") return risks({Admin});
  return risks({Unknown});
}

ProgramRisks systemdAnalyze(const Call& c) {
  if (c.someArg([](std::string_view a) {
        // Another machine, or units and generators (programs) taken from another root.
        return a == "-H" || a == "-M" || text::HasPrefix(a, "--host") ||
               text::HasPrefix(a, "--machine") ||
               (text::HasPrefix(a, "--gen") && a != "--generators=no") ||
               text::HasPrefix(a, "--root") || text::HasPrefix(a, "--image");
      })) {
    return risks({Unknown});
  }
  std::string_view verb = c.verb;
  if (verb.empty() ||
      inList("time blame critical-chain plot dot dump cat-config unit-files unit-paths "
             "exit-status capability condition syscall-filter filesystems calendar timestamp "
             "timespan security inspect-elf fdstore verify image-policy has-tpm2 pcrs "
             "architectures smbios11",
             verb)) {
    return risks({ReadOnly});
  }
  // Without a value these show the setting; with one they change it.
  if (inList("log-level log-target service-watchdogs", verb) &&
      !hasNonFlagAfterVerb(c.args, verb)) {
    return risks({ReadOnly});
  }
  return risks({Admin});
}

// nmcli: the documented changing words first; otherwise only showing the objects or their
// status is read-only (other verbs rescan, set host names or export files).
ProgramRisks nmcli(const Call& c) {
  if (c.any({"modify", "up", "down", "add", "delete", "del", "reload", "import", "connect",
             "disconnect", "on", "off", "set", "edit", "clone"})) {
    return risks({Admin});
  }
  static const OptionRow row{"nmcli", "tpaf:m:g:c:e:w:",
                             "terse pretty ask fields= mode= get-values= colors= escape= wait="};
  ParsedArgs p;
  parseArgs(row, c.args, p);
  bool shows = p.operands.size() < 2 || inList("show status", p.operands[1]);
  return either(p.known && shows, {ReadOnly}, {Unknown});
}

// rsync writes its destination; the --delete family and --remove-source-files delete.
ProgramRisks rsync(const Call& c) {
  ProgramRisks r = risks({Write});
  if (c.someArg(scpRemote)) r.risks.push_back(Network);
  if (c.someArg([](std::string_view a) {
        return text::HasPrefix(a, "--del") || text::HasPrefix(a, "--remove-source-files") ||
               text::HasPrefix(a, "--remove-sent-files");
      })) {
    r.risks.push_back(Delete);
  }
  return r;
}

using RuleFn = ProgramRisks (*)(const Call&);

// One row of the rule tables: the programs it covers and the rule.
struct Rule {
  std::string_view programs;
  RuleFn decide;
};

constexpr Rule kRules[] = {
    // Files, deletion and permissions.
    {"cp mv ln", [](const Call& c) { return copyRisks(c.prog, c.args); }},
    {"tee touch mkdir truncate", [](const Call&) { return paths({Write}); }},
    {"install", [](const Call& c) { return installRisks(c.args); }},
    {"mkfifo",
     [](const Call& c) {
       return paths({c.someArg([](std::string_view a) {
         return a == "-m" || text::HasPrefix(a, "--mode") || shortGroupHasAny(a, "m") ||
                text::HasPrefix(a, "-m");
       })
                         ? Admin
                         : Write});
     }},
    {"mknod", [](const Call&) { return paths({Admin}); }},
    {"rm rmdir unlink", [](const Call&) { return paths({Delete}); }},
    {"shred", [](const Call&) { return paths({Destructive}); }},
    {"chmod chown chgrp chattr setfacl", [](const Call&) { return paths({Admin}); }},
    {"xz lz4 lzma zstd gzip bzip2 unxz unzstd gunzip bunzip2",
     [](const Call& c) {
       if (c.any({"-l", "--list", "-t", "--test", "-c", "--stdout", "--to-stdout"})) {
         return risks({ReadOnly});
       }
       return paths({Write});
     }},
    {"tar bsdtar", [](const Call& c) { return tarRisks(c.args); }},
    // Extracting: the members name their own targets, a protected file of the root among them.
    {"unzip",
     [](const Call& c) {
       return either(c.any({"-l", "-v", "-t", "-Z", "-p"}), {ReadOnly}, {Write, Unknown});
     }},
    {"7z ar", [](const Call& c) { return archiverRisks(c.prog, c.args); }},
    {"ld as strip", [](const Call& c) { return binutilsRisks(c.prog, c.args); }},
    {"patch",
     [](const Call&) {
       return risks({Write, Unknown});
     }},
    {"sed", [](const Call& c) { return sedRisks(c.args); }},
    {"find", [](const Call& c) { return findRisks(c.args, c.depth); }},
    {"xxd", [](const Call& c) { return xxdRisks(c.args); }},
    {"xargs", xargs},
    {"command", [](const Call&) { return risks({ReadOnly}); }},  // only the lookup form -v, -V

    // Interpreters and interactive monitors.
    {"awk gawk mawk nawk", [](const Call& c) { return awkRisks(c.prog, c.args); }},
    {"perl python python3 ruby node lua php tclsh Rscript",
     [](const Call&) { return risks({Unknown}); }},
    {"top atop htop iotop",
     [](const Call& c) {
       return either(c.any({"-b", "--batch"}), {ReadOnly}, {Unknown});
     }},

    // Packages.
    {"apt apt-get aptitude dnf microdnf yum zypper apk snap flatpak pip pip3", packageManager},
    {"apt-mark",
     [](const Call& c) {
       return either(inList("showhold showauto showmanual", c.verb), {ReadOnly}, {Package});
     }},
    {"dpkg-reconfigure add-apt-repository debconf-set-selections",
     [](const Call&) { return risks({Package}); }},
    {"rpm",
     [](const Call& c) {
       bool changes = c.any({"-i", "--install", "-U", "--upgrade", "-e", "--erase", "-F",
                             "--freshen", "--import", "--rebuilddb"}) ||
                      c.someArg(rpmGroupChanges);
       return either(changes, {Package}, {ReadOnly});
     }},
    {"dpkg",
     [](const Call& c) {
       return either(
           c.any({"-i", "--install", "-r", "--remove", "-P", "--purge", "--configure", "--unpack",
                  "-a", "--set-selections", "--clear-selections", "--add-architecture",
                  "--remove-architecture", "-x", "--extract", "-b", "--build"}),
           {Package}, {ReadOnly});
     }},
    {"pacman", pacman},

    // Version control.
    {"git", git},

    // Builders and tools that run programs of their own.
    {"make ninja meson cargo go javac convert", [](const Call&) { return risks({Unknown}); }},
    {"cmake", cmake},
    {"gcc cc g++ c++ clang clang++", [](const Call& c) { return compilerRisks(c.args); }},
    {"zip", [](const Call& c) { return zipRisks(c.args); }},
    {"split",
     [](const Call& c) {
       bool filters = c.someArg([](std::string_view a) { return text::HasPrefix(a, "--fi"); });
       return either(filters, {Write, Unknown}, {Write});
     }},
    {"ssh-keygen",
     [](const Call& c) {
       // Without -f it writes the keys or known_hosts below the home directory.
       return either(c.any({"-f"}), {Write}, {Write, Unknown});
     }},
    {"ldd", ldd},
    {"hash",
     [](const Call& c) {
       return either(
           c.someArg([](std::string_view a) { return shortGroupHasAny(a, "p") || a == "-p"; }),
           {Unknown}, {ReadOnly});
     }},
    {"export declare typeset local readonly", declares},
    {"printf", printfBuiltin},
    {"apt-cache", aptCache},
    {"systemd-analyze", systemdAnalyze},

    // Network configuration and transfer.
    {"ip", [](const Call& c) { return classifyIP(c.args); }},
    {"wg iw",
     [](const Call& c) {
       if (c.any(
               {"set", "add", "del", "connect", "disconnect", "setconf", "addconf", "syncconf"})) {
         return risks({Admin});
       }
       // iw has many changing commands (join, scan, switch, ...): only its listings read.
       std::string_view last =
           c.args.empty() ? std::string_view() : std::string_view(c.args.back());
       bool reads = c.prog == "wg" || c.args.empty() ||
                    inList("dev list phy info link dump get help version", last);
       return either(reads, {ReadOnly}, {Admin});
     }},
    {"tc bridge",
     [](const Call& c) {
       // -batch (any abbreviation of it) and -force read commands from a file.
       if (c.someArg([](std::string_view a) {
             if (!text::HasPrefix(a, "-")) return false;
             std::string_view w = a.substr(text::HasPrefix(a, "--") ? 2 : 1);
             return !w.empty() && (std::string_view("batch").starts_with(w) ||
                                   std::string_view("force").starts_with(w));
           })) {
         return risks({Admin});
       }
       if (c.verb.empty()) return risks({ReadOnly});
       bool shows = c.any({"show", "list", "ls"}) &&
                    !c.any({"add", "del", "delete", "replace", "change", "set", "flush"});
       // The verb is the word after the object, matched by prefix in an order of the program's
       // own (tc qdisc a is add): only a whole listing verb there reads.
       std::vector<std::string_view> words;
       for (size_t i = 0; i < c.args.size(); ++i) {
         if (inList("-n -netns -cf -conf", c.args[i]))
           ++i;
         else if (!isOption(c.args[i]))
           words.push_back(c.args[i]);
       }
       shows = shows && (words.size() < 2 || inList("show list ls help", words[1]));
       return either(shows, {ReadOnly}, {Admin});
     }},
    {"nft", nft},
    {"nmcli", nmcli},
    {"iptables ip6tables ebtables arptables iptables-nft ip6tables-nft iptables-legacy "
     "ip6tables-legacy",
     [](const Call& c) {
       return either(onlyFlags(c.args, {"-L", "--list", "-S", "--list-rules", "-n", "--numeric",
                                        "-v", "--verbose", "-t", "--table", "-x", "--line-numbers",
                                        "-C", "--check"}),
                     {ReadOnly}, {Admin});
     }},
    {"iptables-save ip6tables-save", [](const Call&) { return risks({ReadOnly}); }},
    {"firewall-cmd",
     [](const Call& c) {
       return either(std::all_of(c.args.begin(), c.args.end(),
                                 [](const std::string& a) { return firewallQuery(a); }),
                     {ReadOnly}, {Admin});
     }},
    {"ethtool",
     [](const Call& c) {
       return either(
           c.any({"-s",
                  "--change",
                  "-K",
                  "--features",
                  "--offload",
                  "-G",
                  "--set-ring",
                  "-A",
                  "--pause",
                  "-C",
                  "--coalesce",
                  "-L",
                  "--set-channels",
                  "-E",
                  "--change-eeprom",
                  "-f",
                  "--flash",
                  "-r",
                  "--negotiate",
                  "-p",
                  "--identify",
                  "--reset",
                  "-X",
                  "-N",
                  "-U"}) ||
               c.someArg([](std::string_view a) {
                 return text::HasPrefix(a, "--set") || a == "-W" || a == "--set-dump";
               }),
           {Admin},
           c.any({"-w", "--get-dump"}) ? std::vector<Risk>{Unknown} : std::vector<Risk>{ReadOnly});
     }},
    {"ufw",
     [](const Call& c) {
       bool reads = inList("status show version", c.verb) ||
                    (c.verb == "app" && inList("list info", c.arg(1)));
       return either(reads, {ReadOnly}, {Admin});
     }},
    {"curl",
     [](const Call& c) {
       bool saves = c.any({"-o", "--output", "-O", "--remote-name", "--remote-name-all", "-T",
                           "--upload-file", "-c", "--cookie-jar", "-D", "--dump-header"}) ||
                    c.someArg(curlSavesGroup);
       return either(saves, {Network, Download, Write}, {Network});
     }},
    {"wget aria2c", wget},
    {"rsync", rsync},
    {"ssh scp sftp", [](const Call& c) { return sshRisks(c.prog, c.args); }},
    {"socat", [](const Call& c) { return socatRisks(c.args); }},
    {"openssl", [](const Call& c) { return opensslRisks(c.args); }},

    // Services, containers and system managers.
    {"systemctl", systemctl},
    {"service",
     [](const Call& c) {
       return either(c.any({"--status-all"}) || c.arg(1) == "status", {ReadOnly}, {Service});
     }},
    {"sshd",
     [](const Call& c) {
       return either(c.any({"-t", "-T", "-G"}), {ReadOnly}, {Service});
     }},
    {"nginx httpd apachectl apache2ctl",
     [](const Call& c) {
       return either(
           c.any({"-t", "-T", "-v", "-V", "-S", "-M", "-l", "-L"}) || c.verb == "configtest",
           {ReadOnly}, {Service});
     }},
    {"docker podman nerdctl", docker},
    {"busctl loginctl localectl machinectl networkctl resolvectl coredumpctl hostnamectl "
     "timedatectl",
     systemdTool},
    {"journalctl", journalctl},
    {"hostname", [](const Call& c) { return either(!c.verb.empty(), {Admin}, {ReadOnly}); }},
    {"crontab", [](const Call& c) { return either(c.any({"-l"}), {ReadOnly}, {Admin}); }},
    {"init telinit",
     [](const Call& c) { return either(inList("0 6", c.verb), {Reboot}, {Admin}); }},
    {"halt reboot poweroff shutdown", [](const Call&) { return risks({Reboot}); }},

    // Storage, kernel and system settings.
    {"mount", mount},
    {"swapon",
     [](const Call& c) {
       // Only the listing options: swapon -s -a would also turn every swap area on.
       bool lists = c.args.empty() ||
                    (c.any({"--show", "-s", "--summary"}) &&
                     std::all_of(c.args.begin(), c.args.end(), [](const std::string& a) {
                       return inList("--show -s --summary --noheadings --bytes --raw -h", a) ||
                              text::HasPrefix(a, "--show=");
                     }));
       return either(lists, {ReadOnly}, {Admin});
     }},
    {"zfs",
     [](const Call& c) {
       if (c.verb == "destroy") return risks({Destructive});
       return either(inList("list get status", c.verb), {ReadOnly}, {Admin});
     }},
    {"cryptsetup", cryptsetup},
    {"pvs lvs vgs pvscan lvscan vgscan pvdisplay lvdisplay vgdisplay",
     [](const Call&) { return risks({ReadOnly}); }},
    {"smartctl",
     [](const Call& c) {
       return either(c.any({"-t", "--test", "-s", "--smart", "-o", "--offlineauto", "-S",
                            "--saveauto", "-X", "--abort"}),
                     {Admin}, {ReadOnly});
     }},
    {"sysctl", [](const Call& c) { return either(c.someArg(sysctlWrites), {Admin}, {ReadOnly}); }},
    {"date",
     [](const Call& c) {
       if (c.any({"-s", "--set"})) return risks({Admin});
       ParsedArgs p;
       parseArgs(*optionRow("date"), c.args, p);
       // An operand other than +FORMAT is a new date and time.
       bool sets = std::any_of(p.operands.begin(), p.operands.end(),
                               [](std::string_view o) { return !text::HasPrefix(o, "+"); });
       if (sets) return risks({Admin});
       return either(p.known, {ReadOnly}, {Unknown});
     }},
    {"kill", kill},
    {"dmesg",
     [](const Call& c) {
       return either(c.any({"-c", "-C", "--clear", "--read-clear", "-D", "-E", "-n",
                            "--console-off", "--console-on", "--console-level"}),
                     {Admin}, {ReadOnly});
     }},
    {"visudo",
     [](const Call& c) {
       return either(c.any({"-c", "--check"}), {ReadOnly}, {Admin});
     }},
};

// Splits a space-separated list into its words (views into the list).
std::vector<std::string_view> words(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    size_t end = std::min(list.find(' '), list.size());
    if (end > 0) out.push_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return out;
}

const std::unordered_map<std::string_view, RuleFn>& ruleIndex() {
  static const std::unordered_map<std::string_view, RuleFn> index = [] {
    std::unordered_map<std::string_view, RuleFn> m;
    for (const Rule& rule : kRules) {
      for (std::string_view program : words(rule.programs)) {
        TIDEWELL_CHECK(m.emplace(program, rule.decide).second, "program in two rule rows");
      }
    }
    return m;
  }();
  return index;
}

// The fixed lists in the order in which they are consulted.
struct FixedList {
  const std::string_view* programs;
  Risk risk;
  bool allArgsArePaths;
};

const std::unordered_map<std::string_view, FixedList>& listIndex() {
  static const std::unordered_map<std::string_view, FixedList> index = [] {
    const FixedList kLists[] = {
        {&readOnlyPrograms, ReadOnly, false},
        {&networkPrograms, Network, false},
        {&destructivePrograms, Destructive, true},
        {&adminPrograms, Admin, false},
        {&writePrograms, Write, false},
    };
    std::unordered_map<std::string_view, FixedList> m;
    for (const FixedList& list : kLists) {
      for (std::string_view program : words(*list.programs)) m.emplace(program, list);
    }
    return m;
  }();
  return index;
}

// Programs whose rule reads every option itself, and programs whose row is checked whatever the
// rule says (their writing options have rows of their own).
constexpr std::string_view kSelfChecked =
    "sed find tar bsdtar git openssl ssh scp sftp socat xxd ip iptables ip6tables ebtables "
    "arptables iptables-nft ip6tables-nft iptables-legacy ip6tables-legacy firewall-cmd nmcli "
    "nft kill mount swapon xargs command docker podman nerdctl wg iw tc bridge ethtool ufw "
    "systemd-analyze cmake gcc cc g++ c++ clang clang++ zip split unzip 7z ar patch date pacman "
    "export declare typeset local readonly printf hash awk gawk mawk nawk";
constexpr std::string_view kAlwaysChecked =
    "gzip gunzip xz unxz lzma bzip2 bunzip2 zstd unzstd lz4 curl wget aria2c rsync nc "
    "netcat ncat telnet";

// How a program's options are checked after its rule or list has spoken, looked up once per
// command: every command of every script comes here.
enum class OptionCheck { Generic, Self, Always };

OptionCheck optionCheckOf(std::string_view prog) {
  static const std::unordered_map<std::string_view, OptionCheck> index = [] {
    std::unordered_map<std::string_view, OptionCheck> m;
    for (std::string_view p : words(kSelfChecked)) m.emplace(p, OptionCheck::Self);
    for (std::string_view p : words(kAlwaysChecked)) m.emplace(p, OptionCheck::Always);
    return m;
  }();
  auto found = index.find(prog);
  return found == index.end() ? OptionCheck::Generic : found->second;
}

}  // namespace

ProgramRisks programRisks(std::string_view prog, const Args& args, int depth) {
  ProgramRisks r = tableRisks(prog, args, depth);
  OptionCheck check = optionCheckOf(prog);
  if (check == OptionCheck::Self) return r;
  bool readsOnly = std::all_of(r.risks.begin(), r.risks.end(),
                               [](Risk x) { return x == ReadOnly || x == Network; });
  if (!readsOnly && check != OptionCheck::Always) return r;
  return checkedOptions(prog, args, std::move(r));
}

ProgramRisks tableRisks(std::string_view prog, const Args& args, int depth) {
  Call call{prog, args, firstNonFlag(args), depth};
  const std::unordered_map<std::string_view, RuleFn>& rules = ruleIndex();
  if (auto rule = rules.find(prog); rule != rules.end()) return rule->second(call);
  const std::unordered_map<std::string_view, FixedList>& lists = listIndex();
  auto list = lists.find(prog);
  bool found = list != lists.end();
  // mkfs.ext4 and its kind rank with the destructive list, before the admin and write lists.
  if (found && list->second.risk != Admin && list->second.risk != Write) {
    return ProgramRisks{{list->second.risk}, list->second.allArgsArePaths, {}, nullptr};
  }
  if (prog.size() >= 5 && text::HasPrefix(prog, "mkfs.")) return paths({Destructive});
  if (found) return ProgramRisks{{list->second.risk}, list->second.allArgsArePaths, {}, nullptr};
  return risks({Unknown});
}

}  // namespace tidewell::policy
