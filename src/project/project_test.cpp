/*
 * Runs the project API against real temporary directories and compares the exact names, messages
 * and modes it yields. Most tests build a root through Fixture, open it with openProject, make one
 * call and check the returned value or the full error text. Table tests loop over rows of cases.
 * Tests that promise to leave files alone take a snapshot before and after the call. The lock
 * tests need the work directories first, and one of them forks a child to hold the lock from
 * another process.
 */
#include "project/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "base/scope_exit.h"
#include "tests/support/temp_dir.h"

namespace tidewell::project {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

// Uses ADD_FAILURE because the fatal ASSERT macros compile only in functions that return void.
Project openProject(const fs::path& dir) {
  Result<Project> p = Open(dir);
  if (!p.ok()) ADD_FAILURE() << p.error().Message();
  return std::move(p).value();
}

// Reduces a Discovery to its names in run order, so that one ElementsAre checks both membership
// and order.
std::vector<std::string> taskNames(const Discovery& d) {
  std::vector<std::string> names;
  for (const Task& t : d.tasks) names.push_back(t.name);
  return names;
}

// Everything below `dir` that a call could change: kind, mode, size, time and small contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by path, so two snapshots compare equal whatever order the directory iterator happens to
  // use.
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    // lstat describes a link itself, so a link replaced by a copy of its target would show as a
    // change.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // st_mode holds the file type as well as the permissions, and the nanosecond mtime exposes a
    // rewrite with identical bytes. Access time is left out, since merely reading a file may
    // change it.
    std::string state = fmt::format("{:o} {} {}.{} {}", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                                    st.st_mtim.tv_nsec, st.st_uid);
    // Only regular files are read: one test puts a FIFO in the root, and opening that for reading
    // would wait for a writer. Files of 4096 bytes or more are compared by their metadata alone.
    if (S_ISREG(st.st_mode) && st.st_size < 4096) state += " " + ReadFile(e.path());
    out[e.path().string()] = state;
  }
  return out;
}

// Open normalizes the text of the path: "link/../link/" loses "link/.." and then the trailing
// separator, which leaves "link". Resolving it on disk would give "real" instead.
TEST(OpenTest, RootIsAbsoluteAndCleanWithLinksKept) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink("real", dir.path() / "link");
  Result<Project> p = Open(dir.path().string() + "/link/../link/");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->root(), dir.path() / "link");
  EXPECT_EQ(p->Path("a.md"), dir.path() / "link" / "a.md");
  // A name is always joined below the root, even one that looks absolute.
  EXPECT_EQ(p->Path("/etc/passwd"), dir.path() / "link" / "etc" / "passwd");
  EXPECT_EQ(p->Path(".agent/lock"), dir.path() / "link" / ".agent" / "lock");
}

// "gone/." is cleaned to "gone" before canonical fails, so the message carries the cleaned
// absolute path without the final dot.
TEST(OpenTest, MissingDirectoryNamesTheAbsolutePath) {
  TempDir dir;
  Result<Project> p = Open(dir.path() / "gone" / ".");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(p.error().Message(), "failed to resolve project root " +
                                     (dir.path() / "gone").string() +
                                     ": no such file or directory");
}

// A project root with a second directory outside it for links to point into.
struct Fixture {
  TempDir dir;
  TempDir outsideDir;
  fs::path root() const { return dir.path(); }
  fs::path outside() const { return outsideDir.path(); }
  // The target is stored as given and need not exist. A relative target is resolved from the root,
  // where the link lives; the dangling and looping cases depend on this too.
  void link(const std::string& name, const fs::path& target) const {
    fs::create_symlink(target, root() / name);
  }
};

// One row of the FindAgentFile table. An empty name selects the failure branch, where only the
// error is compared and variant is ignored.
struct AgentCase {
  std::string what;
  std::function<void(const Fixture&)> setup;
  std::string name;  // expected name; empty when a failure is expected
  bool variant;
  std::string error;  // expected message (after replacing ROOT)
};

