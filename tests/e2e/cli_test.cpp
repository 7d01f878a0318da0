/*
 * Runs the built tidewell binary with different command lines and checks exit status, standard
 * output and standard error. Each test goes through runTidewell, which puts the program path in
 * front of the arguments. The cases cover the version, stray positional arguments, rejected flags
 * and help, none of which needs a project or a model server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string tidewellPath() { return (BuildDir() / "tidewell").string(); }

ProgramResult runTidewell(std::vector<std::string> args, const ProgramOptions& opts = {}) {
  args.insert(args.begin(), tidewellPath());
  return RunProgram(args, opts);
}

TEST(CommandLineTest, VersionComesBeforeThePositionalTest) {
  // An extra word after --version is tolerated, although the same word alone is an error with
  // status 2.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--version", "extra"}, {"-version=true"}}) {
    ProgramResult r = runTidewell(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tidewell 0.1.0-dev\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLineTest, PositionalArgumentsAreRejectedWithTheirList) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A bare -- ends the flags, so the --version after it counts as a positional argument.
  const Case cases[] = {
      {{"extra"}, "ERROR: unexpected arguments: [extra]\n"},
      {{"--cli", "a", "b"}, "ERROR: unexpected arguments: [a b]\n"},
      {{"--", "--version"}, "ERROR: unexpected arguments: [--version]\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = runTidewell(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLineTest, RejectedFlagsPrintTheParserMessageAndUsage) {
  struct Case {
    std::string arg, message;
  };
  // The parser names a flag with one dash however it was typed, so --bogus is reported as -bogus.
  const Case cases[] = {
      {"--bogus", "flag provided but not defined: -bogus\n"},
      {"-cli=maybe", "invalid boolean value \"maybe\" for -cli: parse error\n"},
      {"---x", "bad flag syntax: ---x\n"},
  };
  for (const Case& c : cases) {
    ProgramResult r = runTidewell({c.arg});
    EXPECT_EQ(r.status, 2) << c.arg;
    EXPECT_THAT(r.err, StartsWith(c.message + "Usage of tidewell:\n"));
    EXPECT_THAT(
        r.err,
        HasSubstr("  -rerun\n    \texecute again tasks that contexto.mem records as DONE\n"));
  }
}

TEST(CommandLineTest, HelpPrintsUsageAndSucceeds) {
  // Help that was asked for succeeds with 0, yet its text goes to standard error like the usage
  // after a bad flag.
  for (const char* arg : {"-h", "--help"}) {
    ProgramResult r = runTidewell({arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err,
                StartsWith("Usage of tidewell:\n  -cli\n    \tstart an interactive session"));
  }
}

}  // namespace
}  // namespace tidewell::testing
