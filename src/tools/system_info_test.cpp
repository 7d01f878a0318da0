// system_info against fixture trees (a fake /etc, /proc and /run below a temporary root) and
// once against this machine, compared with what uname, /proc/meminfo and ip report.

#include "tools/system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/runner.h"
#include "tools/runner_internal.h"

namespace tidewell::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tidewell::testing::ScopedEnv;
using tidewell::testing::TempDir;

// Two kinds of check share the report text of CollectSystemInfo. In the fixture check, each case
// is written out as a directory tree plus a PATH directory, its source is pointed at that tree,
// and the text is compared exactly, apart from the value on the architecture line. In the live
// check, the report and the output of the system's own tools are both reduced to the same small
// form, a map of items, a list of link summaries or a map of sorted addresses, and those forms are
// compared. The fixtures pin down wording, order and fallbacks; the live check shows that the
// facts agree with the kernel's.
struct FixtureCase {
  std::string name;
  std::map<std::string, std::string> files;  // below the root; "run/systemd/system/" is a dir
  std::vector<std::string> programs;         // executables on PATH
  SystemSource src;
  std::string want;  // the report after its architecture line, which depends on the build
};

// Two processor entries, so the report must say cpu_count 2 even where cpusAvailable is 1. The
// "model" line comes before "model name", so a reader that matched by prefix would report 85 as
// the CPU model.
const std::string kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
    "model name\t: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz\n";

// The padding after each colon must not reach the report: "MemTotal:       16318480 kB" becomes
// "mem_total: 16318480 kB". MemFree has no line in the report.
const std::string kMeminfo =
    "MemTotal:       16318480 kB\nMemFree:         1203452 kB\n"
    "MemAvailable:   11004220 kB\nSwapTotal:       2097148 kB\n";

