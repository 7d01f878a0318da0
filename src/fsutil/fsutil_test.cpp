/*
 * Exercises atomic writes, backups, file copies and directory flushes on real files in temporary
 * directories, comparing contents, permission bits, owners, exact error messages and directory
 * listings. The listings are what reveal a leftover temporary or partial file after a success or a
 * failure. Faults come from two helpers: one lowers the process's file-size limit so that a write
 * fails midway, the other drives a separate process whose writers are killed at random moments.
 * The umask and the size limit belong to the whole process, so scope objects put them back even
 * when an assertion leaves a test early. Checks that need another owner or an unreadable file are
 * skipped or narrowed unless the tests run as root.
 */
#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tidewell::fsutil {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::StartsWith;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

// Sets the file-creation mask for one scope.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so this one call both installs the new mask and saves the
  // old one.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Lowers the size limit of the files this process writes, with SIGXFSZ ignored so that a write
// past it fails with EFBIG; Restore (or the end of the scope) puts back the limit and the signal's
// handler.
class FileSizeLimit {
 public:
  FileSizeLimit() = default;
  // A copy would carry lowered_ with it and put the limit and handler back a second time, possibly
  // after someone else had changed them.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() { Restore(); }

  // False when the limit cannot be read or set.
  bool Lower(rlim_t bytes) {
    // On this failure lowered_ is still false, so Restore leaves the process alone.
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return false;
    struct rlimit small = old_;
    // Only the soft limit drops. The hard limit stays as it was, which lets an unprivileged
    // process raise the soft one again in Restore.
    small.rlim_cur = bytes;
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Set before setrlimit, so that the signal handler is put back even when lowering the limit
    // fails.
    lowered_ = true;
    return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  void Restore() {
    // Makes a second call harmless: tests restore early and the destructor calls again. Without
    // the check, an object that was not lowered would also apply the zeroed old_ as the limit.
    if (!lowered_) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
    lowered_ = false;
  }

 private:
  struct rlimit old_ {};
  sighandler_t oldHandler_ = SIG_DFL;
  bool lowered_ = false;
};

// lstat describes a symbolic link itself, not the file it points to. The 07777 mask keeps the
// setuid, setgid and sticky bits, so a special bit that wrongly survives shows up in the
// comparison.
mode_t permOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Includes names starting with a dot, as temporary files have. Sorted because directory_iterator
// gives no particular order, while callers compare whole lists.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True for the prefix followed by at least one digit and nothing else: for the target "app.conf",
// ".app.conf.tidewell-tmp-17" passes, while a name ending right after the dash does not. The infix
// is spelled out rather than taken from internal::tempInfix, so changing that constant makes the
// tests relying on this fail.
bool isTempOf(const std::string& name, const std::string& target) {
  std::string prefix = "." + target + ".tidewell-tmp-";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The effective user is the one that counts for file access and for chown.
bool runningAsRoot() { return ::geteuid() == 0; }

// One row of the permission table: the state before the write, the mode argument, and the bits the
// target must end up with.
struct ModeCase {
  const char* name;
  int existing;  // permissions of an existing target, or -1 for a new file
  mode_t requested;
  mode_t expected;
};

TEST(WriteAtomicTest, SetsPermissionsExactly) {
  // The expected bits follow from the 0777 mask, which is applied both to a requested mode and to
  // the mode of an existing file: 04755 becomes 0755, and 04711 with mode 0 becomes 0711.
  const ModeCase cases[] = {
      {"new file, mode 0", -1, 0, 0644},
      {"new file, explicit mode", -1, 0755, 0755},
      {"new file, special bits dropped", -1, 04755, 0755},
      {"existing 0600, mode 0 keeps", 0600, 0, 0600},
      {"existing 0640, explicit mode", 0640, 0600, 0600},
      {"existing setuid, mode 0 keeps only permissions", 04711, 0, 0711},
      // A file nobody may read (as /etc/shadow on some systems) must not become 0644.
      {"existing 0000, mode 0 keeps", 0000, 0, 0000},
  };
  ScopedUmask mask(077);  // must not narrow what WriteAtomic sets
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each row, so that a "new file" row does not find the target of the row
    // before it.
    TempDir dir;
    fs::path target = dir.path() / "f";
    if (c.existing >= 0) {
      dir.Write("f", "old");
      // chmod is not subject to the umask, so the starting bits are exact despite the 077 set
      // above.
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    ASSERT_TRUE(WriteAtomic(target, "new content", c.requested).ok());
    // Without the owner's read bit only root can open the file, so for other users the 0000 row
    // checks the mode alone.
    if ((c.expected & 0400) != 0 || runningAsRoot()) {
      EXPECT_EQ(ReadFile(target), "new content");
    }
    EXPECT_EQ(permOf(target), c.expected);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(WriteAtomicTest, KeepsOwnerAndGroupOfExistingFile) {
  if (!runningAsRoot()) GTEST_SKIP() << "only root can give a file to another owner";
  TempDir dir;
  fs::path target = dir.Write("owned", "old");
  // chown takes numeric ids, so no account or group with these numbers has to exist.
  ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);

  ASSERT_TRUE(WriteAtomic(target, "new", 0).ok());
  struct stat st = statOf(target);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // With no earlier file there is no owner to copy, so the file keeps the one it was created with.
  fs::path fresh = dir.path() / "fresh";
  ASSERT_TRUE(WriteAtomic(fresh, "x", 0).ok());
  EXPECT_EQ(statOf(fresh).st_uid, ::geteuid());
}

TEST(WriteAtomicTest, WritesThroughSymbolicLink) {
  TempDir dir;
  fs::path real = dir.Write("sub/real.conf", "old");
  fs::path link = dir.path() / "link.conf";
  // The link text is relative to the link's own directory, so it resolves to the file written
  // above.
  fs::create_symlink("sub/real.conf", link);

  ASSERT_TRUE(WriteAtomic(link, "new", 0).ok());
  // The path is resolved before the temporary file is created, so the rename replaces
  // sub/real.conf and the link is not touched.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "sub/real.conf");
  EXPECT_EQ(ReadFile(real), "new");
  // The temporary file lives beside the file pointed to, so the rename stays in one directory.
  EXPECT_EQ(entries(dir.path() / "sub"), std::vector<std::string>{"real.conf"});
}

// Resolving the link fails because "nowhere" does not exist, so the link's own path becomes the
// target. rename does not follow a link in its destination and therefore replaces the link itself.
TEST(WriteAtomicTest, ReplacesDanglingSymbolicLinkWithRegularFile) {
  TempDir dir;
  fs::path link = dir.path() / "dangling";
  fs::create_symlink("nowhere", link);

  ASSERT_TRUE(WriteAtomic(link, "data", 0).ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(link));
  EXPECT_EQ(ReadFile(link), "data");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(WriteAtomicTest, RefusesDirectoryAndOtherNonRegularTargets) {
  TempDir dir;
  fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Taken before the calls, so the comparison below catches a temporary file left by either
  // refusal.
  const std::vector<std::string> before = entries(dir.path());

  Result<void> r = WriteAtomic(sub, "x", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), sub.string() + " is a directory");

  // The type is read with stat, which does not open the pipe, so the call cannot block waiting for
  // a reader.
  r = WriteAtomic(fifo, "x", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), fifo.string() + " is not a regular file");

  EXPECT_EQ(entries(dir.path()), before);
  EXPECT_TRUE(fs::is_empty(sub));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Creating the temporary file is the first step that fails. Only EEXIST leads to another name, so
// ENOENT is reported at once, and its kind survives the added context.
TEST(WriteAtomicTest, MissingDirectoryIsNotFound) {
  TempDir dir;
  fs::path missing = dir.path() / "missing";
  Result<void> r = WriteAtomic(missing / "f", "x", 0600);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().Message(), "failed to create temporary file in " + missing.string() +
                                     ": no such file or directory");
}

TEST(WriteAtomicTest, ValidatorSeesFinishedTemporaryFile) {
  TempDir dir;
  fs::path target = dir.Write("app.conf", "old");
  fs::path seen;
  Validator check = [&](const fs::path& tmp) -> Result<void> {
    seen = tmp;
    // The temporary path is built from the resolved target, so this equality requires that the
    // test directory's own path contains no symbolic link.
    EXPECT_EQ(tmp.parent_path(), dir.path());
    EXPECT_TRUE(isTempOf(tmp.filename().string(), "app.conf")) << tmp;
    EXPECT_EQ(ReadFile(tmp), "new");
    // Temporary files are created with 0600. Seeing 0640 here shows that the final permissions are
    // set before the validator runs.
    EXPECT_EQ(permOf(tmp), 0640u);
    return {};
  };
  ASSERT_TRUE(WriteAtomic(target, "new", 0640, check).ok());
  // Proves that the validator was called. Otherwise the expectations inside it would be skipped
  // and the test would still pass.
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"app.conf"});
}