TEST(FindAgentFileTest, Cases) {
  const AgentCase kCases[] = {
      {"exact name", [](const Fixture& f) { f.dir.Write("agent.md", "x"); }, "agent.md", false, ""},
      {"only a case variant", [](const Fixture& f) { f.dir.Write("Agent.md", "x"); }, "Agent.md",
       true, ""},
      {"exact name wins over a variant",
       [](const Fixture& f) {
         // The exact name is tested before the directory is listed, so AGENT.MD is never
         // considered and cannot cause ambiguity.
         f.dir.Write("agent.md", "x");
         f.dir.Write("AGENT.MD", "y");
       },
       "agent.md", false, ""},
      {"link to a file inside the root",
       [](const Fixture& f) {
         // The link resolves to rules.txt, whose parent is the real root, so it is accepted. The
         // reported name stays that of the link.
         f.dir.Write("rules.txt", "x");
         f.link("agent.md", "rules.txt");
       },
       "agent.md", false, ""},
      {"unusable exact name and a variant are ambiguous",
       [](const Fixture& f) {
         // agent.md resolves outside the root and fails the exact test, but the listing still
         // matches it by name alone. With AGENT.MD that makes two variants, hence the ambiguity
         // error instead of a silent fallback to the other file.
         f.outsideDir.Write("agent.md", "x");
         f.link("agent.md", f.outside() / "agent.md");
         f.dir.Write("AGENT.MD", "y");
       },
       "", false, "ambiguous agent file: found AGENT.MD, agent.md; keep only one"},
      {"two variants are ambiguous",
       [](const Fixture& f) {
         // Names are sorted by byte before they are reported: 'G' (71) comes before 'g' (103), so
         // AGENT.md is listed ahead of Agent.md.
         f.dir.Write("Agent.md", "x");
         f.dir.Write("AGENT.md", "y");
       },
       "", false, "ambiguous agent file: found AGENT.md, Agent.md; keep only one"},
      {"link out of the root",
       [](const Fixture& f) {
         // The listing finds agent.md as the single variant, and the second test of that candidate
         // refuses it again, so the result is not found.
         f.outsideDir.Write("agent.md", "x");
         f.link("agent.md", f.outside() / "agent.md");
       },
       "", false, "agent.md not found in PROJECT_ROOT"},
      {"variant linking out of the root",
       [](const Fixture& f) {
         f.outsideDir.Write("a", "x");
         f.link("AGENT.md", f.outside() / "a");
       },
       "", false, "agent.md not found in PROJECT_ROOT"},
      {"directory", [](const Fixture& f) { fs::create_directory(f.root() / "agent.md"); }, "",
       false, "agent.md not found in PROJECT_ROOT"},
      {"dangling link", [](const Fixture& f) { f.link("agent.md", "nowhere"); }, "", false,
       "agent.md not found in PROJECT_ROOT"},
      {"nothing", [](const Fixture&) {}, "", false, "agent.md not found in PROJECT_ROOT"},
  };
  for (const AgentCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture for each row keeps files of one case from becoming variants in the next.
    Fixture f;
    c.setup(f);
    Result<AgentFile> got = openProject(f.root()).FindAgentFile();
    if (c.name.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      // Checks the sentinel in both directions: a not-found message must match kAgentNotFound, and
      // an ambiguity error must not.
      EXPECT_EQ(got.error().Is(kAgentNotFound), c.error == kAgentNotFound.name);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->variant, c.variant);
  }
}

TEST(FindAgentFileTest, NotFoundIsRecognisedThroughWrapping) {
  Fixture f;
  Result<AgentFile> got = openProject(f.root()).FindAgentFile();
  ASSERT_FALSE(got.ok());
  // Wrapping adds a prefix to the message but must keep the sentinel, because callers test the
  // error with Is and not by its text.
  Error wrapped = got.error().Wrap("start-up");
  EXPECT_TRUE(wrapped.Is(kAgentNotFound));
  EXPECT_FALSE(wrapped.Is(kLocked));
}

