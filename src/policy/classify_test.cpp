/*
 * Feeds argument vectors to the classifier and compares the risks, path flag and program name it
 * returns with hand-written expectations. The risk tables run through expectCases, which compares
 * the flattened list of AllRisks, so the order of the risks, their repeats and the risks of nested
 * commands all matter. Where the names say too little, a test looks into argv, nested and script
 * of a single Classification. The remaining tests work one level lower, on the argument
 * predicates, the program lists, the getopt-style option reader and the sed script check. The
 * tests share no state, so cases can be added or moved freely.
 */
#include "policy/classify.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "policy/classify_internal.h"
#include "policy/option_table.h"

namespace tidewell::policy {
namespace {

using ::testing::ElementsAre;

using Argv = std::vector<std::string>;
using Names = std::vector<std::string>;

// One row of a risk table. Rows are written as aggregates and may stop after risks; the fields
// left out keep their defaults, which for paths is still an expectation and for program means no
// check.
struct RiskCase {
  Argv argv;
  // The command's own risks come first, then those of each nested command, with repeats kept: bash
  // -c "rm -rf x; ls" is read-only for bash, delete for rm and read-only for ls.
  Names risks;  // AllRisks by name
  // Compared in every row, so a row that omits it asserts that the arguments are not all paths.
  bool paths = false;
  std::string program = "";  // checked when not empty
};

// Classifies each vector from scratch and compares it with its row. The checks are EXPECT, not
// ASSERT, so one wrong row does not hide the results of the rows after it.
void expectCases(const std::vector<RiskCase>& cases) {
  for (const RiskCase& c : cases) {
    // The brackets keep word borders visible in a failure: the four words of watch -n 5 "df -h"
    // print as [watch] [-n] [5] [df -h], and an empty word prints as [].
    SCOPED_TRACE(fmt::format("[{}]", fmt::join(c.argv, "] [")));
    Classification got = Classify(c.argv);
    EXPECT_EQ(RiskNames(got.AllRisks()), c.risks);
    // This is the flag of the outermost command alone. For find -exec rm it is false although the
    // nested rm has it set, so tests that care about the inner flag read nested themselves.
    EXPECT_EQ(got.allArgsArePaths, c.paths);
    if (!c.program.empty()) {
      EXPECT_EQ(got.program, c.program);
    }
  }
}

// Builds times copies of word followed by tail: eight times nice before /bin/ls gives nine words.
// It also builds lists of expected risk names, since Argv and Names are the same type. times must
// not be negative, because the cast to size_t would turn it into a huge count.
Argv repeated(const std::string& word, int times, const Argv& tail) {
  Argv argv(static_cast<size_t>(times), word);
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

// Covers the steps that come before any knowledge of a program. An empty vector is read-only,
// while a program name holding $ or a backquote is unknown because the shell would still replace
// it. A help option counts when it is the sole argument: rm --help is read-only, rm --help x is a
// delete. bash stays unknown even with --version. A trailing slash is dropped before the last path
// element is taken, so /usr/sbin/ gives sbin, and a lone / stays as it is.
TEST(ClassifyTest, GenericSteps) {
  expectCases({
      {{}, {"read-only"}},
      {{"/usr/bin/ls", "-la"}, {"read-only"}, false, "ls"},
      {{"$CMD", "x"}, {"unknown"}, false, "$CMD"},
      {{"/bin/`echo rm`", "x"}, {"unknown"}},
      {{"frobnicate"}, {"unknown"}},
      {{"rm", "--help"}, {"read-only"}},
      {{"dd", "-version"}, {"read-only"}},
      {{"rm", "--help", "x"}, {"delete"}, true},
      {{"bash", "--version"}, {"unknown"}},
      {{"/"}, {"unknown"}, false, "/"},
      {{"/usr/sbin/"}, {"unknown"}, false, "sbin"},
      {{"ping", "-c1", "host"}, {"network"}},
      {{"mkfs.ext4", "/dev/sdb1"}, {"destructive"}, true},
      {{"userdel", "bob"}, {"destructive"}, true},
      {{"useradd", "bob"}, {"admin"}},
      {{"make", "all"}, {"unknown"}},  // a Makefile runs anything
  });
}

// Pins the limit of maxClassifyDepth. Behind eight nice words ls sits at depth 8 and is still
// classified; behind nine it is at depth 9, gets unknown and keeps its name as written, /bin/ls,
// because the path is no longer reduced. With nine xargs, the ls too deep gives one unknown and
// each xargs adds another, ten in all.
TEST(ClassifyTest, NestingDeeperThanEightLevelsIsUnknown) {
  expectCases({
      {repeated("nice", 8, {"/bin/ls"}), {"read-only"}, false, "ls"},
      {repeated("nice", 9, {"/bin/ls"}), {"unknown"}, false, "/bin/ls"},
      {repeated("xargs", 9, {"ls"}), Names(10, "unknown")},
  });
}

// A wrapper that has no effect of its own vanishes: risks, path flag and program are those of the
// command behind it. Operands of the wrapper must be stepped over first, as in timeout -s KILL 5
// ls, where -s takes KILL, 5 is the duration and ls is the command. With no command left the
// result depends on the wrapper: env prints the environment and is read-only, timeout 5 is
// unknown. For env A=1 B=2 make, one unknown comes from the assignments and one from make.
TEST(ClassifyTest, WrappersClassifyTheCommandTheyRun) {
  expectCases({
      {{"sudo", "rm", "-rf", "/tmp/x"}, {"delete"}, true, "rm"},
      {{"sudo", "-u", "www-data", "ls"}, {"read-only"}, false, "ls"},
      {{"sudo", "--user=www-data", "--", "ls"}, {"read-only"}, false, "ls"},
      {{"doas", "-u", "root", "systemctl", "restart", "x"}, {"service"}, false, "systemctl"},
      {{"sudo", "-l"}, {"read-only"}},
      {{"sudo", "-v"}, {"read-only"}},
      {{"sudo", "-K"}, {"read-only"}},
      {{"sudo", "-i"}, {"unknown"}, false, "sudo"},
      {{"sudo", "-s"}, {"unknown"}},
      {{"sudo"}, {"unknown"}},
      {{"env"}, {"read-only"}, false, "printenv"},
      {{"env", "A=1", "B=2"}, {"read-only"}},
      {{"env", "A=1", "B=2", "make"}, {"unknown", "unknown"}, false, "make"},
      {{"env", "LC_ALL=C", "TZ=UTC", "ls"}, {"read-only"}, false, "ls"},
      {{"env", "-u", "HOME", "-C", "/tmp", "ls"}, {"unknown", "read-only"}, false, "ls"},
      {{"env", "-S", "rm -rf x"}, {"unknown"}, false, "env"},
      {{"env", "--split-string=rm -rf x"}, {"unknown"}},
      {{"timeout", "30", "curl", "-o", "f", "url"},
       {"network", "download", "write"},
       false,
       "curl"},
      {{"timeout", "-s", "KILL", "5", "ls"}, {"read-only"}, false, "ls"},
      {{"timeout", "5"}, {"unknown"}},
      {{"taskset", "-c", "0-3", "ls"}, {"read-only"}, false, "ls"},
      {{"taskset", "0x3", "ls"}, {"read-only"}, false, "ls"},
      {{"taskset", "-p", "0x3", "1234"}, {"unknown"}},
      {{"chrt", "-f", "10", "ls"}, {"read-only"}, false, "ls"},
      {{"nice", "-n", "5", "ls"}, {"read-only"}, false, "ls"},
      {{"nice", "-5", "rm", "x"}, {"delete"}, true},
      {{"ionice", "-c", "2", "-n", "7", "ls"}, {"read-only"}, false, "ls"},
      {{"stdbuf", "-o", "L", "grep", "x"}, {"read-only"}, false, "grep"},
      {{"nohup", "rm", "x"}, {"delete"}, true},
      {{"command", "-v", "ls"}, {"read-only"}, false, "command"},
      {{"command", "-p", "ls"}, {"read-only"}, false, "ls"},
      {{"busybox", "rm", "x"}, {"delete"}, true, "rm"},
      {{"lvm", "lvremove", "vg/lv"}, {"destructive"}, true, "lvremove"},
      {{"su", "root"}, {"unknown"}, false, "su"},
      {{"su", "-c"}, {"unknown"}},
      {{"time", "ls"}, {"read-only"}, false, "ls"},
  });
}

// Looking through sudo drops its words and the value bob from argv, but leaves element 0 as
// written: the program is reduced to rm while argv still starts with /usr/bin/rm. No shell is
// involved, so script stays null.
TEST(ClassifyTest, WrappedVectorStartsWithTheProgramAsWritten) {
  Classification c = Classify({"sudo", "-u", "bob", "/usr/bin/rm", "-f", "x"});
  EXPECT_EQ(c.program, "rm");
  EXPECT_THAT(c.argv, ElementsAre("/usr/bin/rm", "-f", "x"));
  EXPECT_EQ(c.script, nullptr);
}

// The option syntax of the wrappers is read as getopt reads it, so that no option value is
// taken for the program and no program for an option value.
TEST(ClassifyTest, WrapperOptionValuesAreNeverTakenForThePrograms) {
  // In sudo -nu ls rm -rf x the group -nu ends in u, which takes ls as the user, so rm is the
  // program. Were -nu read as plain flags, ls would be taken for the program and the delete would
  // go unnoticed. The opposite mistake is covered by env -uS ls: u takes the rest of its group, S,
  // as its value, so this is not the split-string option and ls is the command.
  expectCases({
      // A group of short options whose last letter takes a value consumes the next argument.
      {{"sudo", "-nu", "ls", "rm", "-rf", "x"}, {"delete"}, true, "rm"},
      {{"env", "-iu", "ls", "rm", "x"}, {"delete"}, true, "rm"},
      {{"xargs", "-0I", "ls", "rm"}, {"delete", "unknown"}, true},
      {{"timeout", "-sKILL", "5", "ls"}, {"read-only"}, false, "ls"},
      // Long options abbreviated as getopt allows.
      {{"env", "--un", "ls", "rm", "x"}, {"delete"}, true, "rm"},
      {{"sudo", "--us", "ls", "rm", "x"}, {"delete"}, true, "rm"},
      // Value options that sudo, time and xargs have besides the common ones.
      // -R (a root) and -D (a directory) run the command elsewhere than its paths say.
      {{"sudo", "-R", "ls", "rm", "x"}, {"unknown", "delete"}, false, "sudo"},
      {{"sudo", "--chroot", "ls", "rm", "x"}, {"unknown", "delete"}, false, "sudo"},
      {{"sudo", "-D/tmp", "touch", "x"}, {"unknown", "write"}, false, "sudo"},
      {{"sudo", "-nD", "/tmp", "touch", "x"}, {"unknown", "write"}, false, "sudo"},
      {{"sudo", "--chd=/tmp", "touch", "x"}, {"unknown", "write"}, false, "sudo"},
      {{"time", "-f", "ls", "rm", "x"}, {"delete"}, true, "rm"},
      {{"xargs", "--process-slot-var", "ls", "rm"}, {"delete", "unknown"}, true},
      // The split-string option of env inside a group or abbreviated.
      {{"env", "-iS", "rm -rf /bin/ls"}, {"unknown"}, false, "env"},
      {{"env", "--split", "rm -rf /bin/ls"}, {"unknown"}},
      {{"env", "-uS", "ls"}, {"read-only"}, false, "ls"},  // -u takes S as its value
      // command looks a name up only with -v or -V before the command.
      {{"command", "rm", "-rf", "-v", "x"}, {"delete"}, true, "rm"},
      {{"command", "-pv", "rm"}, {"read-only"}, false, "command"},
  });
}

// When sudo keeps its own classification, its unknown comes first and the command behind it
// follows as a nested one. The path flag of the outer result is then false, even for rm.
TEST(ClassifyTest, SudoShellAndQueryOptionsStillCheckTheCommand) {
  expectCases({
      // The options are looked for among all arguments, so these are unknown; the command that
      // would run is nested so that its own risks are checked too.
      {{"sudo", "rm", "-r", "-v", "/etc"}, {"unknown", "delete"}, false, "sudo"},
      {{"sudo", "grep", "-i", "x", "f"}, {"unknown", "read-only"}},
      {{"sudo", "-s", "shred", "/dev/sda"}, {"unknown", "destructive"}},
      {{"sudo", "--login", "rm", "x"}, {"unknown", "delete"}},
      {{"sudo", "-e", "/etc/hosts"}, {"unknown", "unknown"}},
      {{"sudo", "-l", "ls"}, {"unknown", "read-only"}},
  });
  // Alone, sudo -v is read-only; with a command after it, it is unknown and the command is nested.
  // The outer argv stays the whole sudo line, and nested[0] holds the vector of rm with its own
  // path flag, which is what lets /etc be checked as a path.
  Classification c = Classify({"sudo", "-v", "rm", "-rf", "/etc"});
  EXPECT_THAT(c.argv, ElementsAre("sudo", "-v", "rm", "-rf", "/etc"));
  // ASSERT stops the test here, since the lines below index nested[0], which would be undefined
  // behavior on an empty vector.
  ASSERT_EQ(c.nested.size(), 1u);
  EXPECT_EQ(c.nested[0].program, "rm");
  EXPECT_TRUE(c.nested[0].allArgsArePaths);
  EXPECT_THAT(c.nested[0].argv, ElementsAre("rm", "-rf", "/etc"));
}

// With an output file, time has an effect of its own and is not looked through: it reports write
// and nests the command it runs. The row with the file attached, --output=t.txt, also expects
// unknown, placed before the nested delete because it belongs to time itself. With no command
// after the file, write is the whole result.
TEST(ClassifyTest, TimeWithAnOutputFileWritesItself) {
  expectCases({
      {{"time", "-o", "t.txt", "ls"}, {"write", "read-only"}, false, "time"},
      {{"time", "--output=t.txt", "-f", "%e", "rm", "x"}, {"write", "unknown", "delete"}},
      {{"time", "-ao", "t.txt", "ls"}, {"write", "read-only"}},
      {{"time", "-o", "t.txt"}, {"write"}},
  });
}

// With -x, watch hands its words straight to the program, so the semicolon is an ordinary argument
// of ls and rm does not run: a single read-only is expected. The same words without -x go through
// sh -c and give a nested delete, as the test of shell scripts below expects.
TEST(ClassifyTest, WatchInExecModeRunsItsArguments) {
  expectCases({
      {{"watch", "-x", "ls", ";", "rm", "x"}, {"read-only"}, false, "ls"},
      {{"watch", "-n", "1", "--exec", "rm", "x"}, {"delete"}, true, "rm"},
      {{"watch", "-tx", "rm", "x"}, {"delete"}, true},
      {{"watch", "-n"}, {"unknown"}},
  });
}

// An sh -c script argument nested in levels of sh -c (single-quoted at each level).
std::string nestedShells(int levels, const std::string& innermost) {
  // Starts from the innermost command and wraps it outwards, so zero levels return innermost
  // unchanged and one level around ls gives sh -c 'ls'.
  std::string script = innermost;
  for (int i = 0; i < levels; ++i) {
    std::string quoted;
    // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds
    // an escaped quote and opens it again. One quote becomes three plus a backslash, and the
    // wrapping adds two more, so the quotes grow as 2, 8, 26 and so on with the levels; keep the
    // level count small. Both branches build a std::string so that the conditional has one type.
    for (char ch : script) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    script = "sh -c '" + quoted + "'";
  }
  return script;
}

// The shell itself counts as read-only once its script is opened, and the commands of the script
// follow as nested ones. A command in $(...) comes before the one that uses its output: in echo
// $(rm x) > out the delete precedes the read-only of echo. The redirection adds no risk here; it
// stays in the script. A construct such as case makes the shell unknown, yet the rm inside it is
// still found.
TEST(ClassifyTest, ShellScriptsAreParsedCommandByCommand) {
  // The last two rows count the depth. bash is at depth 0 and seven nested sh at 1 to 7, so ls is
  // at 8 and still classified, giving nine times read-only. An eighth sh pushes ls to depth 9:
  // bash and the eight shells give nine times read-only, then ls gives unknown.
  expectCases({
      {{"bash", "-c", "rm -rf x; ls"}, {"read-only", "delete", "read-only"}, false, "bash"},
      {{"/bin/sh", "-ec", "echo $(rm x) > out"}, {"read-only", "delete", "read-only"}},
      {{"bash", "-lc", "ls"}, {"read-only", "read-only"}},
      {{"bash", "--norc", "-c", "ls"}, {"read-only", "read-only"}},
      {{"bash", "-o", "pipefail", "-c", "ls"}, {"unknown"}},
      {{"bash", "script.sh"}, {"unknown"}},
      {{"bash"}, {"unknown"}},
      {{"bash", "-c"}, {"unknown"}},
      {{"sh", "-c", "case $x in a) rm y;; esac"}, {"unknown", "delete"}},
      {{"su", "-", "postgres", "-c", "rm -rf x"}, {"read-only", "delete"}, false, "sh"},
      // watch runs its words through sh -c.
      {{"watch", "ls", ";", "rm", "-rf", "x"}, {"read-only", "read-only", "delete"}, false, "sh"},
      {{"watch", "-n", "5", "df -h"}, {"read-only", "read-only"}, false, "sh"},
      {{"watch", "-d", "rm", "x"}, {"read-only", "delete"}},
      {{"bash", "-c", nestedShells(7, "ls")}, repeated("read-only", 9, {})},
      {{"bash", "-c", nestedShells(8, "ls")}, repeated("read-only", 9, {"unknown"})},
  });
  // For a simple script, commands and nested run in parallel: two commands, two nested
  // classifications. bash alone is read-only, so ReadOnly can be false here only because it also
  // takes in the nested delete of rm.
  Classification c = Classify({"bash", "-c", "rm -rf x; ls"});
  EXPECT_FALSE(c.ReadOnly());
  ASSERT_NE(c.script, nullptr);
  EXPECT_EQ(c.script->commands.size(), 2u);
  ASSERT_EQ(c.nested.size(), 2u);
  EXPECT_THAT(c.nested[0].argv, ElementsAre("rm", "-rf", "x"));
  EXPECT_TRUE(c.nested[0].allArgsArePaths);
}

// A redirection is not among the risks: echo hi > /etc/motd nests a read-only echo, and the
// written file shows up in script alone. Whoever runs a shell therefore has to hand the parsed
// script on, or the write to /etc/motd could not be checked.
TEST(ClassifyTest, ScriptsRunByOtherCommandsKeepTheirRedirections) {
  // xargs takes over the result of the command it runs, so the script is expected on the outer
  // classification, next to the program name xargs.
  Classification x = Classify({"xargs", "sh", "-c", "echo hi > /etc/motd"});
  EXPECT_EQ(x.program, "xargs");
  ASSERT_NE(x.script, nullptr);
  ASSERT_EQ(x.script->commands.size(), 1u);
  EXPECT_THAT(x.script->commands[0].redirects, ElementsAre(Redirect{">", "/etc/motd"}));
  // find nests its commands instead, so the script hangs on nested[0] and not on find. The words _
  // and {} after the script are its $0 and $1; they are arguments, not commands.
  Classification f = Classify({"find", ".", "-exec", "sh", "-c", "cat \"$1\" > x", "_", "{}", ";"});
  ASSERT_EQ(f.nested.size(), 1u);
  ASSERT_NE(f.nested[0].script, nullptr);
  EXPECT_THAT(f.nested[0].script->commands[0].redirects, ElementsAre(Redirect{">", "x"}));
}

// The risks of find come first, those of the -exec commands after them, wherever they stand on the
// line. With -exec rm {} + before -delete the list is read-only and delete for find, then delete
// and unknown for rm. That unknown accompanies a command on {} that does more than read, which is
// why chmod has it and cat does not. An -exec with nothing after it nests an empty vector, which
// is read-only like any empty command.
TEST(ClassifyTest, Find) {
  expectCases({
      {{"find", ".", "-name", "x"}, {"read-only"}},
      {{"find", ".", "-name", "x", "-delete"}, {"read-only", "delete"}},
      {{"find", ".", "-fprint", "out", "-fls", "o2"}, {"read-only", "write", "write"}},
      {{"find", "/", "-exec", "rm", "{}", ";"}, {"read-only", "delete", "unknown"}},
      {{"find", ".", "-name", "x", "-exec", "rm", "{}", "+", "-delete"},
       {"read-only", "delete", "delete", "unknown"}},
      {{"find", ".", "-execdir", "chmod", "600", "{}", ";", "-ok", "cat", "{}", ";"},
       {"read-only", "admin", "unknown", "read-only"}},
      {{"find", ".", "-exec"}, {"read-only", "read-only"}},
  });
  // The ; ends the nested command, so -print goes back to find and the nested vector is just rm
  // {}. The arguments of find mix roots and primaries, so its own path flag must stay false while
  // that of rm is set.
  Classification c = Classify({"find", "/", "-exec", "rm", "{}", ";", "-print"});
  ASSERT_EQ(c.nested.size(), 1u);
  EXPECT_THAT(c.nested[0].argv, ElementsAre("rm", "{}"));
  EXPECT_TRUE(c.nested[0].allArgsArePaths);
  EXPECT_FALSE(c.allArgsArePaths);
}

// An object without a verb is a listing, so ip addr is read-only. The value of -n has to be
// stepped over: in ip -n ns1 link show, ns1 is the namespace and link the object. Batch files are
// admin in every spelling listed, because their commands are not on the command line, and netns
// exec is admin without looking at the command it runs.
TEST(ClassifyTest, IP) {
  expectCases({
      {{"ip"}, {"read-only"}},
      {{"ip", "addr"}, {"read-only"}},
      {{"ip", "-4", "route"}, {"read-only"}},
      {{"ip", "addr", "show"}, {"read-only"}},
      {{"ip", "a", "s"}, {"admin"}},  // ip link s is ip link set
      {{"ip", "route", "get", "x"}, {"read-only"}},
      {{"ip", "help"}, {"read-only"}},
      {{"ip", "netns", "pids", "x"}, {"read-only"}},
      {{"ip", "link", "set", "eth0", "up"}, {"admin"}},
      {{"ip", "route", "add", "default", "via", "x"}, {"admin"}},
      {{"ip", "netns", "exec", "ns", "cmd"}, {"admin"}},
      {{"ip", "-n", "ns1", "link", "set", "x", "up"}, {"admin"}},
      {{"ip", "-n", "ns1", "link", "show"}, {"read-only"}},
      {{"ip", "-b", "file"}, {"admin"}},
      {{"ip", "-batch", "file"}, {"admin"}},
      // ip also takes --batch and abbreviations of -batch.
      {{"ip", "--batch", "file"}, {"admin"}},
      {{"ip", "-ba", "file"}, {"admin"}},
  });
}

// Network access alone keeps a command read-only, but the download and write that curl -o adds do
// not. For find -exec rm the risks of find itself are harmless, and the nested delete decides. A
// default Classification has no risks and counts as read-only.
TEST(ClassifyTest, ReadOnlyCountsNetworkAsReadOnly) {
  EXPECT_TRUE(Classify({"ping", "host"}).ReadOnly());
  EXPECT_TRUE(Classify({"ls"}).ReadOnly());
  EXPECT_TRUE(Classification{}.ReadOnly());
  EXPECT_FALSE(Classify({"curl", "-o", "f", "url"}).ReadOnly());
  EXPECT_FALSE(Classify({"find", ".", "-exec", "rm", "{}", ";"}).ReadOnly());
}

// Lists the enumerators in the order they are declared. The names are spelled out because callers
// see risks as these strings; a new enumerator has to be added here by hand.
TEST(ClassifyTest, RiskNames) {
  EXPECT_THAT(RiskNames({Risk::ReadOnly, Risk::Write, Risk::Delete, Risk::Admin, Risk::Network,
                         Risk::Download, Risk::Package, Risk::Service, Risk::Reboot,
                         Risk::Destructive, Risk::Unknown}),
              ElementsAre("read-only", "write", "delete", "admin", "network", "download", "package",
                          "service", "reboot", "destructive", "unknown"));
}

// The first letters or options choose the mode for the archive tools. tar accepts its letters
// without a dash, so tzf lists and czf creates, and extracting wins when a listing option is given
// as well. Unpacking expects admin besides write. For xargs the path flag is that of the command
// it runs, but unknown is added because further arguments arrive on standard input and cannot be
// seen here.
TEST(RiskTableTest, FilesDeletionAndPermissions) {
  expectCases({
      {{"cp", "a", "b"}, {"write"}, true},
      {{"truncate", "-s0", "f"}, {"write"}, true},
      {{"rm", "x"}, {"delete"}, true},
      {{"unlink", "x"}, {"delete"}, true},
      {{"shred", "f"}, {"destructive"}, true},
      {{"chmod", "600", "f"}, {"admin"}, true},
      {{"gzip", "f"}, {"write"}, true},
      {{"gzip", "-c", "f"}, {"read-only"}},
      {{"xz", "--list", "f.xz"}, {"read-only"}},
      {{"tar", "czf", "a.tgz", "dir"}, {"write"}},
      {{"tar", "tzf", "a.tgz"}, {"read-only"}},
      {{"tar", "-tvzf", "a.tgz"}, {"read-only"}},
      {{"tar", "xf", "a.tar"}, {"write", "admin"}},
      {{"tar", "-C", "dir", "-xf", "a.tar"}, {"write", "admin"}},
      {{"tar", "--list", "-f", "a.tar"}, {"read-only"}},
      {{"tar", "--extract", "-tf", "a.tar"}, {"write", "admin"}},
      {{"bsdtar", "-tAf", "a.tar"}, {"write"}},
      {{"unzip", "a.zip"}, {"write", "unknown"}},
      {{"unzip", "-l", "a.zip"}, {"read-only"}},
      {{"sed", "-n", "1p", "f"}, {"read-only"}},
      {{"sed", "-i.bak", "s/a/b/", "f"}, {"write"}, true},
      {{"sed", "-ni", "s/a/b/p", "f"}, {"write"}, true},
      {{"sed", "--in-place=.bak", "s/a/b/", "f"}, {"write"}, true},
      {{"sed", "--silent", "p", "f"}, {"read-only"}},
      {{"xargs"}, {"read-only"}},
      {{"xargs", "-n", "1", "-P", "4", "gzip"}, {"write", "unknown"}, true},
      {{"xargs", "rm"}, {"delete", "unknown"}, true, "xargs"},
  });
}

// An awk program is judged by its text. A > in a program that also prints may be a redirection, so
// $3 > 999 with a print elsewhere is refused although it is a comparison. gawk --sandbox is
// accepted even with print > "x", since gawk itself then refuses to redirect. Interpreters such as
// python3 are unknown even for an inline script, and top is read-only just in batch mode.
TEST(RiskTableTest, InterpretersAndMonitors) {
  expectCases({
      {{"awk", "{print}", "f"}, {"read-only"}},
      {{"awk", "-F:", "$3 > 999 {n++} END {print n}", "f"}, {"unknown"}},  // ">" with print
      {{"awk", "{system(\"id\")}"}, {"unknown"}},
      {{"awk", "{print | \"sh\"}"}, {"unknown"}},
      {{"awk", "-f", "prog.awk", "f"}, {"unknown"}},
      {{"gawk", "--sandbox", "{print > \"x\"}"}, {"read-only"}},
      {{"python3", "-c", "print(1)"}, {"unknown"}},
      {{"Rscript", "x.R"}, {"unknown"}},
      {{"top"}, {"unknown"}},
      {{"top", "-b", "-n1"}, {"read-only"}},
      {{"htop", "--batch"}, {"read-only"}},
  });
}

// Tools that fetch from a repository expect network beside package; rpm and dpkg, which are handed
// a package file or a name to remove, expect package alone. The mode letter decides what a later
// letter means: in rpm -qi the i asks for information, in rpm -ivh it installs. A pacman call that
// is not a recognized query falls back to package and network, even with no arguments.
TEST(RiskTableTest, Packages) {
  expectCases({
      {{"apt", "install", "nginx"}, {"package", "network"}},
      {{"apt", "list", "--installed"}, {"read-only"}},
      {{"apt"}, {"read-only"}},
      {{"apt", "-y", "install", "nginx"}, {"package", "network"}},
      {{"apt-get", "update"}, {"package", "network"}},
      {{"apt-get", "changelog", "x"}, {"network"}},
      {{"pip3", "show", "requests"}, {"read-only"}},
      {{"pip3", "install", "requests"}, {"package", "network"}},
      {{"aptitude", "search", "x"}, {"package", "network"}},
      {{"dnf", "module-list"}, {"read-only"}},
      {{"zypper", "lu"}, {"read-only"}},
      {{"snap", "install", "x"}, {"package", "network"}},
      {{"apt-mark", "showhold"}, {"read-only"}},
      {{"apt-mark", "hold", "x"}, {"package"}},
      {{"add-apt-repository", "ppa:x"}, {"package"}},
      {{"rpm", "-qa"}, {"read-only"}},
      {{"rpm", "-qi", "bash"}, {"read-only"}},
      {{"rpm", "-i", "x.rpm"}, {"package"}},
      {{"rpm", "--erase=x"}, {"package"}},
      // The usual grouped forms install, upgrade and erase as well.
      {{"rpm", "-ivh", "x.rpm"}, {"package"}},
      {{"rpm", "-Uvh", "x.rpm"}, {"package"}},
      {{"rpm", "-evh", "x"}, {"package"}},
      {{"dpkg", "-l"}, {"read-only"}},
      {{"dpkg", "-i", "x.deb"}, {"package"}},
      {{"dpkg", "--purge=x"}, {"package"}},
      {{"pacman"}, {"package", "network"}},
      {{"pacman", "-Syu"}, {"package", "network"}},
      {{"pacman", "-Qi", "x"}, {"read-only"}},
      {{"pacman", "-Ss", "x"}, {"read-only"}},
      {{"pacman", "-Si", "x"}, {"read-only"}},
      {{"pacman", "-Sl"}, {"read-only"}},
      {{"pacman", "-Sl", "core"}, {"package", "network"}},
      {{"pacman", "-Fl"}, {"read-only"}},
      {{"pacman", "-R", "x"}, {"package", "network"}},
  });
}

// Without a known verb git counts as write. In git -C log push the value log is rated as if it
// were a verb and gives read-only, push then adds network and write, and -C itself adds unknown at
// the end. A risk already in the list is not repeated: for -C dir pull, dir gives write and pull
// adds just network.
TEST(RiskTableTest, Git) {
  expectCases({
      {{"git", "status"}, {"read-only"}},
      {{"git", "log", "-p"}, {"read-only"}},
      {{"git", "commit", "-m", "x"}, {"write"}},
      {{"git", "push"}, {"network", "write"}},
      {{"git", "ls-remote", "origin"}, {"network"}},
      {{"git", "branch"}, {"read-only"}},
      {{"git", "branch", "-a"}, {"read-only"}},
      {{"git", "branch", "feature"}, {"write"}},
      {{"git", "config", "--get", "user.name"}, {"read-only"}},
      {{"git", "config", "user.name", "x"}, {"write"}},
      {{"git", "remote", "-v"}, {"read-only"}},
      {{"git", "remote", "add", "o", "url"}, {"write"}},
      {{"git", "tag"}, {"read-only"}},
      {{"git", "tag", "v1"}, {"write"}},
      {{"git", "tag", "-l", "v*"}, {"read-only"}},
      {{"git"}, {"write"}},
      {{"git", "-C", "dir", "status"}, {"write", "unknown"}},
      // -C and -c take a value: the command after them adds its own risks.
      {{"git", "-C", "dir", "pull"}, {"write", "network", "unknown"}},
      {{"git", "-C", "log", "push"}, {"read-only", "network", "write", "unknown"}},
      {{"git", "-c", "a=b", "fetch"}, {"write", "network", "unknown"}},
  });
}

// Transfers depend on where the data ends up. curl prints unless an output option is given, also
// inside a group as in -sSLo, while wget saves unless it is told -O - or --spider. scp needs a
// host:path operand to count as network. For the firewall tools one changing option outweighs the
// listing ones: iptables -L is read-only, iptables -L -X is admin.
TEST(RiskTableTest, NetworkConfigurationAndTransfer) {
  expectCases({
      {{"wg", "show"}, {"read-only"}},
      {{"wg", "set", "wg0", "peer", "x"}, {"admin"}},
      {{"tc"}, {"read-only"}},
      {{"tc", "qdisc", "show"}, {"read-only"}},
      {{"tc", "qdisc", "add", "dev", "x"}, {"admin"}},
      {{"tc", "qdisc", "show", "flush"}, {"admin"}},
      {{"nft", "list", "ruleset"}, {"read-only"}},
      {{"nft", "-c", "-f", "rules.nft"}, {"read-only"}},
      {{"nft", "add", "rule", "x"}, {"admin"}},
      {{"nmcli", "con", "show"}, {"read-only"}},
      {{"nmcli", "con", "up", "x"}, {"admin"}},
      {{"iptables", "-nvL"}, {"read-only"}},
      {{"iptables", "-t", "nat", "-L"}, {"read-only"}},
      {{"iptables", "-A", "INPUT", "-j", "DROP"}, {"admin"}},
      {{"iptables", "-L", "-X"}, {"admin"}},
      {{"ip6tables-legacy", "-S"}, {"read-only"}},
      {{"iptables-save"}, {"read-only"}},
      {{"firewall-cmd"}, {"read-only"}},
      {{"firewall-cmd", "--permanent", "--zone=public", "--list-ports"}, {"read-only"}},
      {{"firewall-cmd", "--add-port=80/tcp"}, {"admin"}},
      {{"ethtool", "eth0"}, {"read-only"}},
      {{"ethtool", "-s", "eth0", "speed", "100"}, {"admin"}},
      {{"ufw", "status"}, {"read-only"}},
      {{"ufw", "app", "list"}, {"read-only"}},
      {{"ufw", "allow", "22"}, {"admin"}},
      {{"curl", "-o", "f", "url"}, {"network", "download", "write"}},
      {{"curl", "--output=f", "url"}, {"network", "download", "write", "unknown"}},
      {{"curl", "--output", "f", "url"}, {"network", "download", "write"}},
      {{"curl", "url"}, {"network"}},
      {{"curl", "-fsSL", "url"}, {"network"}},
      // Short options are often grouped: -sSLo saves to a file just like -o.
      {{"curl", "-sSLo", "f", "url"}, {"network", "download", "write"}},
      {{"curl", "-sLO", "url"}, {"network", "download", "write"}},
      {{"wget", "-qO-", "url"}, {"network"}},
      {{"wget", "-O", "-", "url"}, {"network"}},
      {{"wget", "--spider", "url"}, {"network"}},
      {{"wget", "url"}, {"network", "download", "write"}},
      {{"aria2c", "url"}, {"network", "download", "write"}},
      {{"scp", "a", "host:b"}, {"write", "network"}, true},
      {{"scp", "a", "b"}, {"write"}, true},
      {{"rsync", "-a", "src/", "dst/"}, {"write"}},
      {{"rsync", "-a", "--rsh=ssh -p2", "src", "host:dst"}, {"write", "network", "unknown"}},
      {{"openssl", "s_client", "-connect", "x:443"}, {"network"}},
      {{"openssl", "x509", "-in", "c", "-noout", "-text"}, {"read-only"}},
      {{"openssl", "req", "-new", "-key", "k"}, {"write"}},
      {{"openssl", "version"}, {"read-only"}},
      {{"openssl"}, {"read-only"}},
  });
}

// A manager called without arguments is mostly a status query, and service puts its verb after the
// unit name. Runlevels 0 and 6 halt or restart the machine, so init 6 is a reboot and init 3 is
// admin. The journalctl row with three options shows that risks follow the order of the rules, not
// of the arguments, and that admin is listed once although --rotate and --flush stand on both
// sides of the vacuum option.
TEST(RiskTableTest, ServicesContainersAndSystemManagers) {
  expectCases({
      {{"systemctl"}, {"read-only"}},
      {{"systemctl", "status", "nginx"}, {"read-only"}},
      {{"systemctl", "list-timers"}, {"read-only"}},
      {{"systemctl", "restart", "nginx"}, {"service"}},
      {{"systemctl", "--user", "daemon-reload"}, {"service"}},
      {{"systemctl", "reboot"}, {"reboot"}},
      {{"systemctl", "isolate", "rescue.target"}, {"reboot"}},
      {{"systemctl", "edit", "x"}, {"admin"}},
      {{"systemctl", "set-default", "x"}, {"admin"}},
      {{"service", "nginx", "status"}, {"read-only"}},
      {{"service", "--status-all"}, {"read-only"}},
      {{"service", "nginx", "restart"}, {"service"}},
      {{"sshd", "-t"}, {"read-only"}},
      {{"sshd"}, {"service"}},
      {{"nginx", "-t"}, {"read-only"}},
      {{"nginx", "-s", "reload"}, {"service"}},
      {{"apachectl", "configtest"}, {"read-only"}},
      {{"docker", "ps"}, {"read-only"}},
      {{"docker", "run", "img"}, {"admin", "network"}},
      {{"docker", "system", "prune"}, {"admin", "delete"}},
      {{"podman"}, {"admin", "network"}},
      {{"hostnamectl"}, {"read-only"}},
      {{"hostnamectl", "set-hostname", "x"}, {"admin"}},
      {{"timedatectl", "list-timezones"}, {"read-only"}},
      {{"resolvectl", "dns"}, {"read-only"}},
      {{"loginctl", "terminate-user", "x"}, {"admin"}},
      {{"journalctl", "-u", "nginx"}, {"read-only"}},
      {{"journalctl", "--vacuum-size=100M"}, {"delete"}},
      {{"journalctl", "--rotate", "--vacuum-time=1d", "--flush"}, {"admin", "delete"}},
      {{"hostname"}, {"read-only"}},
      {{"hostname", "-I"}, {"read-only"}},
      {{"hostname", "new"}, {"admin"}},
      {{"crontab", "-l"}, {"read-only"}},
      {{"crontab", "-e"}, {"admin"}},
      {{"init", "6"}, {"reboot"}},
      {{"telinit", "0"}, {"reboot"}},
      {{"init", "3"}, {"admin"}},
      {{"shutdown", "-h", "now"}, {"reboot"}},
  });
}

// Several of these programs report without an operand and change the system with one. Option
// values must not be mistaken for operands: mount -t ext4 still lists, while mount /dev/sdb1 /mnt
// is admin. For sysctl the equals sign decides: a bare name reads the setting, name=1 sets it.
TEST(RiskTableTest, StorageKernelAndSystemSettings) {
  expectCases({
      {{"mount"}, {"read-only"}},
      {{"mount", "-t", "ext4"}, {"read-only"}},
      {{"mount", "-lv"}, {"read-only"}},
      {{"mount", "/dev/sdb1", "/mnt"}, {"admin"}},
      {{"mount", "-t", "ext4", "/dev/sdb1", "/mnt"}, {"admin"}},
      {{"mount", "-a"}, {"admin"}},
      {{"swapon"}, {"read-only"}},
      {{"swapon", "--show"}, {"read-only"}},
      {{"swapon", "/swapfile"}, {"admin"}},
      {{"zfs", "list"}, {"read-only"}},
      {{"zfs", "destroy", "p/x"}, {"destructive"}},
      {{"zfs", "create", "p/x"}, {"admin"}},
      {{"cryptsetup", "status", "x"}, {"read-only"}},
      {{"cryptsetup", "luksFormat", "/dev/x"}, {"destructive"}},
      {{"cryptsetup", "open", "/dev/x", "n"}, {"admin"}},
      // An action after options with values is still found.
      {{"cryptsetup", "--type", "luks2", "luksFormat", "/dev/x"}, {"destructive"}},
      {{"lvs"}, {"read-only"}},
      {{"smartctl", "-a", "/dev/sda"}, {"read-only"}},
      {{"smartctl", "-t", "long", "/dev/sda"}, {"admin"}},
      {{"sysctl", "net.ipv4.ip_forward"}, {"read-only"}},
      {{"sysctl", "-a"}, {"read-only"}},
      {{"sysctl", "net.ipv4.ip_forward=1"}, {"admin"}},
      {{"sysctl", "--system"}, {"admin"}},
      // --load=FILE and grouped -p load settings as well.
      {{"sysctl", "--load=/etc/sysctl.d/x.conf"}, {"admin"}},
      {{"sysctl", "-qp"}, {"admin"}},
      {{"date"}, {"read-only"}},
      {{"date", "--set=10:00"}, {"admin"}},
      {{"kill", "123"}, {"admin"}},
      {{"kill", "-l"}, {"read-only"}},
      {{"dmesg"}, {"read-only"}},
      {{"dmesg", "-c"}, {"admin"}},
      {{"visudo", "-c"}, {"read-only"}},
      {{"visudo"}, {"admin"}},
  });
}

// Falls through to the fixed program lists. Names are compared with their case, so Ls is unknown.
// For dd the path flag is set although its operands are written as if= and of=. ssh-keygen without
// -f picks its own target file, which adds unknown to the write.
TEST(RiskTableTest, ProgramsWithoutARuleComeFromTheLists) {
  expectCases({
      {{"ls"}, {"read-only"}},
      {{"[", "-f", "x", "]"}, {"read-only"}},
      {{"ssh", "host", "uptime"}, {"network"}},
      {{"dd", "if=/dev/zero", "of=/dev/sda"}, {"destructive"}, true},
      {{"mkfs.xfs", "/dev/sdb"}, {"destructive"}, true},
      {{"killall", "x"}, {"admin"}},
      {{"ssh-keygen", "-t", "ed25519"}, {"write", "unknown"}},  // into ~/.ssh
      {{"ssh-keygen", "-t", "ed25519", "-f", "k"}, {"write"}},
      {{"Ls"}, {"unknown"}},
  });
}

// The size of a program list, with and without repeated names. The defaulted comparison lets
// EXPECT_EQ check both numbers at once.
struct Counts {
  // Words in the list, repeats included.
  size_t entries;
  size_t distinct;
  bool operator==(const Counts&) const = default;
};

// Adding or removing a name in one of the lists makes this test fail until the counts below are
// changed too, so such a change cannot slip in unnoticed.
TEST(RiskTableTest, ListsHaveTheirDocumentedSizes) {
  // Walks the list word by word; an empty list gives 0 and 0. The set holds views into the list,
  // which outlives the call.
  auto count = [](std::string_view list) {
    size_t n = 0;
    std::set<std::string_view> distinct;
    while (!list.empty()) {
      // The last word has no space after it, so find returns npos and min turns that into the
      // length of the rest.
      size_t end = std::min(list.find(' '), list.size());
      distinct.insert(list.substr(0, end));
      ++n;
      // Skips the word and its space, but not beyond the end, which remove_prefix does not allow.
      // For "a b" the first round removes 2 characters and leaves "b"; the second has end 1, and
      // min(2, 1) removes the last one and ends the loop.
      list.remove_prefix(std::min(end + 1, list.size()));
    }
    return Counts{n, distinct.size()};
  };
  // Two of the 167 entries repeat an earlier name; the other lists have no repeats.
  EXPECT_EQ(count(readOnlyPrograms), (Counts{167, 165}));
  EXPECT_EQ(count(networkPrograms), (Counts{23, 23}));
  EXPECT_EQ(count(destructivePrograms), (Counts{24, 24}));
  EXPECT_EQ(count(adminPrograms), (Counts{60, 60}));
  EXPECT_EQ(count(writePrograms), (Counts{38, 38}));
}

// Skipping stops at the first operand, so -b after x is kept. A value option at the very end has
// nothing to skip and leaves an empty list.
TEST(ArgumentPredicatesTest, SkipFlagsAndOnlyFlags) {
  EXPECT_THAT(skipFlags({"-a", "-n", "5", "x", "-b"}, {"-n"}), ElementsAre("x", "-b"));
  EXPECT_THAT(skipFlags({"-a", "--", "-x"}, {}), ElementsAre("-x"));
  EXPECT_THAT(skipFlags({"-", "x"}, {}), ElementsAre("-", "x"));
  EXPECT_THAT(skipFlags({"-n"}, {"-n"}), ElementsAre());
  // The group ends in 5, not in a value letter: the value is attached, and x must not be skipped
  // with it. The same holds for --adj=5 below, whereas --adj 5 takes the next word.
  EXPECT_THAT(skipFlags({"-n5", "x"}, {"-n"}), ElementsAre("x"));
  EXPECT_THAT(skipFlags({"--adj", "5", "x"}, {"--adjustment"}), ElementsAre("x"));
  EXPECT_THAT(skipFlags({"--adj=5", "x"}, {"--adjustment"}), ElementsAre("x"));
  EXPECT_TRUE(onlyFlags({"-nvL", "INPUT", "--list"}, {"-n", "-v", "-L", "--list"}));
  EXPECT_FALSE(onlyFlags({"-nvX"}, {"-n", "-v", "-L"}));
  // A lone - starts with a dash and is not in the allowed list, so it is refused rather than
  // passed over as an operand.
  EXPECT_FALSE(onlyFlags({"-"}, {"-n"}));
  EXPECT_TRUE(hasAny({"--output=f"}, {"--output"}));
  // Short options are compared whole: -ofile is not found as -o, so a rule that cares about
  // attached values has to look for them in another way. Long options match with =, but a longer
  // name such as --outputs does not.
  EXPECT_FALSE(hasAny({"-ofile"}, {"-o"}));
  EXPECT_FALSE(hasAny({"--outputs"}, {"--output"}));
  // The text l s occurs in the list but spans two words; inList compares whole words, which is
  // also why h is not found within sh.
  EXPECT_FALSE(inList("l s ls sh", "l s"));
  EXPECT_TRUE(inList("l s ls sh", "sh"));
  EXPECT_FALSE(inList("l s ls sh", "h"));
}

}  // namespace
}  // namespace tidewell::policy

namespace tidewell::policy {
namespace {

// The option reader follows getopt_long: grouped short options, attached and separate values,
// unique abbreviations, "--" ending the options, and a harmful option never reached by an
// abbreviation.
TEST(OptionTableTest, ReadsOptionsAsGetoptDoes) {
  // A row in the notation of the option tables. In the short options, a and b stand alone, o:
  // takes a value and x:: an optional one. In the long names = marks a value, ? an optional value
  // and ! a harmful option. The last field names the options whose value is a file that gets
  // written.
  const OptionRow row{"demo",
                      "abo:x::", "all output= color? check !compress-program=", "-o --output"};
  // The expected result of reading one argument list. The views in operands compare by content, so
  // literals can stand for the arguments.
  struct ParseCase {
    Argv args;
    // Turns false as soon as one option is not accepted, but reading goes on: -boout f is not
    // known and still yields the operand f.
    bool known;
    // Set for a written target given as a separate word; the target - is standard output and does
    // not count.
    bool writes;
    std::vector<std::string_view> operands;
  };
  // An abbreviation must fit a single name: --co fits color and compress-program and is refused,
  // --colo fits color alone. --comp fits one name too, but a harmful one, so it is refused as
  // well. In -o -x f the word -x is the value of -o, so a file is written, yet known is false
  // because of its spelling. Options may follow operands, and after -- even -c is an operand.
  const std::vector<ParseCase> cases = {
      {{"-ab", "f"}, true, false, {"f"}},
      {{"-bo", "out", "f"}, true, true, {"f"}},
      {{"-boout", "f"}, false, false, {"f"}},    // attached written file: hidden from the Guard
      {{"--out", "o", "f"}, true, true, {"f"}},  // an abbreviation of --output
      {{"--output=o", "f"}, false, false, {"f"}},
      {{"-o", "-", "f"}, true, false, {"f"}},   // standard output
      {{"-o", "-x", "f"}, false, true, {"f"}},  // a target spelled like an option
      {{"-x1", "f"}, true, false, {"f"}},       // an optional value, attached only
      {{"-x", "f"}, true, false, {"f"}},
      {{"--co"}, false, false, {}},       // color, check or compress-program
      {{"--comp=sh"}, false, false, {}},  // a harmful option's abbreviation
      {{"--colo"}, true, false, {}},
      {{"--all=x"}, false, false, {}},  // no value allowed
      {{"-c"}, false, false, {}},
      {{"f", "-a", "--", "-c"}, true, false, {"f", "-c"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(fmt::format("[{}]", fmt::join(c.args, "] [")));
    // parseArgs fills the object it is given, so each case starts with a fresh one and nothing
    // carries over.
    ParsedArgs p;
    parseArgs(row, c.args, p);
    EXPECT_EQ(p.known, c.known);
    EXPECT_EQ(p.writes, c.writes);
    EXPECT_EQ(p.operands, c.operands);
  }
}

// Guards the notation of the tables, where a slip in a string would otherwise change silently
// which options are recognized.
TEST(OptionTableTest, EveryRowIsWellFormed) {
  for (const OptionRow& row : optionRows()) {
    SCOPED_TRACE(row.program);
    // A row may serve several programs, separated by spaces; the first is looked up. Comparing
    // addresses demands this very row, so two rows starting with the same name would fail for one
    // of them. With no space, find gives npos and substr takes the whole field.
    EXPECT_EQ(optionRow(row.program.substr(0, row.program.find(' '))), &row);
    EXPECT_EQ(row.shorts.find(' '), std::string_view::npos);
    // Long names are stored without their dashes and separated by one space; a double space would
    // make an empty name.
    EXPECT_EQ(row.longs.find("--"), std::string_view::npos);
    EXPECT_EQ(row.longs.find("  "), std::string_view::npos);
  }
}

// The check has to follow the sed syntax, because the letters e, w, r and R are commands in one
// place and plain text in another.
TEST(SedScriptTest, RefusesCommandsThatRunWriteOrRead) {
  // These scripts must be accepted although they are easy to misread: other delimiters as in
  // s|/x|/y|2 and \%x%p, an escaped delimiter inside a pattern, the text of a after a line break,
  // and a comment that ends at the line break before p.
  for (const char* safe : {"p", "1,5p", "$p", "s/a/b/g", "s|/x|/y|2", "/x/,/y/d", "y/abc/xyz/",
                           "1~2{p;n}", "/^#/!s/a/b/;t done;:done", "a\\\ntext", "\\%x%p",
                           "s/a\\/b/c/gI", "3q", "=", "# comment\np"}) {
    EXPECT_TRUE(sedScriptSafe(safe)) << safe;
  }
  // Refused are the commands themselves, behind an address, a semicolon or a brace, and also the e
  // and w flags of s, even after others as in gpe. A script that cannot be read to its end, such
  // as the unfinished s/a/b or the command k, is refused too. In the row with v, its argument ends
  // at the line break, so the w after it is found.
  for (const char* bad :
       {"e id", "1e id", "s/a/id/e", "w out", "s/a/b/w out", "1W out", "r /etc/shadow", "R f",
        "$!N;e", "s/a/b/gpe", "p;w x", "{w x\n}", "s/a/b", "v 4.2\nw x", "k"}) {
    EXPECT_FALSE(sedScriptSafe(bad)) << bad;
  }
}

// A word counts as the verb by its position, not because it appears somewhere on the line. In
// systemctl -p status restart cron, -p takes status as its value and restart is the verb; picking
// the first familiar word would have made this read-only.
TEST(RiskTableTest, VerbsAfterValueOptionsAndWholeVerbsOnly) {
  // Small differences decide several rows. tc qdisc a abbreviates add, and the device named show
  // does not turn it into a listing. kill -l counts in front, not after a signal and a process.
  // date +%F prints, date 0101 sets the clock. git remote show asks the remote host unless -n is
  // given. For install the leading 4 of mode 4755 is the setuid bit and makes it admin, while 0755
  // is a plain write.
  expectCases({
      {{"systemctl", "-p", "status", "restart", "cron"}, {"service"}},
      {{"systemctl", "--property=Id", "show", "cron"}, {"read-only"}},
      {{"systemctl", "-H", "h", "status"}, {"admin"}},  // -H is not known: h is the verb
      {{"tc", "qdisc", "a", "dev", "show", "root", "netem"}, {"admin"}},
      {{"tc", "-s", "qdisc", "show"}, {"read-only"}},
      {{"tc", "", "ar", "tr", "", "te"}, {"read-only"}},  // an empty word (found by the fuzzer)
      {{"iw", "dev", "wlan0", "ibss", "join", "x", "2412"}, {"admin"}},
      {{"iw", "dev"}, {"read-only"}},
      {{"nmcli", "con", "show"}, {"read-only"}},
      {{"nmcli", "general", "hostname", "x"}, {"unknown"}},
      {{"resolvectl", "query", "example.com"}, {"network"}},
      {{"systemd-analyze", "set-log-level", "debug"}, {"admin"}},
      {{"systemd-analyze", "log-level"}, {"read-only"}},
      {{"docker", "-H", "ssh://h", "ps"}, {"admin", "network"}},
      {{"docker", "--context", "x", "ps"}, {"admin", "network"}},
      {{"dnf", "history", "undo", "last"}, {"package", "network"}},
      {{"dnf", "history", "list"}, {"read-only"}},
      {{"pip3", "config", "set", "global.index-url", "x"}, {"admin"}},
      {{"kill", "-l", "9"}, {"read-only"}},
      {{"kill", "-9", "1", "-l"}, {"admin"}},
      {{"date", "+%F"}, {"read-only"}},
      {{"date", "0101"}, {"admin"}},
      {{"apt-cache", "gencaches"}, {"admin"}},
      {{"ldd", "/usr/bin/ls"}, {"read-only"}},
      {{"ldd", "./a.out"}, {"unknown"}},
      {{"git", "reflog", "expire", "--all"}, {"delete"}},
      {{"git", "remote", "show", "origin"}, {"read-only", "network"}},
      {{"git", "remote", "show", "-n", "origin"}, {"read-only"}},
      {{"git", "clean", "-f"}, {"write", "delete"}},
      {{"git", "checkout", "--", "."}, {"write", "unknown"}},
      {{"install", "-m", "4755", "a", "b"}, {"admin"}, true},
      {{"install", "-m", "0755", "a", "b"}, {"write"}, true},
      {{"mknod", "d", "c", "1", "3"}, {"admin"}, true},
  });
}

}  // namespace
}  // namespace tidewell::policy