TEST(WriteAtomicTest, ValidatorFailureLeavesTargetUnchanged) {
  TempDir dir;
  fs::path target = dir.Write("app.conf", "old\n");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  Validator reject = [](const fs::path&) -> Result<void> {
    // A system error beneath a text message, so the test can check both the wording and the error
    // kind after WriteAtomic adds its own context.
    return Error::FromErrno(ENOENT, "").Wrap("line 3: bad syntax");
  };

  Result<void> r = WriteAtomic(target, "broken", 0, reject);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "validation failed, " + target.string() +
                " left unchanged: line 3: bad syntax: no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));  // the validator's cause stays inspectable
  EXPECT_EQ(ReadFile(target), "old\n");
  EXPECT_EQ(permOf(target), 0600u);
  // The early return on a veto destroys the temporary file's owner object, which unlinks the file.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"app.conf"});
}

// A file-size limit makes the first write short and the next one fail with EFBIG, so this runs
// the write loop past a short write into a real failure.
TEST(WriteAtomicTest, FailedWriteLeavesTargetAndNoTemporary) {
  TempDir dir;
  fs::path target = dir.Write("big", "old");
  FileSizeLimit limit;
  // Of the 10000 bytes the first write stores 4096. The loop then retries with the remaining 5904
  // and gets EFBIG.
  ASSERT_TRUE(limit.Lower(4096));
  Result<void> r = WriteAtomic(target, std::string(10000, 'x'), 0);
  // Lifted before the assertions, so that the limit does not affect files the test framework
  // itself may write.
  limit.Restore();

  ASSERT_FALSE(r.ok());
  // Only the start and end are compared, because the temporary name ends in a random number.
  EXPECT_THAT(r.error().Message(),
              StartsWith("failed to write " + dir.path().string() + "/.big.tidewell-tmp-"));
  EXPECT_THAT(r.error().Message(), EndsWith(": file too large"));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"big"});
}