// Each case pins its own fallbacks. Debian: kernel file systems and the two-word mount line are
// dropped, while a device mounted twice is listed twice. Container: without cpuinfo the count is
// cpusAvailable, an empty host name becomes UNKNOWN, and interfaces that could not be listed leave
// just the heading. Arm: running_as_root follows euid 0 despite uid 1000, a blank uptime file
// gives no uptime line at all, and cpu_count is expected to be 1 although a second processor entry
// stands after the line of 70000 characters.
std::vector<FixtureCase> fixtureCases() {
  return {
      {"DebianServerWithSystemd",
       {{"etc/os-release",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\nID=debian\nHOME_URL=\"https://www.debian.org/\"\n"},
        {"proc/sys/kernel/osrelease", "6.1.0-18-amd64\n"},
        {"proc/cpuinfo", kCpuinfo},
        {"proc/meminfo", kMeminfo},
        {"proc/uptime", "35023.45 69321.12\n"},
        {"proc/1/comm", "systemd\n"},
        {"run/systemd/system/", ""},
        {"proc/mounts",
         "sysfs /sys sysfs rw,nosuid 0 0\nproc /proc proc rw 0 0\n"
         "/dev/sda1 / ext4 rw,relatime 0 0\ntmpfs /tmp tmpfs rw 0 0\n"
         "/dev/sda1 /srv/data ext4 rw,relatime 0 0\n"
         "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n/dev/sdb1 /boot/efi vfat rw 0 0\nshort line\n"}},
       {"sudo", "su", "apt", "apt-get", "dpkg"},
       {.hostname = "db01",
        .uid = 1000,
        .euid = 1000,
        .cpusAvailable = 1,
        .interfaces =
            std::vector<NetInterface>{
                {"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "", {"127.0.0.1/8", "::1/128"}},
                {"eth0",
                 IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING,
                 "02:fc:00:00:00:01",
                 {"10.10.10.15/24", "fe80::fc:ff:fe00:1/64"}},
                {"wg0", IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, "", {"10.99.0.1/32"}},
                {"eth1", 0, "02:fc:00:00:00:02", {}},
            }},
       "hostname: db01\n"
       "cpu_model: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz\n"
       "cpu_count: 2\n"
       "mem_total: 16318480 kB\n"
       "mem_available: 11004220 kB\n"
       "swap_total: 2097148 kB\n"
       "uptime_seconds: 35023.45\n"
       "uid: 1000\n"
       "euid: 1000\n"
       "running_as_root: false\n"
       "escalation_tools: sudo su\n"
       "init_system: systemd\n"
       "package_managers: apt apt-get dpkg\n"
       "filesystems:\n"
       "  /dev/sda1 on / type ext4\n"
       "  /dev/sda1 on /srv/data type ext4\n"
       "  /dev/sdb1 on /boot/efi type vfat\n"
       "network_interfaces:\n"
       "  lo flags=up|loopback|running mac= addrs=127.0.0.1/8,::1/128\n"
       "  eth0 flags=up|broadcast|multicast|running mac=02:fc:00:00:00:01 "
       "addrs=10.10.10.15/24,fe80::fc:ff:fe00:1/64\n"
       "  wg0 flags=up|pointtopoint|running mac= addrs=10.99.0.1/32\n"
       "  eth1 flags=0 mac=02:fc:00:00:00:02 addrs=\n"},
      {"ContainerWithoutOsReleaseOrSystemd",
       {{"proc/1/comm", "bash\n"}, {"proc/sys/kernel/osrelease", "5.15.0\n"}},
       {},
       {.hostname = "", .uid = 0, .euid = 0, .cpusAvailable = 4, .interfaces = std::nullopt},
       "hostname: UNKNOWN\n"
       "cpu_model: UNKNOWN\n"
       "cpu_count: 4\n"
       "mem_total: UNKNOWN\n"
       "mem_available: UNKNOWN\n"
       "swap_total: UNKNOWN\n"
       "uid: 0\n"
       "euid: 0\n"
       "running_as_root: true\n"
       "escalation_tools: UNKNOWN\n"
       "init_system: bash\n"
       "package_managers: UNKNOWN\n"
       "filesystems:\n"
       "network_interfaces:\n"},
      {"ReadOnlyOverlayRootOnArm",
       {{"etc/os-release", "PRETTY_NAME='Alpine Linux v3.19'\nID=alpine\nVERSION_ID=3.19.1\n"},
        {"proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 108.00\n" + std::string(70000, 'x') +
                             "\nprocessor\t: 1\nModel\t: Raspberry Pi 4 Model B Rev 1.4\n"},
        {"proc/uptime", "\n"},
        {"proc/mounts",
         "overlay / overlay ro,relatime,lowerdir=/l,upperdir=/u 0 0\n"
         "/dev/root /media/root-ro ext4 ro,relatime 0 0\nproc /proc proc rw 0 0\n"
         "tmpfs /run tmpfs rw 0 0\n"}},
       {"doas", "apk"},
       {.hostname = "pi",
        .uid = 1000,
        .euid = 0,
        .cpusAvailable = 0,
        .interfaces = std::vector<NetInterface>{}},
       "hostname: pi\n"
       "cpu_model: UNKNOWN\n"
       "cpu_count: 1\n"
       "mem_total: UNKNOWN\n"
       "mem_available: UNKNOWN\n"
       "swap_total: UNKNOWN\n"
       "uid: 1000\n"
       "euid: 0\n"
       "running_as_root: true\n"
       "escalation_tools: doas\n"
       "init_system: UNKNOWN\n"
       "package_managers: apk\n"
       "filesystems:\n"
       "  overlay on / type overlay\n"
       "  /dev/root on /media/root-ro type ext4\n"
       "network_interfaces:\n"},
  };
}

// The report up to the architecture line: os lines and kernel, which the fixtures give.
std::map<std::string, std::string> kHeads = {
    {"DebianServerWithSystemd",
     "os: Debian GNU/Linux 12 (bookworm)\nos_id: debian\nos_version: 12\n"
     "kernel: 6.1.0-18-amd64\n"},
    {"ContainerWithoutOsReleaseOrSystemd",
     "os: UNKNOWN\nos_id: UNKNOWN\nos_version: UNKNOWN\nkernel: 5.15.0\n"},
    {"ReadOnlyOverlayRootOnArm",
     "os: 'Alpine Linux v3.19'\nos_id: alpine\nos_version: 3.19.1\nkernel: UNKNOWN\n"},
};

TEST(SystemInfoTest, FixtureTrees) {
  for (FixtureCase& c : fixtureCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path root = dir.path() / "root";
    fs::create_directories(root);
    for (const auto& [rel, content] : c.files) {
      // A map entry has no other way to ask for an empty directory, so a trailing slash marks one,
      // as in "run/systemd/system/"; its content string is ignored.
      if (rel.ends_with('/')) {
        fs::create_directories(root / rel);
      } else {
        dir.Write("root/" + rel, content);
      }
    }
    // Made even when a case has no programs, so that PATH names a real, empty directory. It lies
    // beside root, not below it, so it is no part of the fixture tree.
    fs::create_directories(dir.path() / "bin");
    for (const std::string& p : c.programs) {
      ::chmod(dir.Write("bin/" + p, "#!/bin/sh\n").c_str(), 0755);
    }
    // PATH is replaced as a whole, not extended: a sudo or apt installed on the test machine would
    // otherwise turn up in escalation_tools or package_managers.
    ScopedEnv path("PATH", (dir.path() / "bin").string());
    // The cases leave root at its default "/", because the temporary directory is not known until
    // here. Without this line the report would describe the real machine.
    c.src.root = root;
    std::string report = CollectSystemInfo(c.src);
    // A case missing from kHeads gets an empty head, which any report starts with; the check for
    // "architecture: " right after the head then fails, since the report opens with its os line.
    std::string head = kHeads[c.name];
    ASSERT_TRUE(report.starts_with(head)) << report;
    std::string rest = report.substr(head.size());
    // The end of the architecture line. Everything after it must equal want exactly, so an extra,
    // missing or reordered line fails the case.
    size_t archEnd = rest.find('\n');
    ASSERT_TRUE(rest.starts_with("architecture: ")) << report;
    EXPECT_EQ(rest.substr(archEnd + 1), c.want);
  }
}

TEST(SystemInfoTest, KeyValueReaders) {
  TempDir dir;
  // Each line tests one rule. Splitting at the last "=" would leave a stray key from A="x=y"; " B
  // = c " shows whether white space is kept; the second A must replace the first and lose both
  // pairs of quotation marks; "E=" is a key with an empty value, not an ignored line.
  fs::path f = dir.Write("kv", "A=\"x=y\"\n B = c \nno separator\nA=\"\"quoted\"\"\nE=\n");
  std::map<std::string, std::string> kv = readKeyValues(f);
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"A", "quoted"}, {" B ", " c "}, {"E", ""}}));
  // The same file through the trimming reader: " B " and " c " become "B" and "c", and the other
  // entries stay as they were.
  EXPECT_EQ(readKeyValuesSep(f, "="),
            (std::map<std::string, std::string>{{"A", "quoted"}, {"B", "c"}, {"E", ""}}));
  EXPECT_TRUE(readKeyValues(dir.path() / "missing").empty());
  EXPECT_EQ(readTrim(dir.Write("t", "\n  6.1.0 \n")), "6.1.0");
  EXPECT_EQ(readTrim(dir.path() / "missing"), "");
  EXPECT_TRUE(isPseudoFS("tmpfs"));
  EXPECT_TRUE(isPseudoFS("binfmt_misc"));
  EXPECT_FALSE(isPseudoFS("ext4"));
  // A container's root is often an overlay, so that type has to stay in the list, as the Arm
  // fixture also expects.
  EXPECT_FALSE(isPseudoFS("overlay"));
}

