// The record a scheduler and monitoring read after an unattended run: the JSON run report in
// .agent/logs and the opt-in exit status of a run with unfinished tasks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs the program on throwaway projects with scripted model replies, then checks its exit status
// and the JSON report it leaves on disk. ReportProject supplies the policy and init.conf text; a
// test writes task files, calls Run, and reads the outcome through LastRun or lists the log
// directory through Reports. Both read the disk afresh at each call, so they make sense only after
// a Run, and a report needed later has to be kept before the next Run replaces it.
class ReportProject : public ScratchProject {
 public:
  ReportProject(const std::string& script, const std::string& initExtra)
      : ScratchProject(ParseOrderedJSON(script).value(),
                       {.agentMD = "# Host\n\n```policy\nMAX_STEPS=4\n```\n",
                        .init = "CONTEXT_SIZE=32768\n" + initExtra}) {}

  // json::parse throws on malformed text, which GoogleTest reports as a failure of the calling
  // test.
  json LastRun() const { return json::parse(Read(".agent/logs/last-run.json")); }
  // directory_iterator gives entries in no fixed order, so callers may check the count and each
  // name but not positions.
  std::vector<std::filesystem::path> Reports() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(Path(".agent/logs"))) {
      out.push_back(e.path());
    }
    return out;
  }
};

// Replies are served in order, one per task here: a.md ends DONE and b.md BLOCKED. In the raw
// string \n stays a JSON escape and turns into a line break only when the script is parsed.
constexpr const char* kDoneThenBlocked = R"({"replies":[
    "Disk fine.\nTASK_STATUS: DONE", "Needs a password.\nTASK_STATUS: BLOCKED"]})";

TEST(RunExitStatusTest, UnfinishedTasksExitThreeOnlyWhenInitConfAsks) {
  struct Case {
    std::string initExtra;
    std::string script;
    int status;
  };
  // Off by default and when false; on, either BLOCKED or FAILED gives 3, while all DONE still
  // gives 0. The third row also shows that the key's case, spaces around = and the word yes are
  // accepted.
  const std::vector<Case> cases = {
      {"", kDoneThenBlocked, 0},
      {"STRICT_EXIT_STATUS=false\n", kDoneThenBlocked, 0},
      {"strict_exit_status = yes\n", kDoneThenBlocked, 3},
      {"STRICT_EXIT_STATUS=true\n",
       R"({"replies":["Ok.\nTASK_STATUS: DONE", "Could not.\nTASK_STATUS: FAILED"]})", 3},
      {"STRICT_EXIT_STATUS=true\n",
       R"({"replies":["Ok.\nTASK_STATUS: DONE", "Ok too.\nTASK_STATUS: DONE"]})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initExtra + c.script);
    // A fresh project for each case keeps recorded DONE states apart; a task skipped as unchanged
    // would leave its reply unused.
    ReportProject p(c.script, c.initExtra);
    p.Write("a.md", "Check the disk.\n");
    p.Write("b.md", "Check the mail queue.\n");
    ProgramResult r = p.Run();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.out, HasSubstr("===== Resumen ====="));
  }
}

TEST(RunExitStatusTest, BadStrictExitStatusValueStopsStartUpNamingTheLine) {
  ReportProject p(kDoneThenBlocked, "STRICT_EXIT_STATUS=maybe\n");
  p.Write("a.md", "Check the disk.\n");
  ProgramResult r = p.Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("line 4: STRICT_EXIT_STATUS: invalid boolean \"maybe\""));
}