// The helper process that forks writers for the kill test (see testing/replace_helper.cpp).
// Its destructor kills a writer still running and ends the helper, also after a failed assertion.
class WriterFactory {
 public:
  // Starts the helper with one pipe as its standard input and another as its standard output. On
  // failure helperPid_ stays or becomes -1, which makes Start return -1 instead of using a missing
  // process.
  WriterFactory(const fs::path& target, const fs::path& a, const fs::path& b) {
    int in[2], out[2];
    // Close-on-exec keeps the original descriptors out of the helper; the copies made by dup2 stay
    // open. If the helper inherited the write end of its own input, it would not see end of input
    // when the destructor closes this side.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {helper_, target.string(), a.string(), b.string()};
    // Holds pointers into the strings of args, so args must stay alive and unchanged until the
    // spawn returns.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number directly, with 0 meaning success. The pid is unspecified
    // after a failure, hence the reset.
    if (::posix_spawn(&helperPid_, helper_.c_str(), &actions, nullptr, argv.data(), environ)) {
      helperPid_ = -1;
    }
    // The helper's pipe ends are closed in this process next. While this side still held out[1], a
    // read from a dead helper would block instead of reporting end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toHelper_ = in[1];
    fromHelper_ = out[0];
  }
  ~WriterFactory() {
    // The check matters: kill with pid -1 would signal every process this user may signal.
    if (writer_ > 0) ::kill(writer_, SIGKILL);
    ::close(toHelper_);  // end of input ends the helper
    ::close(fromHelper_);
    // Must come after the pipes are closed, since the helper runs until its input ends and this
    // wait would otherwise not return. It also reaps the helper.
    if (helperPid_ > 0) ::waitpid(helperPid_, nullptr, 0);
  }

  // Starts a writer and returns its pid once it runs, or -1.
  pid_t Start() {
    // Each byte requests one writer. The helper answers with the writer's pid, and after its death
    // with its wait status, over the same pipe, so Start and Kill must alternate.
    if (helperPid_ <= 0 || ::write(toHelper_, "g", 1) != 1) return -1;
    writer_ = readInt();
    return writer_;
  }
  // Kills the running writer and returns its wait status, or -1.
  int Kill() {
    if (writer_ <= 0 || ::kill(writer_, SIGKILL) != 0) return -1;
    // Cleared at once, so the destructor does not signal a pid that the system may have reused
    // since.
    writer_ = -1;
    // The writer is the helper's child, and only a parent can wait for a process, so the status
    // has to come through the pipe.
    return readInt();
  }
  const std::string& helper() const { return helper_; }

