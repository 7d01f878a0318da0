/*
 * Checks the token estimates and the Manager's edits, revisions, calibration and cuts, mostly with
 * tables of small histories and exact token counts. Many cases rest on the flat 4 tokens per
 * message, so an empty system prompt costs 4 and an overhead of 996 brings the raw estimate to a
 * round 1000. The short builders below make the messages, which are compared as whole values so
 * that a changed role, name or call id shows up too. The last test runs several threads on one
 * manager.
 */
#include "ctxmgr/manager.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace tidewell::ctxmgr {
namespace {

using llm::Message;

Message user(std::string content) { return {.role = "user", .content = std::move(content)}; }
Message assistant(std::string content) {
  return {.role = "assistant", .content = std::move(content)};
}
Message toolResult(std::string content, std::string id = "call_1") {
  return {
      .role = "tool", .content = std::move(content), .name = "exec", .toolCallID = std::move(id)};
}
Message callingAssistant() {
  return {.role = "assistant",
          .toolCalls = {{.id = "call_1", .function = {.name = "exec", .arguments = "{}"}}}};
}

TEST(EstimateTest, TokensAndMessages) {
  struct Case {
    std::string text;
    int tokens;
  };
  for (const Case& c : {Case{"", 0}, Case{"a", 1}, Case{"abc", 1}, Case{"abcd", 2},
                        Case{std::string(300, 'x'), 100}, Case{"é", 1}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EstimateTokens(c.text), c.tokens);
  }
  Message m{.role = "assistant",
            .content = std::string(10, 'c'),
            .name = "not counted",
            .toolCalls = {{.id = "not counted either",
                           .function = {.name = "exec", .arguments = std::string(20, 'a')}}}};
  EXPECT_EQ(EstimateMessages({m}), 17);  // 4 + 4 + 2 + 7
  // A message without content still costs its flat 4: 17 + 4.
  EXPECT_EQ(EstimateMessages({m, user("")}), 21);
  EXPECT_EQ(EstimateMessages({}), 0);
}

TEST(IsToolResultTest, RolesAndTextProtocol) {
  EXPECT_TRUE(IsToolResult(toolResult("x")));
  EXPECT_TRUE(IsToolResult(user("TOOL_RESULTS\n[text-1] stat\nok")));
  // The marker counts only at the very start of the content, and only for the "user" and "tool"
  // roles is a tool result possible, as the next line shows.
  EXPECT_FALSE(IsToolResult(user("the TOOL_RESULTS are in")));
  EXPECT_FALSE(IsToolResult(assistant("TOOL_RESULTS")));
  EXPECT_FALSE(IsToolResult(user(std::string(elisionMarker))));
}

TEST(ManagerTest, NewManagerSendsOnlyTheSystemMessage) {
  Manager m("", 0);
  EXPECT_EQ(m.Messages(), (std::vector<Message>{{.role = "system"}}));
  // An empty prompt still leaves a system message: 0 + 4.
  EXPECT_EQ(m.RawEstimate(), 4);
  m.SetOverhead(100);
  EXPECT_EQ(m.RawEstimate(), 104);
  EXPECT_EQ(m.Usage().tokens, 104);
  EXPECT_FALSE(m.Usage().calibrated);
  EXPECT_EQ(m.Len(), 0);
}

TEST(ManagerTest, MessagesAreTheCallersOwn) {
  Manager m("prompt", 8192);
  m.Add(user("hi"));
  m.Add({assistant("hello"), user("more")});
  std::vector<Message> all = m.Messages();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (Message{.role = "system", .content = "prompt"}));
  EXPECT_EQ(all[3], user("more"));
  // Changing this list, and emptying the one below, must leave the manager's history as it was.
  all[1].content = "changed";
  std::vector<Message> history = m.History();
  history.clear();
  EXPECT_EQ(m.History(), (std::vector<Message>{user("hi"), assistant("hello"), user("more")}));
  m.SetSystem("new prompt");
  EXPECT_EQ(m.Messages()[0].content, "new prompt");
  // In order: "new prompt" 4, "hi" 1, "hello" 2 and "more" 2, each with its flat 4, so 25 in all.
  // The estimate must use the new prompt's length, not the old one's.
  EXPECT_EQ(m.RawEstimate(), (10 + 2) / 3 + 4 + 1 + 4 + 2 + 4 + 2 + 4);
  m.Replace({user("only")});
  EXPECT_EQ(m.History(), std::vector<Message>{user("only")});
  m.Clear();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_EQ(m.ContextSize(), 8192);
  m.SetContextSize(4096);
  EXPECT_EQ(m.ContextSize(), 4096);
}

