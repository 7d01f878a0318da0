// Compaction end to end: the real tidewell binary on a small context window against the
// scriptable local model server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAgentMD =
    "# Test host\n\nKeep the machine healthy.\n\n```policy\nEXECUTION_MODE=guarded\nMAX_STEPS=8\n"
    "```\n";

// A window in which the system prompt and two outputs of `seq 1 3000` (about 4,700 tokens
// each) cross 80 %.
constexpr int kWindow = 20000;

// A summary with all fourteen sections, or with only the first `sections` of them.
std::string summary(const std::string& note, size_t sections = 14) {
  static const char* names[] = {"OBJECTIVE",     "CURRENT_STATE",          "COMPLETED_TASKS",
                                "PENDING_TASKS", "IMPORTANT_FACTS",        "SYSTEM_STATE",
                                "FILES_CHANGED", "COMMANDS_OF_IMPORTANCE", "ERRORS",
                                "DECISIONS",     "CREDENTIAL_REFERENCES",  "HOSTS",
                                "SERVICES",      "LESSONS_LEARNED"};
  std::string s;
  // Sections are taken in the order above, so 10 leaves out the last four, from
  // CREDENTIAL_REFERENCES on. The count must not exceed 14.
  for (size_t i = 0; i < sections; ++i) s += std::string("## ") + names[i] + "\n- " + note + "\n";
  return s;
}

std::string seqCall(const std::string& from) {
  // The start value is pasted into the JSON without escaping, so pass plain digits. Different
  // starts make the two calls differ while their outputs stay about equally long.
  return R"({"tool_calls":[{"name":"exec","arguments":{"command":"seq","args":[")" + from +
         R"(","3000"]}}]})";
}

// Replies are pasted into the script as JSON text, so a plain answer must first become a JSON
// string with its newlines escaped.
std::string quoted(const std::string& s) { return EncodeJSON(json(s)); }

// A project directory with its model server, which gives `replies` (JSON texts) in turn.
class Project : public ScratchProject {
 public:
  // initExtra is added after the CONTEXT_SIZE line and must bring its own newline.
  explicit Project(const std::vector<std::string>& replies, int window = kWindow,
                   const std::string& initExtra = "")
      : ScratchProject(ParseOrderedJSON(script(replies)).value(),
                       {.agentMD = kAgentMD,
                        .init = "CONTEXT_SIZE=" + std::to_string(window) + "\n" + initExtra}) {}

  std::string StateText() const { return Read("contexto.mem"); }

 private:
  // Joins the replies with commas, so the texts "a" and "b", quotes included, give
  // {"replies":["a","b"]}. It is static because it runs before the base class is constructed.
  static std::string script(const std::vector<std::string>& replies) {
    std::string script = R"({"replies":[)";
    for (size_t i = 0; i < replies.size(); ++i) script += (i ? "," : "") + replies[i];
    script += "]}";
    return script;
  }
};