// The report's lines as key -> value (the lines before the lists).
std::map<std::string, std::string> reportItems(const std::string& report) {
  std::map<std::string, std::string> items;
  for (const std::string& l : text::Split(report, '\n')) {
    if (l == "filesystems:") break;
    // Splits at the first colon followed by a space, so later colons stay in the value and a
    // heading with nothing after its colon is no item.
    size_t colon = l.find(": ");
    if (colon != std::string::npos) items[l.substr(0, colon)] = l.substr(colon + 2);
  }
  return items;
}

// Runs a program for at most ten seconds and returns its trimmed output, ready to compare with a
// report value. A non-zero exit is recorded with EXPECT_EQ, since gtest's ASSERT macros cannot be
// used in a function that returns a value; the caller still gets whatever was printed.
std::string run(const std::string& program, std::vector<std::string> args) {
  CommandSpec spec;
  spec.name = program;
  spec.args = std::move(args);
  spec.timeout = 10s;
  CommandResult r = RunCommand(Context::Background(), spec);
  EXPECT_EQ(r.exitCode, 0) << program << ": " << r.stderrText;
  return std::string(text::TrimSpace(r.stdoutText));
}

std::string meminfoValue(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string l;
  while (std::getline(in, l)) {
    // The colon is part of the match, so a key that is merely the start of a longer field name
    // does not match. "MemTotal:       16318480 kB" gives "16318480 kB".
    if (l.starts_with(key + ":")) return std::string(text::TrimSpace(l.substr(key.size() + 1)));
  }
  return "";
}