// A link to itself fails with ELOOP. Only "no such file" counts as an absent candidate, so this
// error is returned at once, unlike the dangling link above, which ends as not found.
TEST(FindAgentFileTest, LinkLoopIsAFailureNamingThePath) {
  Fixture f;
  f.link("agent.md", f.root() / "agent.md");
  Result<AgentFile> got = openProject(f.root()).FindAgentFile();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "failed to resolve " + (f.root() / "agent.md").string() +
                                       ": too many levels of symbolic links");
}

// Pins the inclusive limit. The size test rejects only larger files, and the read loop continues
// while the content is at most 1048576 bytes, so after 16 full reads of 65536 bytes a further read
// sees the end of the file and returns the content.
TEST(ReadInstructionFileTest, ReadsUpToTheLimit) {
  Fixture f;
  std::string content(MaxInstructionSize, 'a');
  f.dir.Write("agent.md", content);
  Result<std::string> got = openProject(f.root()).ReadInstructionFile("agent.md");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, content);
}

TEST(ReadInstructionFileTest, BadFilesAreNamedAndLeftAlone) {
  Fixture f;
  // One byte over the limit: 1048577 is refused from the stat size, before the file is opened.
  f.dir.Write("big.md", std::string(MaxInstructionSize + 1, 'a'));
  f.outsideDir.Write("secret", "outside");
  f.link("evil.md", f.outside() / "secret");
  fs::create_directory(f.root() / "dir.md");
  // stat reports a FIFO as not regular, so it is refused before any open or read.
  ASSERT_EQ(::mkfifo((f.root() / "pipe.md").c_str(), 0600), 0);
  const std::string root = f.root().string();
  // Apart from big.md, the rows share one message though they fail at different points: "../x.md"
  // and the empty name are not bare names, missing.md does not resolve, evil.md resolves outside
  // the root, and dir.md and pipe.md are not regular files.
  const std::pair<std::string, std::string> kCases[] = {
      {"big.md", root + "/big.md is 1048577 bytes; instruction files are limited to 1048576 bytes"},
      {"evil.md", "evil.md is not a regular file directly inside " + root},
      {"dir.md", "dir.md is not a regular file directly inside " + root},
      {"pipe.md", "pipe.md is not a regular file directly inside " + root},
      {"missing.md", "missing.md is not a regular file directly inside " + root},
      {"../x.md", "../x.md is not a regular file directly inside " + root},
      {"", " is not a regular file directly inside " + root},
  };
  // Taken after the setup and before the project is opened, so a change made by Open would be
  // caught as well.
  std::map<std::string, std::string> before = snapshot(f.root());
  std::map<std::string, std::string> outsideBefore = snapshot(f.outside());
  Project p = openProject(f.root());
  for (const auto& [name, message] : kCases) {
    SCOPED_TRACE(name);
    Result<std::string> got = p.ReadInstructionFile(name);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), message);
  }
  EXPECT_EQ(snapshot(f.root()), before);
  EXPECT_EQ(snapshot(f.outside()), outsideBefore);
}

TEST(DiscoverTasksTest, NameOrderAndSilentExclusions) {
  Fixture f;
  // The suffix test drops notes.txt, "md" (no dot) and x.md.txt (last suffix .txt). The exclusion
  // list, compared in lower case, drops both readme spellings, memoria.md, agent.md and Mine.md.
  // That leaves three tasks.
  for (const char* name : {"b.md", "A.md", "c.MD", "README.md", "memoria.md", "notes.txt",
                           "agent.md", "Mine.md", "readme.MD", "md", "x.md.txt"}) {
    f.dir.Write(name, std::string("content of ") + name);
  }
  // The agent name differs in case from the file Mine.md; both sides are lowered before comparing,
  // so the file is still excluded.
  Result<Discovery> d = openProject(f.root()).DiscoverTasks("mine.md", {});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_THAT(taskNames(*d), ElementsAre("A.md", "b.md", "c.MD"));
  // Excluded names never become candidates, so they must not appear among the skipped ones.
  EXPECT_THAT(d->skipped, IsEmpty());
  EXPECT_THAT(d->missing, IsEmpty());
  EXPECT_EQ(d->tasks[2].path, f.root() / "c.MD");
  EXPECT_EQ(d->tasks[2].content, "content of c.MD");
}

