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

// tar and bsdtar: listing unless the mode letters or --list say otherwise.
ProgramRisks tar(const Call& c) {
  std::string_view first = c.arg(0);
  std::string_view mode = text::HasPrefix(first, "--") ? std::string_view() : first;
  if (text::HasPrefix(mode, "-")) mode.remove_prefix(1);
  bool lists = mode.find('t') != std::string_view::npos &&
               mode.find_first_of("cxruA") == std::string_view::npos;
  return either(c.any({"--list"}) || lists, {ReadOnly}, {Write});
}

bool sedInPlace(std::string_view a) {
  return text::HasPrefix(a, "-i") || text::HasPrefix(a, "--in-place") ||
         (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('i') != std::string_view::npos);
}

ProgramRisks xargs(const Call& c) {
  Args command = skipFlags(
      c.args, {"-n", "-I", "-P", "-d", "-L", "-s", "-E", "-a", "--max-args", "--max-procs",
               "--delimiter", "--arg-file", "--max-chars", "--process-slot-var"});
  if (command.empty()) return risks({ReadOnly});  // xargs runs echo
  Classification n = classify(command, c.depth + 1);
  return ProgramRisks{std::move(n.risks), n.allArgsArePaths, std::move(n.nested),
                      std::move(n.script)};
}

ProgramRisks packageManager(const Call& c) {
  std::string_view readVerbs;
  for (const VerbList& list : packageReadVerbs) {
    if (list.program == c.prog) readVerbs = list.verbs;
  }
  return either(c.verb.empty() || inList(readVerbs, c.verb), {ReadOnly}, {Package, Network});
}

ProgramRisks pacman(const Call& c) {
  std::string_view first = c.arg(0);
  bool reads =
      c.verb.empty()
          ? text::HasPrefix(first, "-Q") || text::HasPrefix(first, "-F") || inList("-Ss -Si -Sl -Sg", first)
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
// not dir: the risks of that command are added to those of the first non-option word.
ProgramRisks git(const Call& c) {
  ProgramRisks r = gitVerb(c.verb, c.args);
  Args command = skipFlags(c.args, {"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                    "--super-prefix", "--config-env"});
  std::string_view verb = command.empty() ? std::string_view() : std::string_view(command[0]);
  if (verb != c.verb) addMissing(r.risks, gitVerb(verb, command).risks);
  return r;
}

bool scpRemote(std::string_view a) { return a.find(':') != std::string_view::npos && !isOption(a); }

ProgramRisks copyRemote(const Call& c) {
  ProgramRisks r = risks({Write});
  if (c.someArg(scpRemote)) r.risks.push_back(Network);
  r.allArgsArePaths = c.prog == "scp";
  return r;
}

ProgramRisks openssl(const Call& c) {
  if (inList("ocsp s_time s_client", c.verb)) return risks({Network});
  if (inList("ca ec req rsa cms enc pkey rand x509 dgst smime genrsa pkcs12 dhparam ecparam "
             "genpkey",
             c.verb)) {
    return either(c.any({"-out", "-keyout", "-new", "-newkey"}), {Write}, {ReadOnly});
  }
  return risks({ReadOnly});
}

ProgramRisks systemctl(const Call& c) {
  if (c.verb.empty()) return risks({ReadOnly});
  for (const VerbRisk& row : systemctlVerbs) {
    if (inList(row.verbs, c.verb)) return risks({row.risk});
  }
  return risks({Admin});
}

ProgramRisks docker(const Call& c) {
  if (inList("ps top logs port diff info stats events images history inspect version", c.verb)) {
    return risks({ReadOnly});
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
  return text::HasPrefix(a, "--list") || text::HasPrefix(a, "--get") || text::HasPrefix(a, "--query") ||
         text::HasPrefix(a, "--zone") || text::HasPrefix(a, "--info") || a == "--state" || a == "--permanent";
}

bool curlSavesGroup(std::string_view a) { return shortGroupHasAny(a, "oOTcD"); }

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

using RuleFn = ProgramRisks (*)(const Call&);

// One row of the rule tables: the programs it covers and the rule.
struct Rule {
  std::string_view programs;
  RuleFn decide;
};

constexpr Rule kRules[] = {
    // Files, deletion and permissions.
    {"cp mv ln tee touch mkdir install mkfifo truncate",
     [](const Call&) { return paths({Write}); }},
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
    {"tar bsdtar", tar},
    {"unzip",
     [](const Call& c) {
       return either(c.any({"-l", "-v", "-t", "-Z", "-p"}), {ReadOnly}, {Write});
     }},
    {"sed",
     [](const Call& c) { return c.someArg(sedInPlace) ? paths({Write}) : risks({ReadOnly}); }},
    {"find", [](const Call& c) { return classifyFind(c.args, c.depth); }},
    {"xargs", xargs},
    {"command", [](const Call&) { return risks({ReadOnly}); }},  // only the lookup form -v, -V

    // Interpreters and interactive monitors.
    {"awk gawk mawk nawk perl python python3 ruby node lua php tclsh Rscript",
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

    // Network configuration and transfer.
    {"ip", [](const Call& c) { return classifyIP(c.args); }},
    {"wg iw",
     [](const Call& c) {
       return either(
           c.any({"set", "add", "del", "connect", "disconnect", "setconf", "addconf", "syncconf"}),
           {Admin}, {ReadOnly});
     }},
    {"tc bridge",
     [](const Call& c) {
       if (c.verb.empty()) return risks({ReadOnly});
       bool shows = c.any({"show", "list", "ls"}) &&
                    !c.any({"add", "del", "delete", "replace", "change", "set", "flush"});
       return either(shows, {ReadOnly}, {Admin});
     }},
    {"nft",
     [](const Call& c) {
       return either(inList("list describe", c.verb) || c.any({"-c", "--check"}), {ReadOnly},
                     {Admin});
     }},
    {"nmcli",
     [](const Call& c) {
       return either(c.any({"modify", "up", "down", "add", "delete", "del", "reload", "import",
                            "connect", "disconnect", "on", "off", "set", "edit", "clone"}),
                     {Admin}, {ReadOnly});
     }},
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
       return either(c.any({"-s",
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
                            "-U"}),
                     {Admin}, {ReadOnly});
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
    {"scp rsync", copyRemote},
    {"openssl", openssl},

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
     [](const Call& c) { return either(systemdToolReads(c.verb), {ReadOnly}, {Admin}); }},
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
       return either(c.args.empty() || c.any({"--show", "-s", "--summary"}), {ReadOnly}, {Admin});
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
       return either(c.any({"-s", "--set"}), {Admin}, {ReadOnly});
     }},
    {"kill",
     [](const Call& c) {
       return either(c.any({"-l", "-L", "--list", "--table"}), {ReadOnly}, {Admin});
     }},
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

}  // namespace

ProgramRisks programRisks(std::string_view prog, const Args& args, int depth) {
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