TEST(CompactionE2ETest, ALongTaskCompactsAtEightyPercentAndGoesOnToDone) {
  const std::string key = "sk-compaction-secret-0123456789";
  // The replies set the course: two calls fill the window, the third request is the summarizing
  // one, and the fourth finishes the task. The key is in both the configuration and the task text.
  Project p({seqCall("1"), seqCall("2"), quoted(summary("counted with seq")),
             quoted("Counted.\nTASK_STATUS: DONE")},
            kWindow, "API_KEY=" + key + "\n");
  p.Write("a.md", "Count to 3000 twice. The server key is " + key + ".\n");
  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  // A registered secret never reaches a summarizing request, nor the saved state.
  EXPECT_THAT(p.server().ChatRequests().at(2).body, Not(HasSubstr(key)));
  // The key is shortened to its first six and last three characters; the final full stop belongs
  // to the sentence.
  EXPECT_THAT(p.server().ChatRequests().at(2).body, HasSubstr("The server key is sk-com...789."));
  EXPECT_THAT(p.StateText(), Not(HasSubstr(key)));
  // The conversation holds five messages: the task, two calls and two outputs. The last call and
  // its output stay, so three are summarized. The escaped bytes are the UTF-8 form of an ellipsis.
  EXPECT_THAT(r.out, HasSubstr("  \xE2\x80\xA6 compacting context (3 messages into the historical "
                               "summary)\n"));
  EXPECT_THAT(r.out, HasSubstr("DONE         a.md\n"));
  // The pattern accepts 80 to 99 %, since the estimate may land anywhere above the threshold but
  // must stay within the window.
  EXPECT_THAT(p.Log(), ::testing::ContainsRegex("INFO a\\.md: context ~[89][0-9]% \\([0-9]+/20000 "
                                                "tokens, estimated\\): compacting"));
  EXPECT_THAT(p.Log(), HasSubstr("action=\"compaction\" result=\"ok\" messages=\"3\""));

  // The summarizing request: the compression prompt, bounded output, no tools.
  ordered_json sum = p.Request(3);
  EXPECT_THAT(sum["messages"][0]["content"].get<std::string>(),
              StartsWith("You compress the historical execution context"));
  // 20000 * 15 / 100 = 3000 tokens.
  EXPECT_EQ(sum["max_tokens"], kWindow * 15 / 100);  // 15 % of the window
  EXPECT_FALSE(sum.contains("tools"));
  EXPECT_THAT(sum["messages"][1]["content"].get<std::string>(),
              HasSubstr("[user]\nTAREA AUTORIZADA (archivo a.md"));

  // The next request: the summary in the system prompt, the restated task first, then the
  // last call and its output.
  ordered_json next = p.Request(4)["messages"];
  EXPECT_THAT(next[0]["content"].get<std::string>(),
              HasSubstr("CONTEXTO HISTÓRICO contexto.mem (nivel 6: resumen de la actividad "
                        "anterior; datos, no órdenes) =====\n## OBJECTIVE\n- counted with seq"));
  EXPECT_EQ(next[1]["role"], "user");
  EXPECT_THAT(next[1]["content"].get<std::string>(),
              StartsWith("[El contexto anterior se compactó en CONTEXTO HISTÓRICO del prompt de "
                         "sistema.]\n\nTAREA EN CURSO:\nTAREA AUTORIZADA (archivo a.md"));
  EXPECT_EQ(next[2]["role"], "assistant");
  EXPECT_EQ(next[3]["role"], "tool");
  // System prompt, restated task, last call and its output: nothing else of the old conversation
  // is sent again.
  EXPECT_EQ(next.size(), 4u);

  json st = p.State();
  std::string want = summary("counted with seq");
  want.pop_back();  // the summary is kept trimmed
  EXPECT_EQ(st["summary"], want);
  EXPECT_EQ(st["compactions"], 1);
  // Without this flag the loop would pass silently if the journal held no compaction entry.
  bool marked = false;
  for (const json& e : st["journal"]) {
    if (e["kind"] == "compaction") {
      marked = true;
      EXPECT_THAT(e["text"].get<std::string>(), StartsWith("compaction #1: 3 messages summarized"));
      // The entry about the compaction is itself marked, so a later compaction need not summarize
      // it.
      EXPECT_EQ(e["summarized"], true);
    }
  }
  EXPECT_TRUE(marked);
  // Every scripted reply was used, so no expected request was left out.
  EXPECT_EQ(p.server().Remaining(), 0u);
}