TEST(ManagerTest, TruncateKeepsAPrefix) {
  struct Case {
    int n;
    int len;
  };
  // 3 is the exact length and must change nothing, like the negative and the too large value; 2
  // and 0 really cut.
  for (const Case& c : {Case{3, 3}, Case{-1, 3}, Case{7, 3}, Case{2, 2}, Case{0, 0}}) {
    SCOPED_TRACE(c.n);
    Manager m("", 0);
    m.Add({user("a"), assistant("b"), user("c")});
    m.Truncate(c.n);
    ASSERT_EQ(m.Len(), c.len);
    if (c.len > 0) {
      EXPECT_EQ(m.History()[0], user("a"));
    }
  }
}

// The revisions Visit gives, system message first, and the contents it shows.
std::vector<std::pair<uint64_t, std::string>> visited(const Manager& m) {
  std::vector<std::pair<uint64_t, std::string>> out;
  // The content is copied because the reference points at the manager's own message, which later
  // edits change.
  m.Visit([&](uint64_t revision, const Message& msg) { out.emplace_back(revision, msg.content); });
  return out;
}

TEST(ManagerTest, VisitGivesANewRevisionToEveryChangedMessageAndNeverReusesOne) {
  Manager m("sys", 0);
  m.Add(user("a"));
  m.Add(toolResult("out 1"));
  m.Add(toolResult("out 2"));
  std::vector<std::pair<uint64_t, std::string>> first = visited(m);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].second, "sys");
  EXPECT_EQ(first[2].second, "out 1");
  EXPECT_EQ(visited(m), first);  // nothing changed, nothing new

  // Spares "out 2" and elides "out 1", which is entry 2 here because the system message is entry
  // 0.
  m.ElideToolOutputs(1);
  std::vector<std::pair<uint64_t, std::string>> elided = visited(m);
  EXPECT_EQ(elided[0], first[0]);
  EXPECT_EQ(elided[1], first[1]);
  EXPECT_NE(elided[2].first, first[2].first);
  EXPECT_EQ(elided[2].second, elisionMarker);
  EXPECT_EQ(elided[3], first[3]);

  m.SetSystem("sys 2");
  // Leaves only "a", so the next message added takes the place "out 1" had.
  m.Truncate(1);
  m.Add(user("b"));  // the position of "out 1", with a revision of its own
  std::vector<std::pair<uint64_t, std::string>> later = visited(m);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_NE(later[0].first, first[0].first);
  EXPECT_EQ(later[1], first[1]);
  // The first visit saw revisions 0 to 3 and the elision gave 4. The new prompt then took 5, so
  // "b" gets 6, a number in neither list.
  std::set<uint64_t> seen;
  for (const auto& v : {first, elided}) {
    for (const auto& [revision, content] : v) seen.insert(revision);
  }
  EXPECT_FALSE(seen.contains(later[2].first));

  m.Replace({user("a")});
  // The role and content are the same as before, yet the revision must differ, since Replace gives
  // new ones without comparing.
  EXPECT_NE(visited(m)[1].first, first[1].first);
  EXPECT_EQ(m.Tail(5).size(), 1u);
}

// The estimate is kept as the history changes rather than counted again: after every kind of
// change it must equal a count over the messages as they are.
TEST(ManagerTest, KeptEstimateAgreesWithACountAfterEveryChange) {
  Manager m("system prompt", 1000);
  m.SetOverhead(7);
  // The 7 is the overhead set above. No usage is recorded in this test, so Usage must return the
  // raw estimate unchanged.
  auto expectRecount = [&m](const char* after) {
    EXPECT_EQ(m.RawEstimate(), EstimateMessages(m.Messages()) + 7) << after;
    EXPECT_EQ(m.Usage().tokens, m.RawEstimate()) << after;
  };
  expectRecount("nothing");
  m.Add(user("a question of some length"));
  m.Add({callingAssistant(), toolResult(std::string(1000, 'x')), toolResult("short", "call_2")});
  expectRecount("Add");
  // Spares "short" and elides the 1000-byte result, so a sum that missed the change would be 310
  // tokens too high.
  m.ElideToolOutputs(1);
  expectRecount("ElideToolOutputs");
  m.ElideToolOutputs(0);
  m.ElideToolOutputs(0);  // already elided: nothing changes
  expectRecount("ElideToolOutputs again");
  // Keeps the question and the calling assistant, so the estimates of both tool results have to
  // come off.
  m.Truncate(2);
  expectRecount("Truncate");
  m.Truncate(5);  // beyond the end: no effect
  expectRecount("Truncate beyond the end");
  m.SetSystem(std::string(300, 's'));
  m.Replace({assistant("summary"), user(std::string(50, 'u'))});
  expectRecount("Replace");
  // No tail fits in 1 token: the last message alone costs 17 + 4 = 21. The cut falls back to the
  // last cut point, index 1, and kept holds just that message.
  SplitResult split = m.Split(1);
  ASSERT_TRUE(split.ok);
  m.Replace(split.kept);
  expectRecount("Replace with a split's tail");
  m.Clear();
  expectRecount("Clear");
  // A sum that Clear had not set back to 0 would show here as well.
  m.Add(assistant("after"));
  expectRecount("Add after Clear");
}

