/*
 * Builds a plain text report about the machine from two sources: files below a root directory, and
 * values asked of the kernel, which travel together in a SystemSource. The live path fills that
 * struct by system calls and hands it to the overload that writes the report, so another source
 * gives a report on another tree. Program look-ups and the architecture do not depend on the
 * source. Each section appends to one string, and data that cannot be read shows as UNKNOWN, an
 * empty section or a left-out line, not as a failure.
 */
#include "tools/system_info.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <fstream>
#include <functional>
#include <span>

#include "base/text.h"
#include "tools/runner_internal.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

namespace fs = std::filesystem;

// A longer line ends the reading of its file (no file the report reads has one).
constexpr size_t maxLineBytes = 64 * 1024;

// Calls fn with each line of the file until fn returns false, the file ends, or a line is too
// long. Nothing happens when the file cannot be opened.
void forEachLine(const fs::path& path, const std::function<bool(std::string_view)>& fn) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // The size excludes the newline, so a line of exactly 65536 bytes still reaches fn.
    if (line.size() > maxLineBytes) return;
    if (!fn(line)) return;
  }
}

// The white-space-separated fields of a line.
std::vector<std::string_view> fieldsOf(std::string_view s) {
  // The fields are views into s, so the text behind s has to outlive the result.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) ++i;
    size_t start = i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) == 0) ++i;
    // False only when trailing white space was skipped, so "a  b " gives two fields and no empty
    // one.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Strips every double quote at both ends, not just one matching pair, and returns a view into s.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The processor architecture this program was built for, by its usual short name.
constexpr std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__powerpc64__)
  // Big-endian only, because the little-endian test stands before it; the mips64 pair depends on
  // the same order.
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "mips64le";
#elif defined(__mips64)
  return "mips64";
#else
  // An empty name makes the report say UNKNOWN.
  return "";
#endif
}

// File system types left out of the mount list. The whole type has to match, so an overlay or nfs
// mount is still shown.
constexpr std::string_view kPseudoFS[] = {
    "bpf",       "nsfs",      "proc",       "ramfs",      "sysfs",       "tmpfs",
    "autofs",    "cgroup",    "devpts",     "mqueue",     "pstore",      "cgroup2",
    "debugfs",   "fusectl",   "tracefs",    "configfs",   "devtmpfs",    "efivarfs",
    "hugetlbfs", "selinuxfs", "rpc_pipefs", "securityfs", "binfmt_misc",
};

constexpr std::string_view kEscalationTools[] = {"sudo", "doas", "su"};
// The report lists the programs found in this order.
constexpr std::string_view kPackageManagers[] = {
    "apt", "apt-get", "dpkg", "dnf", "yum", "rpm", "pacman", "zypper", "apk", "snap", "flatpak"};

struct FlagName {
  unsigned bit;
  std::string_view name;
};
constexpr FlagName kFlagNames[] = {
    {IFF_UP, "up"},
    {IFF_BROADCAST, "broadcast"},
    {IFF_LOOPBACK, "loopback"},
    {IFF_POINTOPOINT, "pointtopoint"},
    {IFF_MULTICAST, "multicast"},
    {IFF_RUNNING, "running"},
};

// Names appear in table order: up, loopback and running (0x1, 0x8 and 0x40, together 0x49) give
// "up|loopback|running". Bits without a name are dropped, and "0" stands for no named bit at all.
std::string flagsText(unsigned flags) {
  std::vector<std::string_view> names;
  for (const FlagName& f : kFlagNames) {
    if ((flags & f.bit) != 0) names.push_back(f.name);
  }
  return names.empty() ? "0" : fmt::format("{}", fmt::join(names, "|"));
}

// "aa:bb:cc:..." of a hardware address; "" for none or one of only zero bytes (loopback).
std::string hardwareText(const unsigned char* bytes, size_t n) {
  // all_of is true for an empty range, so a length of 0 also ends here.
  if (std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; })) return "";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{}{:02x}", i == 0 ? "" : ":", bytes[i]);
  return out;
}

int prefixLength(const unsigned char* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(mask[i]);
  return bits;
}

// "address/prefix" of an IPv4 or IPv6 interface address, or "" for another family.
std::string addressText(const sockaddr* addr, const sockaddr* mask) {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its terminating zero.
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    ::inet_ntop(AF_INET, &a->sin_addr, buf.data(), buf.size());
    // Without a mask the address counts as a single host: 32 bits here, 128 for IPv6 below.
    int bits =
        m != nullptr ? prefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4) : 32;
    return fmt::format("{}/{}", buf.data(), bits);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf.data(), buf.size());
    int bits = m != nullptr ? prefixLength(m->sin6_addr.s6_addr, 16) : 128;
    return fmt::format("{}/{}", buf.data(), bits);
  }
  return "";
}

