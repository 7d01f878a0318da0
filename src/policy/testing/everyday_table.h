// The everyday read-only administration commands that guarded mode must admit, and the project
// they run in: shared by the Guard's tests (each admitted with the capabilities it needs) and the
// confinement's (each runs under it as it runs without it).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tidewell::policy::everyday {

// The capabilities a command needs besides guarded mode.
enum Needs : unsigned {
  None = 0,
  Read = 1,  // ALLOW_OUTSIDE_PROJECT_READ
  Net = 2,   // ALLOW_NETWORK
  Down = 4,  // ALLOW_DOWNLOADS
};

struct Everyday {
  std::string script;  // {root} is the project root
  unsigned needs = None;
};

inline void PrintTo(const Everyday& e, std::ostream* os) { *os << e.script; }

// Drawn from real administration sessions: looking at files, logs, services, the network,
// packages, storage and repositories.
inline const std::vector<Everyday> kEveryday = {
    // Files and text in the project.
    {"ls -la"},
    {"ls -lh sub"},
    {"ls -1"},
    {"ls -R sub"},
    {"ls -lt --time-style=long-iso"},
    {"cat f"},
    {"cat -n f"},
    {"head -n 20 f"},
    {"head -20 f"},
    {"tail -n 50 app.log"},
    {"tail -5 app.log"},
    {"grep -rn pattern ."},
    {"grep -i error app.log"},
    {"grep -c x f"},
    {"grep -E 'a|b' f"},
    {"grep -v '^#' conf/nginx.conf"},
    {"grep -rl TODO sub"},
    {"egrep 'x' f"},
    {"sort f | uniq -c"},
    {"sort -k2 -n f"},
    {"sort -u f"},
    {"sort f | uniq -c | sort -rn | head"},
    {"sort -rn f | head -n 3"},
    {"uniq -d f"},
    {"wc -l f"},
    {"wc -c f"},
    {"wc -l < f"},
    {"cut -c1-10 f"},
    {"cut -f2 data.tsv"},
    {"awk '{print $1}' f"},
    {"awk 'NR==1' f"},
    {"awk -F, '{s+=$2} END {print s}' data.tsv"},
    {"sed -n '1,5p' f"},
    {"sed 's/a/b/g' f"},
    {"sed -n '$p' f"},
    {"sed -e 's/x/y/' -e '3q' f"},
    {"tr a-z A-Z < f"},
    {"diff a b"},
    {"diff -u a b"},
    {"cmp a b"},
    {"md5sum f"},
    {"sha256sum f"},
    {"sha1sum f"},
    {"file f"},
    {"stat f"},
    {"stat -c %s f"},
    {"du -sh sub"},
    {"du -h --max-depth=1 ."},
    {"realpath f"},
    {"readlink -f f"},
    {"basename sub/keep.txt .txt"},
    {"dirname sub/keep.txt"},
    {"nl f"},
    {"tac f"},
    {"rev f"},
    {"paste a b"},
    {"join a b"},
    {"comm a b"},
    {"column -t f"},
    {"jq .name data.json"},
    {"base64 f"},
    {"xxd f | head"},
    {"hexdump -C f | head"},
    {"strings f"},
    {"od -c f"},
    {"zcat x.gz"},
    {"less f"},
    {"LC_ALL=C sort f"},
    {"find . -type f -mtime -1"},
    {"find sub -maxdepth 1 -type d"},
    {"find . -name '*.log' -exec ls -l {} +"},
    {"xargs echo < f"},
    {"test -f f && echo yes"},
    {"[ -d sub ] && echo dir"},
    {"echo hello"},
    {"printf '%s\\n' a b"},
    {"seq 1 5"},
    {"sleep 1"},
    {"true"},
    // Archives and certificates.
    {"tar tzf x.tar.gz"},
    {"tar -tvf x.tar"},
    {"tar -xOf x.tar a"},
    {"openssl x509 -in c.pem -noout -text"},
    {"openssl x509 -in c.pem -noout -enddate"},
    {"openssl rsa -in key.pem -check -noout"},
    {"openssl version"},
    // Repositories.
    {"git status"},
    {"git status -sb"},
    {"git log --oneline -5"},
    {"git log -p -1"},
    {"git log --graph --oneline --all"},
    {"git log --since='2 weeks ago' --author=bob --stat"},
    {"git diff HEAD~1"},
    {"git diff --stat"},
    {"git diff --cached"},
    {"git show HEAD"},
    {"git branch -a"},
    {"git remote -v"},
    {"git blame f"},
    {"git ls-files"},
    {"git rev-parse HEAD"},
    {"git config --get user.name"},
    {"git tag -l"},
    {"git --no-pager log -3"},
    // The machine.
    {"df -h"},
    {"df -i"},
    {"free -m"},
    {"free -h"},
    {"uptime"},
    {"uptime -p"},
    {"uname -a"},
    {"uname -r"},
    {"uname -m"},
    {"id"},
    {"id -u"},
    {"id -gn"},
    {"whoami"},
    {"groups"},
    {"who"},
    {"w"},
    {"last -n 5"},
    {"ps aux"},
    {"ps -ef"},
    {"ps -eo pid,comm,%mem --sort=-%mem"},
    {"ps aux | grep nginx"},
    {"pgrep -a sshd"},
    {"pidof sshd"},
    {"lsblk"},
    {"lsblk -f"},
    {"blkid"},
    {"mount"},
    {"findmnt"},
    {"lscpu"},
    {"lsmod"},
    {"lspci"},
    {"lsusb"},
    {"hostname"},
    {"hostname -f"},
    {"date"},
    {"date +%F"},
    {"date -u"},
    {"TZ=UTC date"},
    {"cal"},
    {"env"},
    {"printenv LANG"},  // naming PATH other than as $PATH makes guarded mode refuse the script
    {"nproc"},
    {"vmstat 1 3"},
    {"dmesg | tail"},
    {"dmesg -T"},
    {"sysctl net.ipv4.ip_forward"},
    {"sysctl -a"},
    {"which bash"},
    {"type ls"},
    {"getent passwd root"},
    {"getent hosts localhost"},
    {"locate nginx"},
    {"lsof -i :22"},
    // Services and logs.
    {"systemctl status nginx"},
    {"systemctl status"},
    {"systemctl --no-pager status ssh"},
    {"systemctl list-units --failed"},
    {"systemctl list-unit-files --state=enabled"},
    {"systemctl is-active nginx"},
    {"systemctl list-timers"},
    {"systemctl cat nginx"},
    {"systemctl show -p ActiveState nginx"},
    {"journalctl -u ssh --since today"},
    {"journalctl -n 50 --no-pager"},
    {"journalctl -p err -b"},
    {"journalctl -b -1 -n 20"},
    {"journalctl -k"},
    {"journalctl --disk-usage"},
    {"hostnamectl"},
    {"timedatectl"},
    {"localectl status"},
    {"loginctl list-sessions"},
    {"systemd-analyze blame"},
    {"crontab -l"},
    {"docker ps"},
    {"docker ps -a"},
    // The network configuration.
    {"ip addr"},
    {"ip a"},
    {"ip route"},
    {"ip -br addr"},
    {"ip -s link"},
    {"ip link show"},
    {"ip -6 route show"},
    {"ip route get 1.1.1.1"},
    {"ip neigh"},
    {"ss -tlnp"},
    {"ss -s"},
    {"ss -tuna"},
    {"netstat -tlnp"},
    {"iptables -L -n"},
    {"nft list ruleset"},
    {"ufw status"},
    // Packages.
    {"dpkg -l"},
    {"dpkg -l nginx"},
    {"dpkg -L nginx"},
    {"dpkg -S /usr/bin/ls", Read},
    {"apt-cache policy nginx"},
    {"apt-cache show nginx"},
    {"apt-cache depends nginx"},
    {"apt list --installed"},
    // The system's files.
    {"ls -la /etc", Read},
    {"ls -l /var/log", Read},
    {"cat /etc/os-release", Read},
    {"cat /etc/hostname", Read},
    {"head -n 20 /var/log/syslog", Read},
    {"tail -n 100 /var/log/syslog", Read},
    {"grep -i fail /var/log/auth.log", Read},
    {"cut -d: -f1 /etc/passwd", Read},
    {"sort -t: -k3 -n /etc/passwd", Read},
    {"awk -F: '{print $1}' /etc/passwd", Read},
    {"du -sh /var/log", Read},
    {"stat /etc/passwd", Read},
    {"find /etc -name '*.log' -type f", Read},
    {"cat /proc/meminfo", Read},
    {"grep 'model name' /proc/cpuinfo | head -1", Read},
    // Looking at other hosts.
    {"ping -c 3 example.com", Net},
    {"dig example.com", Net},
    {"host example.com", Net},
    {"nslookup example.com", Net},
    {"traceroute -n example.com", Net},
    {"curl -s https://example.com", Net},
    {"curl -I https://example.com", Net},
    {"curl -sS -o page.html https://example.com", Net | Down},
    {"ssh -o BatchMode=yes host uptime", Net},
    {"git fetch", Net},
};