TEST(ManagerTest, RecordUsageCalibratesTheEstimate) {
  struct Case {
    int prompt;
    int sent;
    int tokens;  // Usage() of a raw estimate of 1000
    bool calibrated;
    int lastReported;
  };
  const Case cases[] = {
      {3000, 1000, 2000, true, 3000},  // clamped at 2.0
      {100, 1000, 250, true, 100},     // clamped at 0.25
      {1200, 1000, 1200, true, 1200}, {500, 1000, 500, true, 500},
      {0, 1000, 1000, false, 0},  // no usage reported
      {1200, 0, 1000, false, 0},  // nothing was estimated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prompt << "/" << c.sent);
    Manager m("", 0);
    // With the system message's 4 this makes 1000, so the expected tokens are simply the factor
    // times 1000.
    m.SetOverhead(996);
    ASSERT_EQ(m.RawEstimate(), 1000);
    m.RecordUsage({.promptTokens = c.prompt, .completionTokens = 7, .totalTokens = 0}, c.sent);
    EXPECT_EQ(m.Usage().tokens, c.tokens);
    EXPECT_EQ(m.Usage().calibrated, c.calibrated);
    EXPECT_EQ(m.LastReported(), c.lastReported);
  }
}

TEST(ManagerTest, EachUsageReportReplacesTheFactor) {
  Manager m("", 0);
  m.SetOverhead(996);
  m.RecordUsage({.promptTokens = 3000}, 1000);
  // The first report was clamped to a factor of 2.0. This one gives 1500 / 1000 = 1.5 from its own
  // numbers alone, with no averaging.
  m.RecordUsage({.promptTokens = 1500}, 1000);
  EXPECT_EQ(m.Usage().tokens, 1500);
  m.RecordUsage({}, 1000);  // a reply without usage keeps what was learnt
  EXPECT_EQ(m.Usage().tokens, 1500);
  EXPECT_EQ(m.LastReported(), 1500);
}