TEST(DiscoverTasksTest, OrderComesFirstAndNamesMissingEntries) {
  Fixture f;
  for (const char* name : {"b.md", "A.md", "c.MD"}) f.dir.Write(name, name);
  // The first "c.MD" is placed and its repeat is ignored. "x.md" is looked up and reported both
  // times, because the check for a missing entry comes before the one for duplicates. "a.md" does
  // not match A.md.
  Result<Discovery> d =
      openProject(f.root()).DiscoverTasks("agent.md", {"c.MD", "x.md", "c.MD", "a.md", "x.md"});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_THAT(taskNames(*d), ElementsAre("c.MD", "A.md", "b.md"));
  EXPECT_THAT(d->missing, ElementsAre("x.md", "a.md", "x.md"));  // letter case matters
}

TEST(DiscoverTasksTest, BadCandidatesAreSkippedAndLeftAlone) {
  Fixture f;
  f.dir.Write("exact.md", std::string(MaxInstructionSize, 'e'));
  f.dir.Write("huge.md", std::string(MaxInstructionSize + 1, 'h'));
  f.dir.Write("target.txt", "inner");
  f.link("inner.md", "target.txt");
  f.outsideDir.Write("secret.md", "outside");
  f.link("outer.md", f.outside() / "secret.md");
  f.link("dangling.md", "nowhere");
  fs::create_directory(f.root() / "folder.md");
  // A leading dot does not hide a file from discovery; the extension is taken from the last dot.
  // '.' (46) sorts before the letters, so this task comes first.
  f.dir.Write(".hidden.md", "hidden");
  std::map<std::string, std::string> before = snapshot(f.root());
  std::map<std::string, std::string> outsideBefore = snapshot(f.outside());

  Result<Discovery> d = openProject(f.root()).DiscoverTasks("agent.md", {});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_THAT(taskNames(*d), ElementsAre(".hidden.md", "exact.md", "inner.md"));
  EXPECT_EQ(d->tasks[1].content.size(), MaxInstructionSize);
  EXPECT_EQ(d->tasks[2].content, "inner");  // the link's name with the target's content
  EXPECT_EQ(d->tasks[2].path, f.root() / "inner.md");
  // Bad candidates do not fail the call; they are collected in listing order. Only the size
  // rejection adds a reason to the name.
  EXPECT_THAT(d->skipped,
              ElementsAre("dangling.md", "folder.md", "huge.md (larger than 1 MiB)", "outer.md"));
  EXPECT_EQ(snapshot(f.root()), before);
  EXPECT_EQ(snapshot(f.outside()), outsideBefore);
}

TEST(EnsureMemoryFileTest, CreatesOnceWithHeaderAndMode) {
  Fixture f;
  Project p = openProject(f.root());
  Result<MemoryFile> first = p.EnsureMemoryFile();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(first->tooOpen);
  fs::path path = f.root() / "memoria.md";
  std::string header = ReadFile(path);
  EXPECT_EQ(header, "# memoria.md\n\nConocimiento persistente descubierto por tidewell.\n");
  // 12 characters and two newlines make 14 bytes, and the sentence of 50 with its newline adds 51,
  // giving 65.
  EXPECT_EQ(header.size(), 65u);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));

  f.dir.Write("memoria.md", "# memoria.md\n\nknown facts\n");
  // 0640 & 077 is 040, so tooOpen becomes true. The call only reports this: the mode and the
  // content must both survive it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  Result<MemoryFile> again = p.EnsureMemoryFile();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(again->created);
  EXPECT_TRUE(again->tooOpen);
  EXPECT_EQ(ReadFile(path), "# memoria.md\n\nknown facts\n");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
}

