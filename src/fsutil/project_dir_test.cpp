/*
 * Exercises the project directory handle on real files. Tests create temporary directories, open a
 * handle with openDir and pass names relative to its root. Results are then checked from outside
 * the handle, through std::filesystem, stat or the support ReadFile, so a wrong answer from the
 * handle cannot hide what happened on disk. The cases cover refused symbolic and hard links, path
 * mapping, atomic replacement, cleanup of temporary files and ownership when running as root.
 */
#include "fsutil/project_dir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tidewell::fsutil {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

// gtest's fatal ASSERT macros need a function returning void, so a failed open is reported here
// with EXPECT, along with its message.
std::shared_ptr<const ProjectDir> openDir(const fs::path& root) {
  Result<std::shared_ptr<const ProjectDir>> d = ProjectDir::Open(root);
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return *d;
}

// A link planted in place of a file or of a directory on the way is refused by every operation,
// with a message naming the link, and the file it points to is left as it was.
TEST(ProjectDirTest, LinksInPlaceOfFilesOrDirectoriesAreRefused) {
  TempDir root;
  TempDir outside;
  // The victim sits in a second directory, so anything that followed a link out of the root would
  // show up there.
  fs::path victim = outside.Write("victim", "keep me\n");
  fs::create_directories(root.path() / ".agent");
  fs::create_symlink(victim, root.path() / "contexto.mem");
  fs::create_symlink(outside.path(), root.path() / "logs");
  std::shared_ptr<const ProjectDir> d = openDir(root.path());
  std::string fileLink = (root.path() / "contexto.mem").string();
  // For names below the link, such as logs/victim, the message has to name the component that is
  // the link, not the full path asked for.
  std::string dirLink = (root.path() / "logs").string();

  struct Case {
    std::string what;
    Result<void> got;
    std::string link;
  };
  // The operations return results of different types; dropping the value lets them share one
  // table.
  auto voided = [](auto r) -> Result<void> {
    if (!r.ok()) return r.error();
    return {};
  };
  // The operations run while the table is filled, so they have all happened before the first
  // assertion. The checks after the loop therefore judge their combined effect.
  std::vector<Case> cases;
  cases.push_back(
      {"open", voided(d->OpenFile("contexto.mem", O_WRONLY | O_APPEND | O_CREAT)), fileLink});
  cases.push_back({"read", voided(d->ReadFile("contexto.mem")), fileLink});
  cases.push_back({"stat", voided(d->Stat("contexto.mem")), fileLink});
  cases.push_back({"write", voided(d->WriteAtomic("contexto.mem", "new", 0600)), fileLink});
  // A plain rename(2) would move the link itself and leave its target alone; the handle is still
  // expected to refuse.
  cases.push_back({"rename", d->Rename("contexto.mem", "moved"), fileLink});
  cases.push_back({"open below", voided(d->OpenFile("logs/victim", O_RDWR)), dirLink});
  cases.push_back({"write below", voided(d->WriteAtomic("logs/new", "x", 0600)), dirLink});
  cases.push_back({"mkdirs below", d->MakeDirs("logs/tmp"), dirLink});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.ok());
    EXPECT_THAT(c.got.error().Message(), HasSubstr(c.link + " is a symbolic link"));
    EXPECT_THAT(c.got.error().Message(), HasSubstr("remove it"));
  }
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  // The one entry is victim. Following logs would have added "new" from the atomic write or "tmp"
  // from MakeDirs.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  // is_symlink does not follow the link, so this shows that the link was neither replaced by the
  // write nor moved by the rename.
  EXPECT_TRUE(fs::is_symlink(root.path() / "contexto.mem"));
}