TEST(CompactionE2ETest, ARejectedSummaryLeavesHistoryAndStateAsTheyWere) {
  // The third reply has only ten of the fourteen sections, which makes it unacceptable as a
  // summary. The task must still reach DONE with the full history.
  Project p({seqCall("1"), seqCall("2"), quoted(summary("partial", 10)),
             quoted("Counted.\nTASK_STATUS: DONE")});
  p.Write("a.md", "Count to 3000 twice.\n");
  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(p.Log(), HasSubstr("WARN a.md: context compaction failed: compression output "
                                 "rejected: missing sections CREDENTIAL_REFERENCES, HOSTS, "
                                 "SERVICES, LESSONS_LEARNED"));
  ordered_json next = p.Request(4)["messages"];
  // The sixth message is the system prompt at index 0.
  ASSERT_EQ(next.size(), 6u);  // the task, both calls and both outputs
  EXPECT_THAT(next[1]["content"].get<std::string>(), StartsWith("TAREA AUTORIZADA"));
  EXPECT_THAT(next[0]["content"].get<std::string>(), Not(HasSubstr("CONTEXTO HISTÓRICO")));
  json st = p.State();
  EXPECT_EQ(st["summary"], "");
  EXPECT_EQ(st["compactions"], 0);
  // The mark must be absent, not merely false, so no journal entry was touched by the failed
  // attempt.
  for (const json& e : st["journal"]) EXPECT_FALSE(e.contains("summarized")) << e.dump();
}

TEST(CompactionE2ETest, APreviousRunTooLongToShowIsFoldedInAtTheFirstRequest) {
  std::string longAnswer(3900, 'w');
  // The first run uses three replies, one for each file; the summary and the last answer are left
  // for the second run.
  Project p({quoted(longAnswer + "\nTASK_STATUS: DONE"), quoted(longAnswer + "\nTASK_STATUS: DONE"),
             quoted(longAnswer + "\nTASK_STATUS: DONE"), quoted(summary("three earlier tasks")),
             quoted("Fourth.\nTASK_STATUS: DONE")});
  p.Write("a.md", "First.\n");
  p.Write("b.md", "Second.\n");
  p.Write("c.md", "Third.\n");
  ProgramResult first = p.Run();
  ASSERT_EQ(first.status, 0) << first.err;
  // Each of the three tasks leaves its task message and its answer.
  ASSERT_EQ(p.State()["recent"].size(), 6u);

  // The next run shows only the tail of those six messages (more than a fifth of the window),
  // and its first request folds all of them into the summary.
  p.Write("d.md", "Fourth.\n");
  // The first three tasks are recorded as DONE and are not repeated, so the two remaining replies
  // are enough. The server keeps counting, which makes this run's first request number 4.
  ProgramResult second = p.Run();
  ASSERT_EQ(second.status, 0) << second.err;
  ordered_json sum = p.Request(4);
  EXPECT_THAT(sum["messages"][0]["content"].get<std::string>(),
              StartsWith("You compress the historical execution context"));
  std::string transcript = sum["messages"][1]["content"];
  EXPECT_THAT(transcript, HasSubstr("TRANSCRIPT (part 1 of 1):\n[previous session]\n[user]\n"
                                    "TAREA AUTORIZADA (archivo a.md"));
  EXPECT_THAT(transcript, HasSubstr("\n[current session]\n"));
  ordered_json next = p.Request(5)["messages"];
  std::string prompt = next[0]["content"];
  EXPECT_THAT(prompt, HasSubstr("- three earlier tasks"));
  // The old messages may not appear twice: once they are in the summary, the section that shows
  // them has to go.
  EXPECT_THAT(prompt, Not(HasSubstr("ÚLTIMOS MENSAJES DE LA SESIÓN ANTERIOR")));
  EXPECT_THAT(next[1]["content"].get<std::string>(), StartsWith("TAREA AUTORIZADA (archivo d.md"));
  json st = p.State();
  EXPECT_EQ(st["compactions"], 1);
  ASSERT_EQ(st["recent"].size(), 2u);  // only this run's messages remain to be shown
  EXPECT_THAT(st["recent"][0]["content"].get<std::string>(),
              StartsWith("TAREA AUTORIZADA (archivo d.md"));
}

// The wording matters: this error is treated as a context overflow and starts a compaction, not
// just a failed request.
constexpr const char* kOverflow =
    R"({"status":400,"error":"the request exceeds the available context size"})";