// One "  name flags=... mac=..." summary per interface, as `ip -o link` shows them: the flags
// both reports name (ip has no "running"), the Ethernet address (all zeros shown as none).
std::vector<std::string> ipLinks() {
  std::vector<std::string> out;
  for (const std::string& l : text::Split(run("ip", {"-o", "link"}), '\n')) {
    std::istringstream in(l);
    std::string index, name, flags, word, mac;
    in >> index >> name >> flags;
    // ip prints "lo:" or, for a linked interface, "eth0@if5:"; cutting at the first "@" or ":"
    // leaves "lo" and "eth0".
    name = name.substr(0, name.find_first_of("@:"));
    while (in >> word) {
      // The address is the word after "link/ether". Other link types, such as link/loopback, leave
      // mac empty.
      if (word == "link/ether") in >> mac;
    }
    if (mac == "00:00:00:00:00:00") mac.clear();
    std::vector<std::string> names;
    // The joined names are compared as text, so this table must keep the order in which the report
    // writes its flags.
    for (auto [ip, ours] :
         std::vector<std::pair<std::string, std::string>>{{"UP", "up"},
                                                          {"BROADCAST", "broadcast"},
                                                          {"LOOPBACK", "loopback"},
                                                          {"POINTOPOINT", "pointtopoint"},
                                                          {"MULTICAST", "multicast"}}) {
      // The delimiters are part of each search so that "UP" is not found inside "LOWER_UP". In
      // "<BROADCAST,MULTICAST,UP,LOWER_UP>" the match is ",UP,"; the other three forms cover a
      // flag that is first, last or alone.
      if (flags.find("<" + ip + ",") != std::string::npos ||
          flags.find("," + ip + ",") != std::string::npos ||
          flags.find("," + ip + ">") != std::string::npos || flags == "<" + ip + ">") {
        names.push_back(ours);
      }
    }
    out.push_back(fmt::format("{} {} {}", name, fmt::join(names, "|"), mac));
  }
  return out;
}

// Brings the report's interface lines into the form ipLinks returns, so the two vectors can be
// compared directly, order of interfaces included.
std::vector<std::string> ourLinks(const std::string& report) {
  std::vector<std::string> out;
  bool inList = false;
  for (const std::string& l : text::Split(report, '\n')) {
    if (l == "network_interfaces:") {
      inList = true;
      continue;
    }
    // Skips what stands before the heading, and the empty piece that the report's final newline
    // can leave.
    if (!inList || l.empty()) continue;
    std::istringstream in(l);
    std::string name, flags, mac;
    in >> name >> flags >> mac;
    std::vector<std::string> kept;
    // Six characters are "flags=", so "flags=up|loopback|running" is split into up, loopback and
    // running.
    for (const std::string& f : text::Split(flags.substr(6), '|')) {
      // "0" stands for an interface without flags. ipLinks has an empty list there, so it has to
      // go as well.
      if (f != "running" && f != "0") kept.push_back(f);
    }
    // Only Ethernet addresses are compared: ip shows tunnel endpoints in the same place.
    std::string ours = mac.substr(4);
    out.push_back(fmt::format("{} {} {}", name, fmt::join(kept, "|"), ours));
  }
  return out;
}