 private:
  // End of file, an error or an incomplete integer all become -1.
  int readInt() {
    int v = -1;
    return ::read(fromHelper_, &v, sizeof v) == sizeof v ? v : -1;
  }

  std::string helper_ = TIDEWELL_REPLACE_HELPER;
  pid_t helperPid_ = -1;
  pid_t writer_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
};

// Busy-waits for d. It chooses the moment of a kill and waits for nothing.
void spinFor(std::chrono::nanoseconds d) {
  // The steady clock is unaffected by changes to the system time, which could otherwise stretch or
  // cut the wait.
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Kills a writer at random moments, many times: the target must always hold one whole content;
// only stray temporary files may appear beside it.
TEST(WriteAtomicFaultTest, KilledWriterLeavesOldOrNewContent) {
  TempDir dir;
  // The inputs live elsewhere, so that the target's directory holds nothing but the target and
  // stray temporary files.
  TempDir inputs;
  fs::path target = dir.path() / "state.json";
  // The two contents differ in length, letter and ending, so a truncated file or a mixture of both
  // equals neither.
  const std::string a = std::string(300 * 1024, 'a') + "end of a";
  const std::string b = std::string(200 * 1024, 'b') + "end of b";
  fs::path aFile = inputs.Write("a", a);
  fs::path bFile = inputs.Write("b", b);
  // Puts a whole content in place first, so the check holds even when a writer dies before its
  // first replacement.
  ASSERT_TRUE(WriteAtomic(target, a, 0600).ok());

  // The kill moments spread over about three replacements, whatever the disk's speed.
  auto start = std::chrono::steady_clock::now();
  // Writes b, a, b, a and times all four. Three quarters of that is the window: if the four take
  // 40 ms, kills fall within the first 30 ms.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(WriteAtomic(target, i % 2 ? a : b, 0600).ok());
  auto window = (std::chrono::steady_clock::now() - start) * 3 / 4;
  unsigned seed = std::random_device{}();
  // Shown with any failure, so that the same sequence of delays can be set up again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  WriterFactory writers(target, aFile, bFile);
  int sawA = 0, sawB = 0, strays = 0;
  for (int round = 0; round < 200; ++round) {
    ASSERT_GT(writers.Start(), 0) << "cannot start a writer through " << writers.helper();
    // Gives a delay from 0 up to and including the window. The + 1 also rules out a division by
    // zero. As rng yields 32 bits, no delay exceeds about 4.29 seconds.
    spinFor(std::chrono::nanoseconds(rng() % (window.count() + 1)));
    int status = writers.Kill();
    // A writer that ended by itself, for example after a failed write, has a different status and
    // fails the test here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed: " << status;

    std::string content = ReadFile(target);
    ASSERT_TRUE(content == a || content == b)
        << "round " << round << ": " << content.size() << " bytes";
    (content == a ? sawA : sawB)++;
    for (const std::string& name : entries(dir.path())) {
      if (name == "state.json") continue;
      // SIGKILL runs no destructors, so a writer killed before its rename leaves its temporary
      // file behind. Any other extra name is an error.
      ASSERT_TRUE(isTempOf(name, "state.json")) << name;
      // Removed each round, so that strays counts every leftover file once.
      fs::remove(dir.path() / name);
      ++strays;
    }
  }
  // Both outcomes and kills inside a replacement happened, so the test reached the window.
  EXPECT_GT(sawA, 0);
  EXPECT_GT(sawB, 0);
  EXPECT_GT(strays, 0);
  RecordProperty("strays", strays);
}

TEST(BackupFileTest, NamesBackupsOfTheSameSecondWithCounters) {
  TempDir dir;
  fs::path src = dir.Write("hosts", "127.0.0.1 localhost\n");
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  // 022 clears only the write bits of group and others. 0640 has neither, so the backups keep
  // exactly 0640.
  ScopedUmask mask(022);
  // Read once and passed to all three calls: the equal stamp is what forces the name collisions.
  timeutil::TimePoint now = std::chrono::system_clock::now();
  std::string base = src.string() + ".tidewell." + timeutil::FileStamp(now) + ".bak";

  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    Result<fs::path> backup = BackupFile(src, now);
    ASSERT_TRUE(backup.ok()) << backup.error().Message();
    names.push_back(backup->string());
    EXPECT_EQ(ReadFile(*backup), "127.0.0.1 localhost\n");
    EXPECT_EQ(permOf(*backup), 0640u);
  }
  EXPECT_EQ(names, (std::vector<std::string>{base, base + ".1", base + ".2"}));
}

