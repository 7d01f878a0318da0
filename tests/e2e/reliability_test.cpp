// The program's own files end to end: links planted in their place, leftovers of a killed run,
// byte-order marks, a full disk, a hand-made giant contexto.mem and root working in a user's
// project, each through the real tidewell binary.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"
#include "tests/support/temp_dir.h"

namespace tidewell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAgentMD =
    "# Test host\n\nKeep the machine healthy.\n\n```policy\nEXECUTION_MODE=guarded\nMAX_STEPS=6\n"
    "```\n";

// A project in `root` (created when missing) with its model server.
class Project : public ScratchProject {
 public:
  explicit Project(const fs::path& root, const ordered_json& replies = ordered_json::array())
      : ScratchProject(ordered_json{{"replies", replies}}, {.agentMD = kAgentMD, .root = root}) {}
};

// One shell call with `script`, then a DONE answer.
ordered_json shellThenDone(const std::string& script) {
  return ordered_json::array(
      {{{"tool_calls", {{{"name", "shell"}, {"arguments", {{"script", script}}}}}}},
       "Done.\nTASK_STATUS: DONE"});
}

// A link planted in place of each of the program's own files, or of a directory they are in,
// stops the start with a message that names the link and says to remove it; the file it points
// to stays as it was.
TEST(OwnFilesEndToEndTest, LinksInPlaceOfTheProgramsFilesAreNeverFollowed) {
  struct Case {
    std::string planted;  // the name replaced by a link
    bool toDir;           // the link points to a directory
    std::string named;    // the link the message names
  };
  const std::vector<Case> cases = {
      {"agent.log", false, "agent.log"},   {"contexto.mem", false, "contexto.mem"},
      {"memoria.md", false, "memoria.md"}, {".agent/lock", false, ".agent/lock"},
      {".agent", true, ".agent"},          {".agent/tmp", true, ".agent/tmp"},
      {".agent/logs", true, ".agent/logs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    TempDir dir;
    Project p(dir.path() / "project");
    fs::path target = dir.path() / "elsewhere";
    if (c.toDir) {
      fs::create_directory(target);
    } else {
      std::ofstream(target) << "{\"summary\": \"the target's own text\"}\n";
    }
    fs::create_directories(p.Path(c.planted).parent_path());
    fs::create_symlink(target, p.Path(c.planted));

    ProgramResult r = p.Run();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(p.Path(c.named).string() + " is a symbolic link"));
    EXPECT_THAT(r.err, HasSubstr("; remove it"));
    if (c.toDir) {
      EXPECT_TRUE(fs::is_empty(target));
    } else {
      EXPECT_EQ(ReadFile(target), "{\"summary\": \"the target's own text\"}\n");
    }
    EXPECT_TRUE(fs::is_symlink(p.Path(c.planted)));
    EXPECT_EQ(p.server().RequestCount(), 0u);
  }
}

TEST(OwnFilesEndToEndTest, HistoryLinkIsNotFollowedInTheInteractiveSession) {
  TempDir dir;
  Project p(dir.path() / "project", ordered_json::array({"Hello."}));
  fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "keep\n";
  fs::create_symlink(target, p.Path(".context-history"));
  ProgramResult r = p.Run({"--cli"}, "say hello\n/quit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("WARN cannot write history: " + p.Path(".context-history").string() +
                               " is a symbolic link"));
  EXPECT_EQ(ReadFile(target), "keep\n");
}

// A hard link planted in place of a file the program writes in place (appends to or rewrites)
// stops the start, or for the history of the interactive session is said and skipped, naming
// the file; the file it shares its content with stays as it was.
TEST(OwnFilesEndToEndTest, HardLinksInPlaceOfFilesWrittenInPlaceAreRefused) {
  struct Case {
    std::string planted;
    bool cli;  // the interactive session's history: a warning, the session goes on
  };
  for (const Case& c :
       {Case{"agent.log", false}, Case{".agent/lock", false}, Case{".context-history", true}}) {
    SCOPED_TRACE(c.planted);
    TempDir dir;
    Project p(dir.path() / "project", ordered_json::array({"Hello.\nTASK_STATUS: DONE"}));
    p.Write("t.md", "Say hello.\n");
    fs::path target = dir.path() / "elsewhere";
    std::ofstream(target) << "keep\n";
    fs::create_directories(p.Path(c.planted).parent_path());
    fs::create_hard_link(target, p.Path(c.planted));
    std::string message = p.Path(c.planted).string() + " has other hard links";

    ProgramResult r = c.cli ? p.Run({"--cli"}, "say hello\n/quit\n") : p.Run();
    if (c.cli) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.err, HasSubstr("WARN cannot write history: " + message));
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(p.server().ChatRequestCount(), 0u);
    }
    EXPECT_THAT(r.err, HasSubstr(message));
    EXPECT_THAT(r.err, HasSubstr("; remove it"));
    EXPECT_EQ(ReadFile(target), "keep\n");
  }
}

