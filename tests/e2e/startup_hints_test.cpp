// Start-up warnings about names the program does not know point at the name that was meant.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs one project whose agent.md has `policy`, whose init.conf ends with `initExtra`, with the
// task files `tasks`; returns the console's standard error (the warnings).
std::string warningsOf(const std::string& policy, const std::string& initExtra,
                       const std::vector<std::string>& tasks) {
  // Each task adds one reply with a comma in front, and substr(1) drops the first comma. At least
  // one task is needed: on an empty string substr(1) throws.
  std::string replies;
  for (size_t i = 0; i < tasks.size(); ++i) replies += R"(,"Ok.\nTASK_STATUS: DONE")";
  // The closing fence follows the policy text directly, so a policy that is not empty must end in
  // a line break.
  ScratchProject p(ParseOrderedJSON("{\"replies\":[" + replies.substr(1) + "]}").value(),
                   {.agentMD = "# Host\n\n```policy\n" + policy + "```\n",
                    .init = "CONTEXT_SIZE=32768\n" + initExtra});
  for (const std::string& t : tasks) p.Write(t, "Check.\n");
  ProgramResult r = p.Run();
  // An unknown name only warns and the run still succeeds. EXPECT is needed here because ASSERT
  // works only in functions that return void.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.err;
}

TEST(StartupHintsTest, MisspeltNamesSuggestTheNearestKnownOne) {
  struct Case {
    std::string policy, initExtra;
    std::vector<std::string> tasks;
    std::string warning;
  };
  // The rows cover swapped letters, a dropped letter, a name that is just the tail of the known
  // one, and task files that differ by one letter or only in case. The second row also shows that
  // a directive is reported in upper case.
  const std::vector<Case> cases = {
      {"ALLOW_NETWROK=true\n",
       "",
       {"a.md"},
       "agent.md: unknown policy directive ALLOW_NETWROK ignored (did you mean ALLOW_NETWORK?)"},
      {"allow_delet=true\n",
       "",
       {"a.md"},
       "unknown policy directive ALLOW_DELET ignored (did you mean ALLOW_DELETE?)"},
      {"MAX_STEP=5\n", "", {"a.md"}, "MAX_STEP ignored (did you mean MAX_STEPS?)"},
      {"NETWORK=true\n", "", {"a.md"}, "NETWORK ignored (did you mean ALLOW_NETWORK?)"},
      {"",
       "REQUEST_TIMOUT=30\n",
       {"a.md"},
       "init.conf: unknown key REQUEST_TIMOUT ignored (did you mean REQUEST_TIMEOUT?)"},
      {"TASK_ORDER=01-update.md\n",
       "",
       {"01-updates.md", "02-disk.md"},
       "TASK_ORDER lists 01-update.md but it does not exist (did you mean 01-updates.md?)"},
      {"TASK_ORDER=Disk.md\n",
       "",
       {"disk.md"},
       "TASK_ORDER lists Disk.md but it does not exist (did you mean disk.md?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy + c.initExtra);
    // The added line break pins the end of the message, so nothing may follow the suggestion.
    EXPECT_THAT(warningsOf(c.policy, c.initExtra, c.tasks), HasSubstr(c.warning + "\n"));
  }
}

TEST(StartupHintsTest, NamesLikeNothingKnownGetNoGuess) {
  std::string err = warningsOf("COLOUR=blue\nTASK_ORDER=zzz.md\n", "FOO=1\n", {"a.md"});
  // The line break straight after "ignored" leaves no room for a suggestion on this line; the last
  // check covers all of standard error.
  EXPECT_THAT(err, HasSubstr("unknown policy directive COLOUR ignored\n"));
  EXPECT_THAT(err, HasSubstr("init.conf: unknown key FOO ignored\n"));
  EXPECT_THAT(err, HasSubstr("TASK_ORDER lists zzz.md but it does not exist\n"));
  EXPECT_THAT(err, Not(HasSubstr("did you mean")));
}

}  // namespace
}  // namespace tidewell::testing