// The interfaces in the kernel's order (getifaddrs lists every link before its addresses).
std::optional<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Frees the list on every way out. The strings below are copies, so the result does not point
  // into it.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<NetInterface> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs returns one entry per address, so the entries of one interface are gathered by
    // name.
    auto it = std::find_if(out.begin(), out.end(),
                           [a](const NetInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) it = out.insert(out.end(), NetInterface{.name = a->ifa_name});
    it->flags = a->ifa_flags;
    // An entry may carry no address; its interface is already recorded and stays in the list with
    // its flags.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // sll_halen is the length the hardware reports and can exceed the 8 bytes sll_addr holds, so
      // the smaller size bounds the read.
      it->mac = hardwareText(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      continue;
    }
    std::string text = addressText(a->ifa_addr, a->ifa_netmask);
    if (!text.empty()) it->addrs.push_back(std::move(text));
  }
  return out;
}

// Counts the processors this process may run on, which can be fewer than the machine has. The
// fallback, the number online, serves when the affinity call fails, as it can when the kernel's
// mask is larger than cpu_set_t.
int availableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, " "));
}

std::vector<std::string> availableOf(std::span<const std::string_view> names) {
  return available(std::vector<std::string>(names.begin(), names.end()));
}

// An empty value prints as UNKNOWN, so callers can pass on what a missing file or key gave them
// without a check. This includes an empty list of programs.
void line(std::string& out, std::string_view key, std::string_view value) {
  out += fmt::format("{}: {}\n", key, value.empty() ? "UNKNOWN" : value);
}

void osLines(std::string& out, const fs::path& root) {
  std::map<std::string, std::string> os = readKeyValues(root / "etc/os-release");
  line(out, "os", os["PRETTY_NAME"]);
  // ID and ID_LIKE share a line, as in "ubuntu debian". Trimming removes the blank left when one
  // is absent, and if both are, the result is empty and shows as UNKNOWN. Looking up an absent key
  // with [] yields an empty string.
  line(out, "os_id", text::TrimSpace(os["ID"] + " " + os["ID_LIKE"]));
  line(out, "os_version", os["VERSION_ID"]);
}

void cpuLines(std::string& out, const SystemSource& src) {
  std::string model;
  int processors = 0;
  forEachLine(src.root / "proc/cpuinfo", [&](std::string_view l) {
    if (l.starts_with("processor")) ++processors;
    size_t colon = l.find(':');
    // The first match wins, since the model is usually repeated for each processor. "Model" with a
    // capital is how some ARM boards name themselves.
    if (model.empty() && colon != std::string_view::npos &&
        (l.starts_with("model name") || l.starts_with("Model"))) {
      model = text::TrimSpace(l.substr(colon + 1));
    }
    return true;
  });
  line(out, "cpu_model", model);
  // Takes the larger count: 8 processors listed with 4 allowed to this process gives 8, and an
  // unreadable cpuinfo leaves the affinity count.
  line(out, "cpu_count", std::to_string(std::max(processors, src.cpusAvailable)));
}

void memoryLines(std::string& out, const fs::path& root) {
  // The unit is part of the value, so the report shows amounts such as "16384 kB".
  std::map<std::string, std::string> mem = readKeyValuesSep(root / "proc/meminfo", ":");
  line(out, "mem_total", mem["MemTotal"]);
  line(out, "mem_available", mem["MemAvailable"]);
  line(out, "swap_total", mem["SwapTotal"]);
}

void filesystemLines(std::string& out, const fs::path& root) {
  out += "filesystems:\n";
  forEachLine(root / "proc/mounts", [&](std::string_view l) {
    std::vector<std::string_view> f = fieldsOf(l);
    // The size test must come first, as a shorter line has no third field. Splitting at blanks is
    // sound because the kernel writes a space in a mount point as \040, which the report shows
    // unchanged.
    if (f.size() >= 3 && !isPseudoFS(f[2])) {
      out += fmt::format("  {} on {} type {}\n", f[0], f[1], f[2]);
    }
    return true;
  });
}

void interfaceLines(std::string& out, const SystemSource& src) {
  out += "network_interfaces:\n";
  // When the interfaces could not be listed, the heading stands alone, just as for an empty list.
  if (!src.interfaces) return;
  for (const NetInterface& i : *src.interfaces) {
    out += fmt::format("  {} flags={} mac={} addrs={}\n", i.name, flagsText(i.flags), i.mac,
                       fmt::join(i.addrs, ","));
  }
}