TEST(BackupFileTest, StampIsLocalDateAndTime) {
  TempDir dir;
  fs::path src = dir.Write("f", "x");
  // tm counts years from 1900 and months from 0, so tm_mon 2 is March. tm_isdst -1 lets mktime
  // work out whether daylight saving time applies, and mktime reads the fields as local time.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 6;
  tm.tm_min = 7;
  tm.tm_sec = 8;
  tm.tm_isdst = -1;
  timeutil::TimePoint t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  Result<fs::path> backup = BackupFile(src, t);
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(backup->string(), src.string() + ".tidewell.20240305-060708.bak");
}

TEST(BackupFileTest, AppliesFileCreationMask) {
  TempDir dir;
  fs::path src = dir.Write("f", "x");
  ASSERT_EQ(::chmod(src.c_str(), 0664), 0);
  // The backup's mode is passed to open and not set again afterwards, so the mask takes effect:
  // 0664 without the 077 bits is 0600.
  ScopedUmask mask(077);
  Result<fs::path> backup = BackupFile(src, std::chrono::system_clock::now());
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(permOf(*backup), 0600u);
}

TEST(BackupFileTest, GivesUpAfterCounterHundred) {
  TempDir dir;
  fs::path src = dir.Write("f", "x");
  timeutil::TimePoint now = std::chrono::system_clock::now();
  std::string base = src.string() + ".tidewell." + timeutil::FileStamp(now) + ".bak";
  std::string baseName = fs::path(base).filename().string();
  // Occupies all 101 candidates: the plain name and ".1" to ".100". The last attempt is therefore
  // ".100", which is the name the error reports.
  dir.Write(baseName, "");
  for (int i = 1; i <= 100; ++i) dir.Write(baseName + "." + std::to_string(i), "");

  Result<fs::path> r = BackupFile(src, now);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to create backup " + base + ".100: file exists");
  // The source plus the 101 occupied names; the failed call added nothing.
  EXPECT_EQ(entries(dir.path()).size(), 102u);
}

TEST(BackupFileTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  fs::path fifo = dir.path() / "fifo";  // must not block waiting for a writer
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A directory, a pipe and a character device can all be opened for reading here, so it is the
  // type check on the open descriptor that refuses them, before any backup file is created.
  for (const fs::path& p : {sub, fifo, fs::path("/dev/null")}) {
    SCOPED_TRACE(p.string());
    Result<fs::path> r = BackupFile(p, std::chrono::system_clock::now());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "cannot back up " + p.string() + ": not a regular file");
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo", "sub"}));
}

TEST(BackupFileTest, FollowsSymbolicLinkToRegularFile) {
  TempDir dir;
  dir.Write("real", "content");
  fs::path link = dir.path() / "link";
  fs::create_symlink("real", link);
  Result<fs::path> backup = BackupFile(link, std::chrono::system_clock::now());
  ASSERT_TRUE(backup.ok());
  // The name derives from the path as given, so the backup lands beside the link and not beside
  // the file it points to.
  EXPECT_THAT(backup->string(), StartsWith(link.string() + ".tidewell."));
  EXPECT_FALSE(fs::is_symlink(*backup));
  EXPECT_EQ(ReadFile(*backup), "content");
}

TEST(BackupFileTest, KeepsOwnerAndGroup) {
  if (!runningAsRoot()) GTEST_SKIP() << "only root can give a file to another owner";
  TempDir dir;
  fs::path src = dir.Write("f", "x");
  ASSERT_EQ(::chown(src.c_str(), 4242, 4343), 0);
  Result<fs::path> backup = BackupFile(src, std::chrono::system_clock::now());
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(statOf(*backup).st_uid, 4242u);
  EXPECT_EQ(statOf(*backup).st_gid, 4343u);
}