TEST(RunReportTest, EachRunWritesItsOutcomesTimesAndSteps) {
  // Four replies over two runs: a.md takes the tool call and the DONE answer, b.md the first
  // BLOCKED, and the last one serves b.md again in the second run, where a.md is skipped.
  ReportProject p(R"({"replies":[
      {"tool_calls":[{"name":"exec","arguments":"{\"command\":\"true\"}"}]},
      "Disk fine.\nTASK_STATUS: DONE", "Needs a password.\nTASK_STATUS: BLOCKED",
      "Still blocked.\nTASK_STATUS: BLOCKED"]})",
                  "");
  p.Write("a.md", "Check the disk.\n");
  p.Write("b.md", "Check the mail queue.\n");
  ASSERT_EQ(p.Run().status, 0);
  json first = p.LastRun();
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_EQ(first["dry_run"], false);
  // Comparing the whole object requires the zero counts to be present too, not just the statuses
  // that occurred.
  EXPECT_EQ(first["counts"], (json{{"PENDING", 0}, {"DONE", 1}, {"BLOCKED", 1}, {"FAILED", 0}}));
  ASSERT_EQ(first["tasks"].size(), 2U);
  EXPECT_EQ(first["tasks"][0]["name"], "a.md");
  EXPECT_EQ(first["tasks"][0]["status"], "DONE");
  // The reply with the tool call and the final answer each count as a step.
  EXPECT_EQ(first["tasks"][0]["steps"], 2);
  EXPECT_EQ(first["tasks"][1]["status"], "BLOCKED");
  EXPECT_EQ(first["tasks"][1]["steps"], 1);
  for (const json& t : first["tasks"]) {
    EXPECT_GE(t["seconds"].get<double>(), 0.0);
    EXPECT_LT(t["seconds"].get<double>(), 60.0);
    EXPECT_THAT(t["started"].get<std::string>(),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9:]{5})"));
  }
  // The DONE task is skipped as unchanged; the next run's report says so and the earlier report
  // stays beside it, each private to the owner.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new file stamp
  ASSERT_EQ(p.Run().status, 0);
  json second = p.LastRun();
  EXPECT_EQ(second["tasks"][0]["skipped"], true);
  EXPECT_EQ(second["tasks"][0]["steps"], 0);
  EXPECT_EQ(second["tasks"][1]["skipped"], false);
  std::vector<std::filesystem::path> reports = p.Reports();
  // One stamped report for each of the two runs, plus last-run.json.
  EXPECT_EQ(reports.size(), 3U);
  for (const auto& f : reports) {
    EXPECT_THAT(f.filename().string(),
                MatchesRegex("last-run\\.json|run-[0-9]{8}-[0-9]{6}\\.json"));
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600U) << f;
  }
}

TEST(RunReportTest, FailedTurnRecordsTheErrorAndTheTasksNotReached) {
  // With the strict status on, this shows that a run error gives 1 rather than the 3 for
  // unfinished tasks.
  ReportProject p(R"({"replies":[
      {"status":400,"body":"{\"error\":{\"message\":\"model exploded\"}}"}]})",
                  "STRICT_EXIT_STATUS=true\n");
  p.Write("a.md", "Check the disk.\n");
  p.Write("b.md", "Check the mail queue.\n");
  ProgramResult r = p.Run();
  EXPECT_EQ(r.status, 1) << r.err;  // an error of the run, not an outcome
  json report = p.LastRun();
  EXPECT_THAT(report["error"].get<std::string>(), HasSubstr("task a.md failed"));
  EXPECT_EQ(report["tasks"][0]["status"], "FAILED");
  // A task never started is still listed, with a null start time, so the report accounts for both
  // files.
  EXPECT_EQ(report["tasks"][1]["status"], "PENDING");
  EXPECT_EQ(report["tasks"][1]["started"], nullptr);
  EXPECT_EQ(report["counts"]["PENDING"], 1);
  EXPECT_EQ(report["counts"]["FAILED"], 1);
}

// Monitoring that reads last-run.json must not see an earlier run's outcome as this one's.
TEST(RunReportTest, RunWithoutTasksReplacesTheLastReport) {
  ReportProject p(R"({"replies":["Ok.\nTASK_STATUS: DONE"]})", "");
  p.Write("a.md", "Check the disk.\n");
  ASSERT_EQ(p.Run().status, 0);
  ASSERT_EQ(p.LastRun()["tasks"].size(), 1U);
  std::filesystem::remove(p.Path("a.md"));
  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  json report = p.LastRun();
  // An empty array is required; null would not compare equal.
  EXPECT_EQ(report["tasks"], json::array());
  EXPECT_EQ(report["counts"]["DONE"], 0);
}

}  // namespace
}  // namespace tidewell::testing