// A file with other hard links is not written in place (appending, truncating, or opened for
// writing at all), with a message naming it; reading it and replacing it atomically, which
// breaks the link, stay possible. The other file keeps its content.
TEST(ProjectDirTest, FilesWithOtherHardLinksAreNotWrittenInPlace) {
  TempDir root;
  // Hard links cannot cross file systems, so both names live under the same root.
  fs::path victim = root.Write("victim", "keep me\n");
  fs::create_directories(root.path() / "own");
  fs::create_hard_link(victim, root.path() / "own/agent.log");
  std::shared_ptr<const ProjectDir> d = openDir(root.path());
  // The middle set neither appends nor truncates: write access alone is enough for a refusal.
  for (int flags : {O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT, O_WRONLY | O_TRUNC}) {
    SCOPED_TRACE(flags);
    Result<UniqueFd> fd = d->OpenFile("own/agent.log", flags);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().Message(), (root.path() / "own/agent.log").string() +
                                        " has other hard links (the program's own files are not "
                                        "written through a link); remove it");
  }
  // O_TRUNC empties a file during the open itself, so intact content shows that the refusal came
  // before any truncation.
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  Result<std::string> read = d->ReadFile("own/agent.log");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, "keep me\n");
  // The replacement puts a new file under this name. The victim keeps the old one, and each file
  // is left with a single name.
  ASSERT_TRUE(d->WriteAtomic("own/agent.log", "new\n", 0600).ok());
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  EXPECT_EQ(ReadFile(root.path() / "own/agent.log"), "new\n");
  Result<UniqueFd> fd = d->OpenFile("own/agent.log", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();  // one name again: truncated as asked
  EXPECT_EQ(ReadFile(root.path() / "own/agent.log"), "");
}