TEST(BackupFileTest, MissingFileIsNotFound) {
  TempDir dir;
  fs::path missing = dir.path() / "missing";
  Result<fs::path> r = BackupFile(missing, std::chrono::system_clock::now());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().Message(),
            "failed to open " + missing.string() + " for backup: no such file or directory");
}

// The copy fails after a first short write (see FailedWriteLeavesTargetAndNoTemporary): the
// partly written backup must not stay behind as if it were a copy of the file.
TEST(BackupFileTest, FailedCopyLeavesNoPartialBackup) {
  TempDir dir;
  // Written before the limit is lowered, since creating this source would hit the limit too.
  fs::path src = dir.Write("big", std::string(10000, 'x'));
  FileSizeLimit limit;
  ASSERT_TRUE(limit.Lower(4096));
  timeutil::TimePoint now = std::chrono::system_clock::now();
  Result<fs::path> r = BackupFile(src, now);
  limit.Restore();

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to write backup " + src.string() + ".tidewell." +
                                     timeutil::FileStamp(now) + ".bak: file too large");
  // The backup is marked as kept only after the whole content has been copied, so this failure
  // still removes it.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"big"});
}

TEST(CopyFileTest, CopiesContentAndPermissions) {
  TempDir dir;
  fs::path src = dir.Write("script.sh", "#!/bin/sh\necho hi\n");
  ASSERT_EQ(::chmod(src.c_str(), 0750), 0);
  fs::path dst = dir.path() / "copy.sh";
  ASSERT_TRUE(CopyFile(src, dst).ok());
  EXPECT_EQ(ReadFile(dst), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(permOf(dst), 0750u);
}

// A source nobody may read must not become a world-readable copy: 0000 is a mode, not the
// "keep the existing permissions" of WriteAtomic's mode 0.
TEST(CopyFileTest, CopiesPermissionsZero) {
  if (!runningAsRoot()) GTEST_SKIP() << "only root can read a file with mode 0000";
  TempDir dir;
  fs::path src = dir.Write("secret", "s3cr3t");
  ASSERT_EQ(::chmod(src.c_str(), 0), 0);
  fs::path dst = dir.Write("dst", "old");
  // 0644 on the old destination tells the two meanings apart: had the source's 0000 been taken as
  // "keep", the result would be 0644.
  ASSERT_EQ(::chmod(dst.c_str(), 0644), 0);
  ASSERT_TRUE(CopyFile(src, dst).ok());
  EXPECT_EQ(permOf(dst), 0u);
  EXPECT_EQ(ReadFile(dst), "s3cr3t");
}

// Permissions and ownership come from different files: 0604 from the source, 4242 and 4343 from
// the file being replaced.
TEST(CopyFileTest, ExistingDestinationKeepsOwnerAndTakesSourcePermissions) {
  if (!runningAsRoot()) GTEST_SKIP() << "only root can give a file to another owner";
  TempDir dir;
  fs::path src = dir.Write("src", "new");
  ASSERT_EQ(::chmod(src.c_str(), 0604), 0);
  fs::path dst = dir.Write("dst", "old");
  ASSERT_EQ(::chown(dst.c_str(), 4242, 4343), 0);
  ASSERT_TRUE(CopyFile(src, dst).ok());
  struct stat st = statOf(dst);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(ReadFile(dst), "new");
}

TEST(CopyFileTest, Failures) {
  TempDir dir;
  fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  Result<void> r = CopyFile(sub, dir.path() / "dst");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            sub.string() + " is not a regular file (use exec cp -a for directories)");

  fs::path missing = dir.path() / "missing";
  r = CopyFile(missing, dir.path() / "dst");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().Message(),
            "failed to stat " + missing.string() + ": no such file or directory");
  // Both failures occur while the source is examined, so "dst" is not created.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sub"});
}

TEST(SyncDirTest, FlushesDirectoryOrReportsOpenFailure) {
  TempDir dir;
  EXPECT_TRUE(SyncDir(dir.path()).ok());
  fs::path missing = dir.path() / "missing";
  Result<void> r = SyncDir(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
  // SyncDir puts the failed step in front of the path; "open" distinguishes this from a failed
  // flush, which would start with "sync".
  EXPECT_EQ(r.error().Message(), "open " + missing.string() + ": no such file or directory");
}

}  // namespace
}  // namespace tidewell::fsutil