class SystemInfoTool : public Tool {
 public:
  std::string Description() const override {
    return "Report OS, kernel, architecture, hostname, CPU, memory, uptime, privileges "
           "(uid/euid, sudo/doas), init system, package managers, mounted filesystems and "
           "network interfaces. Read-only.";
  }
  std::string Name() const override { return "system_info"; }
  json Schema() const override { return obj(json::object()); }

  ToolResult Run(const Context& /*ctx*/, const Env& /*env*/, std::string_view raw) const override {
    // The tool takes no arguments, but raw still goes through the shared decoding, so input it
    // refuses fails the call.
    struct NoArgs {
      ArgFields fields() { return {}; }
    } none;
    if (tidewell::Result<void> d = decode(raw, none); !d.ok()) return fail(Name(), d.error());
    ToolResult r;
    r.ok = true;
    r.summary = "system_info";
    r.output = CollectSystemInfo();
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newSystemInfoTool() { return std::make_unique<SystemInfoTool>(); }

// Takes a snapshot of what the report cannot read from files. A failed uname leaves the hostname
// as it was, and root keeps its default.
SystemSource liveSystem() {
  SystemSource src;
  utsname u{};
  if (::uname(&u) == 0) src.hostname = u.nodename;
  src.uid = ::getuid();
  src.euid = ::geteuid();
  src.cpusAvailable = availableCPUs();
  src.interfaces = listInterfaces();
  return src;
}

std::string CollectSystemInfo(const SystemSource& src) {
  std::string out;
  osLines(out, src.root);
  line(out, "kernel", readTrim(src.root / "proc/sys/kernel/osrelease"));
  line(out, "architecture", buildArchitecture());
  line(out, "hostname", src.hostname);
  cpuLines(out, src);
  memoryLines(out, src.root);
  // Needs a name of its own: the fields below are views into this string and would dangle if it
  // were a temporary.
  std::string uptimeText = readTrim(src.root / "proc/uptime");
  std::vector<std::string_view> uptime = fieldsOf(uptimeText);
  // The file holds uptime and idle time, of which the first is reported. If it cannot be read, the
  // line is left out.
  if (!uptime.empty()) line(out, "uptime_seconds", uptime[0]);
  line(out, "uid", std::to_string(src.uid));
  line(out, "euid", std::to_string(src.euid));
  // The effective id decides, as it governs privileges: uid 1000 with euid 0 counts as root.
  line(out, "running_as_root", src.euid == 0 ? "true" : "false");
  line(out, "escalation_tools", joined(availableOf(kEscalationTools)));
  std::error_code ec;
  // systemd creates this directory early in boot, so its presence shows that systemd is the
  // running init and not merely installed. Otherwise the name of process 1 is used. With ec, an
  // error counts as "no directory" and does not throw.
  line(out, "init_system",
       fs::is_directory(src.root / "run/systemd/system", ec) ? "systemd"
                                                             : readTrim(src.root / "proc/1/comm"));
  line(out, "package_managers", joined(availableOf(kPackageManagers)));
  filesystemLines(out, src.root);
  interfaceLines(out, src);
  return out;
}

std::string CollectSystemInfo() { return CollectSystemInfo(liveSystem()); }

// Keeps the order of names, leaving out those that cannot be found.
std::vector<std::string> available(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (lookPath(name)) found.push_back(name);
  }
  return found;
}

std::string readTrim(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // Reads to the end and not by file size, since files under /proc report a size of 0. The extra
  // parentheses keep this from being parsed as a function declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(text::TrimSpace(content));
}

std::map<std::string, std::string> readKeyValues(const fs::path& path) {
  std::map<std::string, std::string> out;
  forEachLine(path, [&](std::string_view l) {
    // Splits at the first "=", so a value may contain more of them. Lines without one are skipped,
    // and a repeated key keeps its last value.
    size_t eq = l.find('=');
    if (eq != std::string_view::npos) {
      out[std::string(l.substr(0, eq))] = std::string(trimQuotes(l.substr(eq + 1)));
    }
    return true;
  });
  return out;
}

std::map<std::string, std::string> readKeyValuesSep(const fs::path& path, std::string_view sep) {
  std::map<std::string, std::string> out;
  forEachLine(path, [&](std::string_view l) {
    size_t at = l.find(sep);
    if (at != std::string_view::npos) {
      // Blanks are trimmed before the quotes, or a quote behind a blank would stay. "MemTotal:
      // 16384 kB" with ":" gives the key MemTotal and the value "16384 kB".
      out[std::string(text::TrimSpace(l.substr(0, at)))] =
          std::string(trimQuotes(text::TrimSpace(l.substr(at + sep.size()))));
    }
    return true;
  });
  return out;
}

bool isPseudoFS(std::string_view type) {
  return std::find(std::begin(kPseudoFS), std::end(kPseudoFS), type) != std::end(kPseudoFS);
}

}  // namespace tidewell::tools