// The refusal comes from the stat step, before anything is written. The link's path appears twice
// in the message, once from the wrapping and once from the cause.
TEST(EnsureMemoryFileTest, DanglingLinkIsNotFollowed) {
  Fixture f;
  f.link("memoria.md", f.outside() / "planted.md");
  Result<MemoryFile> got = openProject(f.root()).EnsureMemoryFile();
  ASSERT_FALSE(got.ok());
  std::string link = (f.root() / "memoria.md").string();
  EXPECT_EQ(got.error().Message(),
            "failed to stat " + link + ": " + link +
                " is a symbolic link (links are not followed for the program's own files); "
                "remove it");
  EXPECT_FALSE(fs::exists(f.outside() / "planted.md"));
}

TEST(EnsureWorkDirsTest, CreatesMissingDirectoriesPrivately) {
  Fixture f;
  fs::create_directories(f.root() / ".agent" / "patches");
  // 0750 differs from the 0700 given to new directories, so a call that reset the mode of an
  // existing one would be noticed.
  ASSERT_EQ(::chmod((f.root() / ".agent").c_str(), 0750), 0);
  Project p = openProject(f.root());
  ASSERT_TRUE(p.EnsureWorkDirs().ok());
  // A second call must succeed too, since existing directories are not an error.
  ASSERT_TRUE(p.EnsureWorkDirs().ok());
  EXPECT_EQ(fs::status(f.root() / ".agent").permissions(), fs::perms(0750));  // left as it was
  // patches is absent here because the test created it itself, with a mode that depends on the
  // umask.
  for (const char* dir : {"tmp", "downloads", "logs"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(fs::status(f.root() / ".agent" / dir).permissions(), fs::perms(0700));
  }
  EXPECT_TRUE(fs::is_directory(f.root() / ".agent" / "patches"));
}

TEST(EnsureWorkDirsTest, FileInTheWayNamesIt) {
  Fixture f;
  // .agent is the first entry of the work directory list, so the loop stops there and the error
  // names it rather than a subdirectory.
  f.dir.Write(".agent", "not a directory");
  Result<void> got = openProject(f.root()).EnsureWorkDirs();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "failed to create " + (f.root() / ".agent").string() + ": not a directory");
}

struct RootModeCase {
  mode_t mode;
  std::vector<Finding> want;  // ROOT stands for the root path
};

TEST(CheckSecurityTest, RootModes) {
  Fixture f;
  const std::string root = f.root().string();
  // Write permission for others is fatal, with separate wording when the sticky bit is set; group
  // write alone is a warning. The 01770 row expects 0770 in the text, so the sticky bit is not
  // printed.
  const RootModeCase kCases[] = {
      {01777,
       {{true, "PROJECT_ROOT " + root +
                   " is a shared world-writable directory (like /tmp): any user could add task "
                   "files; use a private directory"}}},
      {0777,
       {{true, "PROJECT_ROOT " + root +
                   " is writable by any user (mode 0777): anyone could control the agent; fix "
                   "with chmod o-w"}}},
      {0775,
       {{false, "PROJECT_ROOT " + root +
                    " is group-writable (mode 0775); members of its group can change the agent's "
                    "instructions"}}},
      {01770,
       {{false, "PROJECT_ROOT " + root +
                    " is group-writable (mode 0770); members of its group can change the agent's "
                    "instructions"}}},
      {0755, {}},
      {0700, {}},
  };
  Project p = openProject(f.root());
  for (const RootModeCase& c : kCases) {
    SCOPED_TRACE(fmt::format("{:o}", c.mode));
    // The project is already open when the mode changes, so each call has to read the current
    // permissions. chmod, unlike creation, is not subject to the umask.
    ASSERT_EQ(::chmod(f.root().c_str(), c.mode), 0);
    EXPECT_EQ(p.CheckSecurity("agent.md", {}, true), c.want);
  }
  ASSERT_EQ(::chmod(f.root().c_str(), 0700), 0);
}

