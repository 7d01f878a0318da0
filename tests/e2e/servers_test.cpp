// What the loop does with the replies real model servers send: the real tidewell binary against
// the scriptable local model server replaying each recorded reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/model_server/server_replies.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Replays recorded server error replies to the program and checks how it recovers. withVerdict
// picks the recordings of one kind, recordedReply puts one into script form, and runTask serves
// the script to a project with a single task. The TaskRun that comes back holds the exit status,
// the log and the chat requests, so a test can tell a retry, a compaction and a change of protocol
// apart by the number and content of requests.
constexpr const char* kAgentMD =
    "# Test host\n\nKeep the machine healthy.\n\n```policy\nEXECUTION_MODE=guarded\nMAX_STEPS=8\n"
    "```\n";

ordered_json recordedReply(const ServerReply& r) {
  // Starting from an explicit array keeps an empty header list as [] instead of null, and makes
  // each push_back add a [name, value] pair, so order and repeated names survive.
  ordered_json headers = ordered_json::array();
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  return {{"recorded", {{"status", r.status}, {"headers", headers}, {"body", r.body}}}};
}

// The word sets both the arguments and the output, so calls with different words do not count as a
// repeated call with the same result.
ordered_json echoCall(const std::string& word) {
  return {
      {"tool_calls", {{{"name", "exec"}, {"arguments", {{"command", "echo"}, {"args", {word}}}}}}}};
}

const ordered_json kDone = "Checked.\nTASK_STATUS: DONE";

// One task, a.md, run against these replies.
struct TaskRun {
  ProgramResult result;
  std::string log;
  std::vector<ordered_json> requests;  // chat request bodies, in order
};

// The project is local, so the log and the requests are copied into the result before it is
// destroyed on return.
TaskRun runTask(const ordered_json& replies) {
  ScratchProject p(ordered_json{{"replies", replies}},
                   {.agentMD = kAgentMD, .init = "CONTEXT_SIZE=100000\n"});
  p.Write("a.md", "Check the machine.\n");
  TaskRun run;
  run.result = p.Run();
  run.log = p.Log();
  for (const RecordedRequest& r : p.server().Requests()) {
    // Other requests, such as the GET for the model list, are left out, so requests[i] is the chat
    // request answered by replies[i].
    if (r.method == "POST") run.requests.push_back(r.Json());
  }
  return run;
}

// The pointers refer to entries of the list that ServerErrorReplies returns, so that list has to
// outlive their use.
std::vector<const ServerReply*> withVerdict(std::string_view verdict) {
  std::vector<const ServerReply*> out;
  for (const ServerReply& r : ServerErrorReplies()) {
    if (verdict == r.verdict) out.push_back(&r);
  }
  return out;
}

TEST(ServersE2ETest, TheTaskGoesOnAfterEveryOverflowShape) {
  for (const ServerReply* r : withVerdict("context overflow")) {
    SCOPED_TRACE(r->name);
    // The summarizing request after the overflow overflows too, so the loop falls back to
    // eliding the older tool output and asks again.
    TaskRun run =
        runTask({echoCall("one"), echoCall("two"), recordedReply(*r), recordedReply(*r), kDone});
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_THAT(run.result.out, HasSubstr("DONE         a.md\n"));
    EXPECT_THAT(run.log, HasSubstr("WARN a.md: context overflow reported by server: "));
    EXPECT_THAT(run.log, Not(HasSubstr("switching to the JSON text protocol")));
    // Two echo calls, the request that overflowed, the summarizing request and the final retry
    // make five, so index 4 is the retry.
    ASSERT_EQ(run.requests.size(), 5u);
    EXPECT_THAT(run.requests[4].dump(), HasSubstr("[tool output elided to save context"));
  }
}

TEST(ServersE2ETest, OnlyARealToolsRefusalSwitchesToTheTextProtocol) {
  for (const ServerReply* r : withVerdict("tools unsupported")) {
    SCOPED_TRACE(r->name);
    TaskRun run = runTask({recordedReply(*r), kDone});
    EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    EXPECT_THAT(run.log, HasSubstr("switching to the JSON text protocol"));
    ASSERT_EQ(run.requests.size(), 2u) << "asked again at once, not retried";
    // The refused request offered tools natively; the repeat must leave the field out, since the
    // protocol is now carried in the text.
    EXPECT_TRUE(run.requests[0].contains("tools"));
    EXPECT_FALSE(run.requests[1].contains("tools"));
  }
}

TEST(ServersE2ETest, AModelsBadCallIsRetriedOnceThenToldToTheModelNeverSwitchingProtocol) {
  // at(0) throws when no recording has this verdict, where plain indexing into an empty vector
  // would be undefined.
  const ServerReply& groq = *withVerdict("bad tool call").at(0);
  // Requests 1 and 2 meet the same error, request 3 carries the note to the model and gets a valid
  // call, and request 4 gets the final answer.
  TaskRun run = runTask({recordedReply(groq), recordedReply(groq), echoCall("fixed"), kDone});
  EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  EXPECT_THAT(run.log, Not(HasSubstr("switching to the JSON text protocol")));
  EXPECT_THAT(run.log, HasSubstr("could not read the model's tool call"));
  ASSERT_EQ(run.requests.size(), 4u);
  for (const ordered_json& req : run.requests) EXPECT_TRUE(req.contains("tools"));
  // The third request tells the model what the server said and what it wrote.
  const ordered_json& note = run.requests[2]["messages"].back();
  EXPECT_EQ(note["role"], "user");
  std::string text = note["content"];
  EXPECT_THAT(text, HasSubstr("error: the model server could not read your tool call: Failed to "
                              "call a function."));
  EXPECT_THAT(text, HasSubstr("What you wrote: <function=exec>"));
  EXPECT_THAT(run.result.out, HasSubstr("DONE         a.md\n"));
}

TEST(ServersE2ETest, ABusyServerIsWaitedForNotCompacted) {
  const ServerReply& mistral = *withVerdict("server load").at(0);
  TaskRun run = runTask({recordedReply(mistral), kDone});
  EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  EXPECT_THAT(run.log, Not(HasSubstr("context overflow")));
  // A compaction would have added a summarizing request of its own, so a count of two also rules
  // that out.
  ASSERT_EQ(run.requests.size(), 2u);  // the retry after the wait got the answer
  EXPECT_THAT(run.result.out, HasSubstr("DONE         a.md\n"));
}

}  // namespace
}  // namespace tidewell::testing