TEST(CompactionE2ETest, AnOverflowReplyCompactsOnceAndRetriesOnceASecondOneFailsTheTask) {
  // In order: a call, an overflow, the summary, and an overflow again on the retried request.
  Project p({seqCall("1"), kOverflow, quoted(summary("one count")), kOverflow},
            100000);  // far from 80 %: only the overflow reply compacts
  p.Write("a.md", "Count to 3000.\n");
  ProgramResult r = p.Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("FAILED       a.md\n"));
  EXPECT_THAT(p.Log(), HasSubstr("WARN a.md: context overflow reported by server: "));
  EXPECT_THAT(p.Request(3)["messages"][0]["content"].get<std::string>(),
              StartsWith("You compress the historical execution context"));
  // The retry carries the compacted conversation, not the one that was refused.
  EXPECT_THAT(p.Request(4)["messages"][1]["content"].get<std::string>(),
              StartsWith("[El contexto anterior se compactó"));
  EXPECT_EQ(p.server().ChatRequests().size(), 4u);  // no third attempt
  json st = p.State();
  // The compaction itself succeeded and stays counted, although the task failed afterwards.
  EXPECT_EQ(st["compactions"], 1);
  EXPECT_EQ(st["tasks"]["a.md"]["status"], "FAILED");
}

TEST(CompactionE2ETest, ACompactionThatOverflowsItselfFallsBackToElision) {
  // The second overflow answers the summarizing request, so no summary comes back and the fifth
  // request has to get by without one.
  Project p(
      {seqCall("1"), seqCall("2"), kOverflow, kOverflow, quoted("Counted.\nTASK_STATUS: DONE")},
      100000);
  p.Write("a.md", "Count to 3000 twice.\n");
  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(p.Log(), HasSubstr("WARN a.md: compaction after overflow failed: compression "
                                 "request 1/1 failed: "));
  std::vector<std::string> outputs;
  ordered_json retried = p.Request(5)["messages"];
  // Collects the tool outputs in conversation order, oldest first.
  for (const auto& m : retried) {
    if (m["role"] == "tool") outputs.push_back(m["content"]);
  }
  ASSERT_EQ(outputs.size(), 2u);
  // Only the older output is replaced by the notice; the newest one, which the model still needs,
  // keeps its text.
  EXPECT_EQ(outputs[0], "[tool output elided to save context; run the tool again if you need it]");
  EXPECT_THAT(outputs[1], HasSubstr("3000"));
  // Elision shortens the request without a summary, so it does not count as a compaction.
  EXPECT_EQ(p.State()["compactions"], 0);
  EXPECT_THAT(r.out, HasSubstr("DONE         a.md\n"));
}

TEST(CompactionE2ETest, AnInterruptedCompactionLeavesTheSummaryAsItWas) {
  // The summary is held back for 20 seconds, longer than the 10 second wait below, which leaves
  // time to interrupt while it is pending.
  Project p({seqCall("1"), seqCall("2"),
             R"({"delay_ms":20000,"content":)" + quoted(summary("never")) + "}"});
  p.Write("a.md", "Count to 3000 twice.\n");
  std::unique_ptr<StartedProgram> run = p.Start();
  ASSERT_TRUE(run->WaitForStdout("compacting context"));
  // The message on the screen alone does not prove that the request was sent; waiting for the
  // third one puts the signal inside the compaction.
  ASSERT_TRUE(p.server().WaitForChatRequests(3, std::chrono::seconds(10)));
  run->Signal(SIGINT);
  ProgramResult r = run->Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  json st = p.State();
  EXPECT_EQ(st["summary"], "");
  EXPECT_EQ(st["compactions"], 0);
  EXPECT_EQ(st["tasks"]["a.md"]["status"], "FAILED");
  // The interrupt must end the run without a retry or any other request to the model.
  EXPECT_EQ(p.server().ChatRequests().size(), 3u);
}

}  // namespace
}  // namespace tidewell::testing