// Relative tells the paths inside the directory from those outside by their text; Remove
// takes a link itself away, never its target.
TEST(ProjectDirTest, RelativeNamesAndRemoval) {
  TempDir root;
  TempDir outside;
  std::shared_ptr<const ProjectDir> d = openDir(root.path());
  const fs::path& r = root.path();
  struct Case {
    fs::path path;
    // An empty string means the directory itself; nullopt means the path is outside it.
    std::optional<std::string> rel;
  };
  // None of these paths exist on disk. "a/../.agent" still becomes ".agent", and "./" and the
  // trailing slash disappear. The bare ".agent" is refused because it does not start with the
  // root, although the same text is a valid name for the handle's other operations.
  const std::vector<Case> cases = {
      {r, ""},
      {r / ".agent/tmp", ".agent/tmp"},
      {r / ".agent/./tmp/", ".agent/tmp"},
      {r / "a/../.agent", ".agent"},
      {r / "..", std::nullopt},
      {r / "../x", std::nullopt},
      {outside.path() / "x", std::nullopt},
      {".agent", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(d->Relative(c.path), c.rel) << c.path;

  fs::path victim = outside.Write("victim", "keep me\n");
  fs::create_symlink(victim, r / "link");
  ASSERT_TRUE(d->Remove("link").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(r / "link")));
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  EXPECT_TRUE(d->Remove("link").ok());  // already gone
}

TEST(ProjectDirTest, AtomicWritesCreateReplaceAndCreateOnlyOnce) {
  TempDir root;
  std::shared_ptr<const ProjectDir> d = openDir(root.path());
  // One call creates both missing levels.
  ASSERT_TRUE(d->MakeDirs(".agent/logs").ok());
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / ".agent/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Result<bool> first = d->WriteAtomic("memoria.md", "header\n", 0600, Replace::IfAbsent);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(*first);
  // Finding the file already there is not an error under IfAbsent: the result is ok and holds
  // false, and the content stays.
  Result<bool> again = d->WriteAtomic("memoria.md", "other\n", 0600, Replace::IfAbsent);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(ReadFile(root.path() / "memoria.md"), "header\n");

  ASSERT_TRUE(d->WriteAtomic(".agent/logs/r.json", "{}\n", 0600).ok());
  ASSERT_TRUE(d->WriteAtomic(".agent/logs/r.json", "{\"a\":1}\n", 0).ok());
  EXPECT_EQ(ReadFile(root.path() / ".agent/logs/r.json"), "{\"a\":1}\n");
  ASSERT_EQ(::stat((root.path() / ".agent/logs/r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // mode 0 kept the existing permissions
  // Nothing but the targets: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2);
  // The entry is r.json; the two in the root are .agent and memoria.md.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(root.path() / ".agent/logs"), fs::directory_iterator()),
      1);
}

TEST(ProjectDirTest, RemoveTempFilesTakesOnlyTheProgramsOwnLeftovers) {
  TempDir root;
  // A leftover is named as a dot, the target's name, ".tidewell-tmp-" and digits. The first two
  // qualify. The others fail in turn: a target the predicate rejects, a non-digit in the suffix,
  // no leading dot, and a target file itself.
  for (std::string name :
       {".contexto.mem.tidewell-tmp-123", ".memoria.md.tidewell-tmp-9", ".notes.md.tidewell-tmp-5",
        ".contexto.mem.tidewell-tmp-12x", "contexto.mem.tidewell-tmp-7", "contexto.mem"}) {
    root.Write(name, "x");
  }
  fs::create_directory(root.path() / ".memoria.md.tidewell-tmp-44");  // not a regular file
  std::shared_ptr<const ProjectDir> d = openDir(root.path());
  // The empty name stands for the root. The predicate sees the bare target name:
  // ".contexto.mem.tidewell-tmp-123" is offered as "contexto.mem".
  Result<std::vector<fs::path>> removed = d->RemoveTempFiles(
      "", [](std::string_view name) { return name == "contexto.mem" || name == "memoria.md"; });
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  // Full paths come back, not relative names, and the comparison depends on their order.
  EXPECT_EQ(*removed, (std::vector<fs::path>{root.path() / ".contexto.mem.tidewell-tmp-123",
                                             root.path() / ".memoria.md.tidewell-tmp-9"}));
  for (std::string kept :
       {".notes.md.tidewell-tmp-5", ".contexto.mem.tidewell-tmp-12x", "contexto.mem.tidewell-tmp-7",
        "contexto.mem", ".memoria.md.tidewell-tmp-44"}) {
    EXPECT_TRUE(fs::exists(root.path() / kept)) << kept;
  }
  // .agent/logs was never created here: a missing directory gives an empty list, not an error, so
  // cleanup can run before MakeDirs.
  Result<std::vector<fs::path>> missing =
      d->RemoveTempFiles(".agent/logs", [](std::string_view) { return true; });
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

// Root in a directory owned by another user gives what it creates there to that user; modes
// stay as asked.
TEST(ProjectDirTest, RootGivesWhatItCreatesToTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir root;
  ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
  std::shared_ptr<const ProjectDir> d = openDir(root.path());
  ASSERT_TRUE(d->owner().has_value());
  // These calls cover the different ways of creating something: nested directories, an atomic
  // write, and opens with O_CREAT both in the root and below it.
  ASSERT_TRUE(d->MakeDirs(".agent/tmp").ok());
  ASSERT_TRUE(d->WriteAtomic("contexto.mem", "{}\n", 0600).ok());
  ASSERT_TRUE(d->OpenFile("agent.log", O_WRONLY | O_APPEND | O_CREAT, 0600).ok());
  ASSERT_TRUE(d->OpenFile(".agent/tmp/x.out", O_WRONLY | O_CREAT | O_EXCL, 0600).ok());
  for (std::string name :
       {".agent", ".agent/tmp", "contexto.mem", "agent.log", ".agent/tmp/x.out"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root.path() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_gid, 65534u) << name;
    // Directories are expected with 0700 and files with 0600, so the change of owner must not
    // alter the permissions.
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << name;
  }
  // A root-owned project keeps root's files.
  TempDir own;
  // The process is still root, so only the directory's ownership differs: with no other user to
  // give files to, owner() is empty.
  EXPECT_FALSE(openDir(own.path())->owner().has_value());
}

}  // namespace
}  // namespace tidewell::fsutil