TEST(CheckSecurityTest, FilesInOrderAndNothingChanged) {
  Fixture f;
  const std::string root = f.root().string();
  fs::path agent = f.dir.Write("Agent.md", "rules");
  fs::path conf = f.dir.Write("init.conf", "API_KEY=k\n");
  fs::path task1 = f.dir.Write("one.md", "1");
  fs::path task2 = f.dir.Write("two.md", "2");
  // 0666 is writable by group and others alike, yet only the finding about any user is expected.
  ASSERT_EQ(::chmod(agent.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(conf.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(task1.c_str(), 0620), 0);
  ASSERT_EQ(::chmod(task2.c_str(), 0600), 0);
  std::vector<Task> tasks = {{"two.md", task2, "2"}, {"one.md", task1, "1"}};
  std::map<std::string, std::string> before = snapshot(f.root());
  Project p = openProject(f.root());

  // The findings follow the order agent file, tasks, then the readability warning. init.conf at
  // 0644 is not writable by others, so it adds nothing before the tasks, and two.md at 0600 adds
  // nothing at all.
  std::vector<Finding> want = {
      {true, "agent file " + agent.string() +
                 " is writable by any user (mode 0666): anyone could control the agent; fix with "
                 "chmod o-w"},
      {false, "task file " + task1.string() +
                  " is group-writable (mode 0620); members of its group can change the agent's "
                  "instructions"},
      {false,
       "init.conf contains API_KEY and is readable by other users (mode 0644); fix with chmod "
       "600 init.conf"},
  };
  EXPECT_EQ(p.CheckSecurity("Agent.md", tasks, true), want);
  want.pop_back();
  EXPECT_EQ(p.CheckSecurity("Agent.md", tasks, false), want);  // no key, nothing to leak
  ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
  // The chmod above changed a mode that the snapshot records, so it is taken again before the last
  // call.
  before = snapshot(f.root());
  EXPECT_EQ(p.CheckSecurity("Agent.md", tasks, true), want);
  EXPECT_EQ(snapshot(f.root()), before);
}

TEST(CheckSecurityTest, MissingFilesGiveNoFinding) {
  Fixture f;
  EXPECT_THAT(openProject(f.root()).CheckSecurity("agent.md", {}, true), IsEmpty());
}

TEST(CheckSecurityTest, FileOwnedByAnotherUserWhenRunningAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  Fixture f;
  fs::path agent = f.dir.Write("agent.md", "rules");
  ASSERT_EQ(::chmod(agent.c_str(), 0664), 0);
  // The id needs no account; it only has to differ from root's 0.
  ASSERT_EQ(::chown(agent.c_str(), 4321, 4321), 0);
  // One file can give two findings: the one for its mode comes first, then the one for its owner.
  // Neither is fatal.
  std::vector<Finding> want = {
      {false, "agent file " + agent.string() +
                  " is group-writable (mode 0664); members of its group can change the agent's "
                  "instructions"},
      {false, "agent file " + agent.string() +
                  " is owned by uid 4321 but the agent runs as root: that user controls a root "
                  "process"},
  };
  EXPECT_EQ(openProject(f.root()).CheckSecurity("agent.md", {}, false), want);
}

// The text expected when the lock file names its holder, built the same way as the error from
// Lock.
std::string lockedByPid(pid_t pid) {
  return fmt::format("another tidewell instance is running in this PROJECT_ROOT (pid {})", pid);
}

TEST(LockTest, HoldsThePidAndReleasesEmpty) {
  Fixture f;
  Project p = openProject(f.root());
  // Lock creates the lock file but not its directory, so .agent has to exist first.
  ASSERT_TRUE(p.EnsureWorkDirs().ok());
  fs::path lockPath = f.root() / ".agent" / "lock";
  {
    // The inner block ends the lifetime of these locks, so the checks after it see what the
    // destructor leaves behind.
    Result<FileLock> lock = p.Lock();
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(ReadFile(lockPath), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(fs::status(lockPath).permissions(), fs::perms(0600));

    // A second holder in the same process is refused as well: the lock belongs to the open file.
    Result<FileLock> second = p.Lock();
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().Is(kLocked));
    EXPECT_EQ(second.error().Message(), lockedByPid(::getpid()));

    lock->Unlock();
    EXPECT_FALSE(lock->held());
    // Unlock empties the file before it releases the lock, so a later reader finds no stale id.
    EXPECT_EQ(ReadFile(lockPath), "");
    Result<FileLock> third = p.Lock();
    ASSERT_TRUE(third.ok()) << third.error().Message();
    FileLock moved = std::move(third).value();  // released when `moved` ends
    EXPECT_EQ(ReadFile(lockPath), std::to_string(::getpid()) + "\n");
  }
  // The file stays after release. Deleting it could let one process lock a new file while another
  // still holds the old one.
  EXPECT_TRUE(fs::exists(lockPath));
  EXPECT_EQ(ReadFile(lockPath), "");
  Result<FileLock> again = p.Lock();
  EXPECT_TRUE(again.ok());
}

TEST(LockTest, HolderWithoutPidGivesThePlainMessage) {
  Fixture f;
  Project p = openProject(f.root());
  ASSERT_TRUE(p.EnsureWorkDirs().ok());
  Result<FileLock> lock = p.Lock();
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  // Imitates the moment when a holder has the lock but has not yet written its id. The read
  // returns 0 bytes, so the message has no pid part.
  fs::resize_file(f.root() / ".agent" / "lock", 0);
  Result<FileLock> second = p.Lock();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(kLocked));
  EXPECT_EQ(second.error().Message(), kLocked.name);
}

// O_CREAT makes only the last path element, so without .agent the open itself fails.
TEST(LockTest, MissingWorkDirectoryNamesTheLockFile) {
  Fixture f;
  Result<FileLock> lock = openProject(f.root()).Lock();
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Message(), "failed to open lock file " +
                                        (f.root() / ".agent" / "lock").string() +
                                        ": no such file or directory");
}