// "name addr,addr,..." per interface with addresses, as `ip -o addr` lists them, each list sorted.
std::map<std::string, std::vector<std::string>> ipAddrs() {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& l : text::Split(run("ip", {"-o", "addr"}), '\n')) {
    std::istringstream in(l);
    std::string index, name, family, addr;
    in >> index >> name >> family >> addr;
    // Other families are passed over, so an interface without IP addresses gets no entry; ourAddrs
    // has to leave it out too.
    if (family == "inet" || family == "inet6") out[name.substr(0, name.find('@'))].push_back(addr);
  }
  for (auto& [name, addrs] : out) std::sort(addrs.begin(), addrs.end());
  return out;
}

// The report must contain the interface heading: substr throws if find returned npos.
std::map<std::string, std::vector<std::string>> ourAddrs(const std::string& report) {
  std::map<std::string, std::vector<std::string>> out;
  size_t list = report.find("network_interfaces:\n");
  for (const std::string& l : text::Split(report.substr(list), '\n')) {
    size_t at = l.find(" addrs=");
    // Seven is the length of " addrs=". A line that ends there has no addresses and is skipped, to
    // match the missing entry in ipAddrs.
    if (at == std::string::npos || at + 7 == l.size()) continue;
    std::string name(text::TrimSpace(l.substr(0, l.find(" flags="))));
    std::vector<std::string> addrs = text::Split(l.substr(at + 7), ',');
    // Sorted on both sides, so the order of addresses within an interface does not count.
    std::sort(addrs.begin(), addrs.end());
    out[name] = addrs;
  }
  return out;
}

TEST(SystemInfoTest, ThisMachine) {
  std::string report = CollectSystemInfo();
  std::map<std::string, std::string> items = reportItems(report);
  EXPECT_EQ(items["kernel"], run("uname", {"-r"}));
  EXPECT_EQ(items["hostname"], run("uname", {"-n"}));
  // The report uses the names amd64 and arm64 where uname says x86_64 and aarch64; any other
  // machine name is expected unchanged.
  std::map<std::string, std::string> arch = {{"x86_64", "amd64"}, {"aarch64", "arm64"}};
  std::string machine = run("uname", {"-m"});
  EXPECT_EQ(items["architecture"], arch.count(machine) ? arch[machine] : machine);
  EXPECT_EQ(items["mem_total"], meminfoValue("MemTotal"));
  EXPECT_EQ(items["swap_total"], meminfoValue("SwapTotal"));
  // Available memory changes from one reading to the next, so just the unit is checked, while the
  // totals above are compared exactly.
  EXPECT_THAT(items["mem_available"], ::testing::EndsWith(" kB"));
  EXPECT_EQ(items["uid"], std::to_string(::getuid()));
  EXPECT_EQ(items["euid"], std::to_string(::geteuid()));
  EXPECT_EQ(items["running_as_root"], ::geteuid() == 0 ? "true" : "false");
  // std::stoi throws on text such as UNKNOWN, so this line also requires the count to be a number.
  EXPECT_GE(std::stoi(items["cpu_count"]), 1);
  EXPECT_NE(items["os"], "UNKNOWN");
  EXPECT_THAT(report, HasSubstr("\nfilesystems:\n"));
  // ip may not be installed, and then the interface comparison is left out; uname is required
  // above in any case.
  if (lookPath("ip")) {
    EXPECT_EQ(ourLinks(report), ipLinks()) << report;
    EXPECT_EQ(ourAddrs(report), ipAddrs()) << report;
  }
}

}  // namespace
}  // namespace tidewell::tools