// A task run again with --rerun is recorded as started before its first request: killed then,
// the run leaves it IN_PROGRESS (not DONE from the run before), and the next plain run does it.
TEST(OwnFilesEndToEndTest, ARerunKilledMidTaskIsRunAgainNextTime) {
  TempDir dir;
  Project p(dir.path() / "project",
            ordered_json::array({"Done.\nTASK_STATUS: DONE",
                                 {{"delay_ms", 30000}, {"content", "Late.\nTASK_STATUS: DONE"}},
                                 "Done again.\nTASK_STATUS: DONE"}));
  p.Write("t.md", "Count.\n");
  auto taskStatus = [&p] {
    ordered_json state = ordered_json::parse(ReadFile(p.Path("contexto.mem")));
    return state["tasks"]["t.md"]["status"].get<std::string>();
  };
  ProgramResult first = p.Run();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(taskStatus(), "DONE");

  {
    StartedProgram rerun({(BuildDir() / "tidewell").string(), "--rerun"}, {.cwd = p.Path("")});
    ASSERT_TRUE(p.server().WaitForChatRequests(2, std::chrono::seconds(30)));
    rerun.Signal(SIGKILL);
    rerun.Wait();
  }
  EXPECT_EQ(taskStatus(), "IN_PROGRESS");

  ProgramResult next = p.Run();
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(p.server().ChatRequestCount(), 3u);
  EXPECT_THAT(next.out, Not(HasSubstr("skipped")));
  EXPECT_EQ(taskStatus(), "DONE");
}

// A run killed between writing a temporary file and renaming it leaves the file behind; the
// next start removes the program's own, and only those.
TEST(OwnFilesEndToEndTest, TemporaryFilesOfAKilledRunAreRemovedAtStart) {
  TempDir dir;
  Project p(dir.path() / "project", ordered_json::array({"Done.\nTASK_STATUS: DONE"}));
  p.Write("t.md", "Check the disk.\n");
  const std::vector<std::string> leftovers = {
      ".contexto.mem.tidewell-tmp-123456", ".memoria.md.tidewell-tmp-42",
      ".agent/logs/.last-run.json.tidewell-tmp-7",
      ".agent/logs/.run-20260101-120000.json.tidewell-tmp-9"};
  const std::vector<std::string> operators = {".notes.md.tidewell-tmp-5", "contexto.mem.bak",
                                              ".agent/tmp/.contexto.mem.tidewell-tmp-8"};
  for (const std::string& name : leftovers) p.Write(name, "{\"half\": ");
  for (const std::string& name : operators) p.Write(name, "mine");

  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& name : leftovers) {
    EXPECT_FALSE(fs::exists(p.Path(name))) << name;
    EXPECT_THAT(p.Log(), HasSubstr("INFO removed " + p.Path(name).string() +
                                   ", left by an interrupted run"));
  }
  for (const std::string& name : operators) EXPECT_EQ(ReadFile(p.Path(name)), "mine") << name;
  // The run itself wrote its files whole, through the same atomic writes.
  EXPECT_EQ(json::parse(ReadFile(p.Path("contexto.mem")))["tasks"]["t.md"]["status"], "DONE");
  EXPECT_EQ(ReadFile(p.Path("memoria.md")),
            "# memoria.md\n\nConocimiento persistente descubierto por tidewell.\n");
}