TEST(ManagerTest, ElideToolOutputsSparesTheLastOnes) {
  const std::vector<Message> history = {
      user("task"),       callingAssistant(),        toolResult("out 1", "c1"),
      callingAssistant(), toolResult("out 2", "c2"), user("TOOL_RESULTS\n[text-1] exec\nout 3"),
      assistant("done")};
  struct Case {
    int keep;
    int changed;
    std::vector<size_t> elided;
  };
  // The results are at 2, 4 and 5, the last in the text-protocol form. A negative keep acts like
  // 0, and a keep of 3 or more spares them all.
  const Case cases[] = {{1, 2, {2, 4}}, {0, 3, {2, 4, 5}}, {-2, 3, {2, 4, 5}},
                        {2, 1, {2}},    {3, 0, {}},        {9, 0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    Manager m("", 0);
    m.Add(history);
    EXPECT_EQ(m.ElideToolOutputs(c.keep), c.changed);
    EXPECT_EQ(m.ElideToolOutputs(c.keep), 0) << "a second pass finds nothing new";
    std::vector<Message> want = history;
    // Only the content is replaced in the expected list, so the comparison below fails if an
    // elision touches another field.
    for (size_t i : c.elided) want[i].content = elisionMarker;
    EXPECT_EQ(m.History(), want);  // role, name and call id stay
  }
}

TEST(ManagerTest, ElidedTextResultBecomesAnOrdinaryMessage) {
  Manager m("", 0);
  m.Add({user("TOOL_RESULTS\na"), user("TOOL_RESULTS\nb")});
  EXPECT_EQ(m.ElideToolOutputs(1), 1);
  // Only the second still counts as a tool result, and it is the one spared.
  EXPECT_EQ(m.ElideToolOutputs(1), 0);
  // The first message is now an ordinary user message, so the second is the only one left to
  // change.
  EXPECT_EQ(m.ElideToolOutputs(0), 1);
}

TEST(ManagerTest, SplitFindsNoCutPoint) {
  // An empty history and a single message have no position from 1 on. In the third, every message
  // after the first is a tool result in one form or the other.
  const std::vector<std::vector<Message>> histories = {
      {},
      {user("one")},
      {user("task"), toolResult("a"), toolResult("b"), user("TOOL_RESULTS\nc")},
  };
  for (const std::vector<Message>& h : histories) {
    SCOPED_TRACE(h.size());
    Manager m("", 0);
    m.Add(h);
    // 1000 tokens would hold any of these histories whole, so only the lack of a cut point can
    // make ok false.
    SplitResult split = m.Split(1000);
    EXPECT_FALSE(split.ok);
    EXPECT_TRUE(split.old.empty());
    EXPECT_TRUE(split.kept.empty());
  }
}

TEST(ManagerTest, SplitCutsAtTheEarliestTailThatFits) {
  // Each message below is 4 tokens plus its content: 30 bytes = 10 tokens, so 14 each, except
  // the calling assistant (4 + 2 + 1 for "exec" and "{}" = 7).
  const std::string c30(30, 'x');
  const std::vector<Message> history = {
      user(c30),           // 0: never a cut point
      callingAssistant(),  // 1
      toolResult(c30),     // 2: never a cut point
      assistant(c30),      // 3
      user(c30),           // 4
      toolResult(c30),     // 5: never a cut point
      assistant(c30),      // 6
  };
  struct Case {
    int keep;
    size_t cut;
  };
  // At 76 the tail from 1 costs 77 and is too long. The tail from 2 costs 70 and would fit, but a
  // tool result is no cut point, so the cut moves on to 3 with 4 * 14 = 56. At 55 that one is too
  // long as well, and 4 with 42 wins.
  const Case cases[] = {
      {1000, 1},                                     // everything after the first message fits
      {77, 1},                                       // 7 + 5 * 14
      {76, 3},   {56, 3}, {55, 4}, {14, 6}, {0, 6},  // nothing fits: the last cut point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    Manager m("", 0);
    m.Add(history);
    SplitResult split = m.Split(c.keep);
    ASSERT_TRUE(split.ok);
    EXPECT_EQ(split.old, std::vector<Message>(history.begin(), history.begin() + c.cut));
    EXPECT_EQ(split.kept, std::vector<Message>(history.begin() + c.cut, history.end()));
    // Split only proposes: the history must be the same after it as before.
    EXPECT_EQ(m.History(), history);
  }
}

TEST(ManagerTest, SplitIgnoresSystemOverheadAndCalibration) {
  Manager m(std::string(3000, 's'), 0);
  m.SetOverhead(996);
  // The factor becomes 2.0. If Split applied it, or counted the prompt's 1004 tokens or the
  // overhead, "b" and "c" would no longer fit in 10 and kept would hold "c" alone.
  m.RecordUsage({.promptTokens = 9000}, 1000);
  m.Add({user("a"), assistant("b"), user("c")});
  SplitResult split = m.Split(10);  // "b" and "c" are 5 tokens each
  ASSERT_TRUE(split.ok);
  EXPECT_EQ(split.kept.size(), 2u);
}

TEST(ManagerTest, ConcurrentCallersSeeConsistentState) {
  Manager m("prompt", 0);
  std::vector<std::thread> threads;
  // Four threads with 500 additions each must leave exactly 2000 messages; a lost update would
  // show in the length below.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 500; ++i) {
        m.Add(toolResult("output"));
        EXPECT_GE(m.RawEstimate(), 4);
        std::ignore = m.ElideToolOutputs(2);
        std::ignore = m.Split(50);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(m.Len(), 2000);
  // Nothing is left to elide: whichever thread adds last still elides afterwards, and that pass
  // covers everything but the last two results.
  EXPECT_EQ(m.ElideToolOutputs(2), 0);
  std::vector<Message> h = m.History();
  // The last message is among the two spared, so it keeps its own content, while the first was
  // elided long before.
  EXPECT_EQ(h[1999].content, "output");
  EXPECT_EQ(h[0].content, elisionMarker);
}

}  // namespace
}  // namespace tidewell::ctxmgr
