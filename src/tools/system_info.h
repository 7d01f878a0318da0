#pragma once

// system_info: a read-only picture of the machine, taken from the files and interfaces of the
// kernel directly, without starting any program.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace tidewell::tools {

// The system_info tool: takes no arguments, reports CollectSystemInfo().
std::unique_ptr<Tool> newSystemInfoTool();

// One network interface as the kernel lists it.
struct NetInterface {
  std::string name{};
  unsigned flags = 0;                // IFF_* bits
  std::string mac{};                 // lower-case "aa:bb:..."; empty when it has none
  std::vector<std::string> addrs{};  // "address/prefix-length", in the kernel's order
};

// Where the report's facts come from: the files below `root` (etc/os-release, proc/..., run/...)
// and what the process learns from the kernel itself.
struct SystemSource {
  std::filesystem::path root = "/";
  std::string hostname;                                 // the kernel's host name
  unsigned uid = 0;                                     // real user id
  unsigned euid = 0;                                    // effective user id
  int cpusAvailable = 0;                                // logical CPUs the process may run on
  std::optional<std::vector<NetInterface>> interfaces;  // nullopt: they could not be listed
};

// The running machine: root "/", the host name, ids, CPUs and interfaces of this process.
SystemSource liveSystem();

// The report: one "key: value" line per item ("UNKNOWN" for what cannot be read), then the
// mounted file systems and the network interfaces. Reads files only; never fails.
std::string CollectSystemInfo(const SystemSource& src);
std::string CollectSystemInfo();

// The names, in the given order, of the programs found along PATH.
std::vector<std::string> available(const std::vector<std::string>& names);

// The file's content trimmed of white space; "" when it cannot be read.
std::string readTrim(const std::filesystem::path& path);
// The KEY=VALUE lines of a file: the key is the text before the first "=" as it is, the value
// the rest with double quotation marks removed from both ends; later keys win; other lines are
// ignored. An unreadable file gives an empty map.
std::map<std::string, std::string> readKeyValues(const std::filesystem::path& path);
// Like readKeyValues with the separator sep, key and value trimmed of white space.
std::map<std::string, std::string> readKeyValuesSep(const std::filesystem::path& path,
                                                    std::string_view sep);
// Whether a file-system type is a kernel or virtual one that the report leaves out.
bool isPseudoFS(std::string_view type);

}  // namespace tidewell::tools