TEST(OwnFilesEndToEndTest, LeadingByteOrderMarksAreIgnored) {
  const std::string bom = "\xEF\xBB\xBF";
  TempDir dir;
  Project p(dir.path() / "project", ordered_json::array({"Done.\nTASK_STATUS: DONE"}));
  p.Write("init.conf",
          bom + "API_URL=" + p.server().BaseURL() + "\nMODEL=test-model\nCONTEXT_SIZE=32768\n");
  p.Write("agent.md", bom + "```policy\nEXECUTION_MODE=privileged\n```\nKeep it healthy.\n");
  p.Write("t.md", bom + "Check the disk.\n");
  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(p.Log(), HasSubstr("INFO policy: mode=privileged declared=true"));
  ASSERT_EQ(p.server().ChatRequestCount(), 1u);
  ordered_json msgs = p.server().ChatRequests()[0].Json()["messages"];
  EXPECT_EQ(msgs[1]["content"],
            "TAREA AUTORIZADA (archivo t.md del PROJECT_ROOT, autoridad nivel 4):\n\nCheck the "
            "disk.");
  EXPECT_THAT(msgs[0]["content"].get<std::string>(), Not(HasSubstr(bom)));
}

// A contexto.mem far larger than any save writes is moved aside unread, with the warning of a
// damaged file, and the run starts fresh.
TEST(OwnFilesEndToEndTest, OversizedStateFileIsMovedAsideUnread) {
  TempDir dir;
  Project p(dir.path() / "project");
  const size_t size = 100 * 1024 * 1024;
  {
    std::ofstream out(p.Path("contexto.mem"), std::ios::binary);
    out << "{\"summary\": \"";
    std::string chunk(1 << 20, 'a');
    for (size_t n = 14; n + chunk.size() + 3 <= size; n += chunk.size()) out << chunk;
    out << "\"}\n";
  }
  size_t written = fs::file_size(p.Path("contexto.mem"));
  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ContainsRegex("WARN contexto.mem could not be parsed \\(file is " +
                                   std::to_string(written) +
                                   " bytes, more than the 16777216 bytes of a saved state\\); "
                                   "moved to .*/contexto\\.mem\\.corrupt-[0-9]{8}-[0-9]{6} and "
                                   "starting fresh"));
  bool moved = false;
  for (const fs::directory_entry& e : fs::directory_iterator(p.Path(""))) {
    if (e.path().filename().string().starts_with("contexto.mem.corrupt-")) {
      moved = fs::file_size(e.path()) == written;
    }
  }
  EXPECT_TRUE(moved);
  EXPECT_THAT(p.Log(), HasSubstr("INFO contexto.mem: summary=0 bytes"));
}