// Commands that are harmless but need the Guard to look at more than the classifier does
// (metadata-only readers of a glob naming init.conf, builtins without a program, a cd back to a
// known place, /dev/null as a target).
inline const std::vector<Everyday> kHarmlessConstructs = {
    // A quoted pattern is a word to find, not a glob of the shell.
    {"find . -name '*.conf'"},
    {"find /etc -name '*.conf' -type f", Read},
    {"ls -l *"},
    {"du -sh *"},
    {"stat *"},
    {"ls -d .*"},
    {":"},
    {"exec > report.txt 2>&1"},
    {"trap 'echo done' EXIT"},
    {"umask"},
    {"f() { ls; }; f"},
    {"echo x | tee /dev/null"},
    {"tar -cf /dev/null sub"},
    {"shopt -s nullglob"},
    {"cd /var/log && ls && cd {root} && echo done > report.txt", Read},
};

// Writes the files the commands name (placeholders holding "x") below dir, in the project
// directory under (e.g. "project/"; "" for dir itself), besides agent.md and init.conf.
inline void WriteEverydayProject(const tidewell::testing::TempDir& dir,
                                 const std::string& under = "") {
  for (const char* f : {"f", "a", "b", "app.log", "data.tsv", "x.tar.gz", "x.tar", "x.gz", "c.pem",
                        "key.pem", "conf/nginx.conf", "sub/keep.txt"}) {
    dir.Write(under + f, "x\n");
  }
  dir.Write(under + "data.json", "{\"name\": \"x\"}\n");
  // A repository of the project's own, so git commands that write stay inside it.
  dir.Write(under + ".git/config", "[core]\n\trepositoryformatversion = 0\n");
  dir.Write(under + ".git/HEAD", "ref: refs/heads/main\n");
}

}  // namespace tidewell::policy::everyday