// A child process takes the lock and reports through a pipe; it then waits until it is killed.
TEST(LockTest, OtherProcessHoldsItUntilKilled) {
  Fixture f;
  Project p = openProject(f.root());
  ASSERT_TRUE(p.EnsureWorkDirs().ok());
  // The child reports its result through ready and then blocks reading hold, which keeps its lock
  // in place for as long as the parent keeps its write end open.
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    // Opened after the fork, so this lock belongs to the child alone; an flock on a descriptor
    // inherited through fork would be shared with the parent.
    Result<FileLock> lock = p.Lock();
    char status = lock.ok() ? 'L' : 'F';
    std::ignore = ::write(ready[1], &status, 1);
    char c;
    std::ignore = ::read(hold[0], &c, 1);  // blocks: the parent never writes
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  bool reaped = false;
  // A failed ASSERT returns from the test early, and this guard then still ends the child. Once
  // the child has been reaped its id may be reused, so the flag stops a second kill.
  ScopeExit killChild([&] {
    if (reaped) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  });
  char status = 0;
  // Waits for the child's report, so the parent cannot try the lock first. The parent has closed
  // its own write end, so a child that dies early gives 0 bytes here instead of an endless wait.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'L');

  Result<FileLock> refused = p.Lock();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kLocked));
  EXPECT_EQ(refused.error().Message(), lockedByPid(child));

  // SIGKILL cannot be caught, so the child's destructor never runs and its id is not cleared.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int wstatus = 0;
  // Waiting until the child is gone ensures that its descriptor is closed and the lock free before
  // the next attempt.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  reaped = true;
  EXPECT_TRUE(WIFSIGNALED(wstatus));
  // The dead holder's id is still in the file; only the operating system's lock counts.
  EXPECT_EQ(ReadFile(f.root() / ".agent" / "lock"), std::to_string(child) + "\n");

  // Lock truncates the file before writing, so a longer old id leaves no remains: "99" written
  // over "12345" would otherwise leave a second line "45".
  Result<FileLock> taken = p.Lock();
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_EQ(ReadFile(f.root() / ".agent" / "lock"), std::to_string(::getpid()) + "\n");
  ::close(ready[0]);
  ::close(hold[1]);
}

}  // namespace
}  // namespace tidewell::project