// A small tmpfs for one test, unmounted afterwards; skipped where mounting is not allowed.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tidewell-test", at_.c_str(), "tmpfs", 0,
                       ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Fills the disk with one file until no byte more fits.
  void Fill() const {
    int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  // Gives back `bytes` of the filler.
  void Free(uintmax_t bytes) const {
    fs::resize_file(at_ / "filler", fs::file_size(at_ / "filler") - bytes);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(OwnFilesEndToEndTest, FullDiskIsSaidNotHidden) {
  TempDir dir;
  SmallDisk disk(dir.path() / "disk", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  // 168894 bytes of output: far past what is returned inline, so it goes to a spill file.
  const std::string script = "seq 1 30000";
  ordered_json replies = shellThenDone(script);
  for (const ordered_json& reply : shellThenDone(script)) replies.push_back(reply);
  Project p(dir.path() / "disk" / "project", replies);
  p.Write("t.md", "Look at the output.\n");
  p.Write("memoria.md", "# memoria.md\n");
  auto spillFiles = [&p] {
    size_t n = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(p.Path(".agent/tmp"))) {
      n += e.path().extension() == ".out" ? 1 : 0;
    }
    return n;
  };

  // A failed start on a full disk: the console says the audit log misses its record.
  fs::remove(p.Path("init.conf"));
  disk.Fill();
  ProgramResult failed = p.Run();
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, HasSubstr("ERROR could not write audit log " +
                                    p.Path("agent.log").string() + ": no space left on device"));
  EXPECT_THAT(failed.err, HasSubstr("ERROR: init.conf not found in PROJECT_ROOT"));
  // Said once, not for every line.
  EXPECT_EQ(failed.err.find("could not write audit log"),
            failed.err.rfind("could not write audit log"));

  // A spill file that could hold nothing is reported as not saved, with the cause.
  disk.Free(8192);
  p.Write("init.conf",
          "API_URL=" + p.server().BaseURL() + "\nMODEL=test-model\nCONTEXT_SIZE=32768\n");
  disk.Fill();
  ProgramResult full = p.Run({"--rerun"});
  EXPECT_EQ(full.status, 0) << full.err;
  ASSERT_EQ(p.server().ChatRequestCount(), 2u) << full.err;
  std::string result = p.LastMessage(2);
  EXPECT_THAT(result, HasSubstr("could not save full output: write "));
  EXPECT_THAT(result, HasSubstr("no space left on device"));
  EXPECT_THAT(result, Not(HasSubstr("first 0 bytes")));
  EXPECT_EQ(spillFiles(), 0u);

  // Room for part of it: the text names the bytes really in the file.
  disk.Free(64 * 1024);
  ProgramResult partial = p.Run({"--rerun"});
  EXPECT_EQ(partial.status, 0) << partial.err;
  ASSERT_EQ(p.server().ChatRequestCount(), 4u) << partial.err;
  result = p.LastMessage(4);
  std::string path;
  uint64_t bytes = 0;
  ASSERT_TRUE(RE2::PartialMatch(result,
                                R"(full output saved to (\S+) \(first ([0-9]+) bytes only, )"
                                R"(saving stopped: write \S+: no space left on device\))",
                                &path, &bytes))
      << result;
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(bytes, 168894u);
  EXPECT_EQ(fs::file_size(path), bytes);
}

// Root working in a project that another user owns gives that user every file and directory it
// makes there, so the owner's next run can use them.
TEST(OwnFilesEndToEndTest, RootLeavesTheProjectsFilesToItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  // The tools' own files under .agent too: a spill file, a saved web text, a download, a patch
  // archive with its originals and a saved diff.
  auto call = [](const std::string& name, const ordered_json& args) {
    return ordered_json{{"name", name}, {"arguments", args}};
  };
  const std::string patch = "--- a/conf.txt\n+++ b/conf.txt\n@@ -1 +1 @@\n-a\n+b\n";
  Project p(dir.path() / "project");
  const std::string models = p.server().BaseURL() + "/models";
  ASSERT_TRUE(
      p.server()
          .Add({{"tool_calls",
                 {call("shell", {{"script", "seq 1 20000"}}),
                  call("web_fetch", {{"url", models}, {"max_chars", 1}}),
                  call("download", {{"url", models}}), call("apply_patch", {{"patch", patch}}),
                  call("diff_files",
                       {{"old", "conf.txt"}, {"new", "other.txt"}, {"save_as", "d"}})}}})
          .ok());
  ASSERT_TRUE(p.server().Add("Done.\nTASK_STATUS: DONE").ok());
  p.Write("agent.md",
          "# Test host\n\n```policy\nEXECUTION_MODE=guarded\nMAX_STEPS=8\nALLOW_NETWORK=true\n"
          "ALLOW_WEB_RESEARCH=true\nALLOW_DOWNLOADS=true\n```\n");
  p.Write("conf.txt", "a\n");
  p.Write("other.txt", "c\n");
  p.Write("t.md", "Count.\n");
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(p.Path(""))) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(p.Path("").c_str(), 65534, 65534), 0);

  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> made;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(p.Path(""))) {
    made.push_back(fs::relative(e.path(), p.Path("")).string());
  }
  for (const std::string& name :
       {std::string("agent.log"), std::string("contexto.mem"), std::string("memoria.md"),
        std::string(".agent/lock"), std::string(".agent/logs/last-run.json")}) {
    EXPECT_TRUE(fs::exists(p.Path(name))) << name;
  }
  bool spilled = false;
  for (const std::string& name : made) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_gid, 65534u) << name;
    if (name.starts_with(".agent/tmp/") && name.ends_with(".out")) {
      spilled = true;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
  EXPECT_TRUE(spilled);
  for (const std::string& prefix :
       {std::string(".agent/tmp/"), std::string(".agent/downloads/models"),
        std::string(".agent/patches/d.patch")}) {
    EXPECT_TRUE(std::any_of(made.begin(), made.end(), [&](const std::string& n) {
      return n.starts_with(prefix);
    })) << prefix;
  }
  EXPECT_TRUE(std::any_of(made.begin(), made.end(), [](const std::string& n) {
    return n.starts_with(".agent/patches/") && n.ends_with("/applied.patch");
  }));
  EXPECT_TRUE(std::any_of(made.begin(), made.end(), [&](const std::string& n) {
    return n.ends_with("/orig" + p.Path("conf.txt").string());
  }));
  EXPECT_TRUE(std::any_of(made.begin(), made.end(), [](const std::string& n) {
    return n.starts_with(".agent/tmp/") && n.ends_with(".txt");
  }));
  EXPECT_EQ(ReadFile(p.Path("conf.txt")), "b\n");
  struct stat log {};
  ASSERT_EQ(::stat(p.Path("agent.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tidewell::testing
