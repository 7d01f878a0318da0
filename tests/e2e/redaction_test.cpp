// Secrets the model writes into its own tool calls, end to end: the real tidewell against the
// scriptable local model server, whose record of every request body is what the model server
// received.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A project directory with its model server.
class RedactionProject : public ScratchProject {
 public:
  RedactionProject(const std::string& script, const std::string& initExtra)
      : ScratchProject(
            ParseOrderedJSON(script).value(),
            {.agentMD = "# Test host\n\n```policy\nEXECUTION_MODE=privileged\nMAX_STEPS=6\n```\n",
             .init = "CONTEXT_SIZE=32768\n" + initExtra}) {}

  std::vector<RecordedRequest> Requests() const { return server().Requests(); }
  std::vector<RecordedRequest> ChatRequests() const { return server().ChatRequests(); }
};

TEST(RedactionTest, ASecretTheModelWritesIntoAToolCallNeverGoesBackToTheServer) {
  // The operator types the secret for ask_secret; the model then writes the value itself into
  // two calls, and the session goes on for another request.
  RedactionProject p(R"({"replies":[
      {"tool_calls":[{"name":"ask_secret","arguments":{"name":"db_pw","prompt":"Password"}}]},
      {"tool_calls":[{"name":"exec","arguments":{"command":"/bin/echo","args":["-n","Piped-Secret-4711"]}}]},
      {"tool_calls":[{"name":"exec","arguments":{"command":"/bin/true","args":["Piped-Secret-4711"]}}]},
      "Connected.", "Still here."]})",
                     "");
  ProgramResult r = p.Run({"--cli"}, "connect to the db\nPiped-Secret-4711\nanything else?\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<RecordedRequest> requests = p.Requests();
  ASSERT_EQ(requests.size(), 5u) << r.out;
  for (const RecordedRequest& q : requests) {
    EXPECT_THAT(q.body, Not(HasSubstr("Piped-Secret-4711"))) << "request " << q.seq;
  }
  // The calls the model wrote are still in the conversation, with the placeholder in place of
  // the value.
  EXPECT_THAT(requests.back().body, HasSubstr(R"([\"-n\",\"{{secret:db_pw}}\"])"));
  EXPECT_THAT(requests.back().body, HasSubstr(R"([\"{{secret:db_pw}}\"])"));
}

TEST(RedactionTest, TheAPIKeyInAToolCallOfATaskIsMaskedInEveryLaterRequest) {
  RedactionProject p(R"({"replies":[
      {"tool_calls":[{"name":"exec","arguments":{"command":"/bin/true","args":["sk-live-0123456789abcdef"]}}]},
      "Done.\nTASK_STATUS: DONE"]})",
                     "API_KEY=sk-live-0123456789abcdef\n");
  p.Write("task.md", "Check the key.\n");
  ProgramResult r = p.Run({});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<RecordedRequest> requests = p.ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].body, Not(HasSubstr("sk-live-0123456789abcdef")));
  EXPECT_THAT(requests[1].body, HasSubstr(R"([\"sk-liv...def\"])"));
  // The key still authenticates every request.
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer sk-live-0123456789abcdef");
}

}  // namespace
}  // namespace tidewell::testing
