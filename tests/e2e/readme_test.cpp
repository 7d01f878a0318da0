// The README's project examples, copied as they stand, load and run with the real program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/model_server/model_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string readme() { return ReadFile(std::filesystem::path(TIDEWELL_SOURCE_DIR) / "README.md"); }

// The body of the fenced block that follows the line "<!-- example: NAME -->"; fails the test
// when there is none.
std::string example(const std::string& md, const std::string& name) {
  std::string marker = "<!-- example: " + name + " -->\n";
  size_t at = md.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "README.md has no example " << name;
    return "";
  }
  size_t fenceStart = at + marker.size();
  size_t fenceEnd = md.find('\n', fenceStart);
  std::string fenceLine = md.substr(fenceStart, fenceEnd - fenceStart);
  std::string fence = fenceLine.substr(0, fenceLine.find_first_not_of(fenceLine[0]));
  size_t close = md.find("\n" + fence + "\n", fenceEnd);
  if (fence.size() < 3 || close == std::string::npos) {
    ADD_FAILURE() << "example " << name << " is not a closed fenced block";
    return "";
  }
  return md.substr(fenceEnd + 1, close - fenceEnd);
}

// The names of the KEY= lines of a text, in order.
std::vector<std::string> keyLines(std::string_view text) {
  static const RE2 key("^([A-Z_]+)=");
  std::vector<std::string> keys;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string name;
    if (RE2::PartialMatch(text.substr(0, end), key, &name)) keys.push_back(name);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return keys;
}

// The text with the line of `key` replaced by `line`.
std::string withLine(std::string text, const std::string& key, const std::string& line) {
  RE2::GlobalReplace(&text, RE2("(?m)^" + RE2::QuoteMeta(key) + "=.*$"), line);
  return text;
}

// Points API_URL at the local server; every other line stays as the README writes it.
std::string withServer(const std::string& conf, const std::string& url) {
  return withLine(conf, "API_URL", "API_URL=" + url);
}

struct ExampleRun {
  ProgramResult result;
  std::string log;
  ordered_json systemPrompt;
};

// Runs the README's agent.md with `initConf` and the task files its TASK_ORDER names.
ExampleRun runExample(const std::string& initConf) {
  std::string md = readme();
  std::unique_ptr<ModelServer> server =
      std::move(ModelServer::Start(ParseScript(ParseOrderedJSON(R"({"context_size": 32768,
          "model": "qwen2.5-coder-32b-instruct",
          "replies": ["Checked.\nTASK_STATUS: DONE", "Checked.\nTASK_STATUS: DONE"]})")
                                                   .value())
                                       .value())
                    .value());
  TempDir dir;
  dir.Write("agent.md", example(md, "agent.md"));
  dir.Write("01-updates.md", example(md, "01-updates.md"));
  dir.Write("02-disk.md", "Report the free space of every file system.\n");
  std::filesystem::path conf = dir.Write("init.conf", withServer(initConf, server->BaseURL()));
  chmod(conf.c_str(), 0600);
  chmod(dir.path().c_str(), 0700);
  ExampleRun run;
  run.result = RunProgram({(BuildDir() / "tidewell").string()}, {.cwd = dir.path()});
  run.log = ReadFile(dir.path() / "agent.log");
  for (const RecordedRequest& req : server->Requests()) {
    if (req.method != "POST") continue;  // the context-size and model-list questions
    run.systemPrompt = req.Json()["messages"][0]["content"];
    break;
  }
  return run;
}

// A newcomer's first two commands stay the first two blocks of the README.
TEST(ReadmeTest, StartsWithTheTwoQuickStartCommands) {
  const std::string demoBlock = "```sh\nscripts/demo.sh\n```\n";
  std::string md = readme();
  size_t demo = md.find(demoBlock);
  ASSERT_NE(demo, std::string::npos);
  EXPECT_EQ(md.find("```"), demo);
  EXPECT_EQ(md.find("```", demo + demoBlock.size()), md.find("```sh\nscripts/test.sh\n```\n"));
}

TEST(ReadmeTest, InitConfExamplesLoadAndRunTheAgentExample) {
  std::string md = readme();
  for (const char* name : {"init.conf", "init.conf (real model)"}) {
    SCOPED_TRACE(name);
    ExampleRun run = runExample(example(md, name));
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_THAT(run.result.out, HasSubstr("DONE         01-updates.md\n"));
    EXPECT_THAT(run.result.out, HasSubstr("DONE         02-disk.md\n"));
    EXPECT_THAT(run.log, Not(HasSubstr("unknown key")));
    EXPECT_THAT(run.log, Not(HasSubstr("unknown policy directive")));
    EXPECT_THAT(run.log, Not(HasSubstr("does not exist")));  // a TASK_ORDER name missing
    EXPECT_THAT(run.log, Not(HasSubstr("security:")));
    EXPECT_THAT(run.log, HasSubstr("MODEL=qwen2.5-coder-32b-instruct"));
  }
}

// The policy block documents every setting the program knows: each KEY= of the policy summary in
// the system prompt is written in the README's example, and the example sets nothing the
// summary leaves out.
TEST(ReadmeTest, AgentExampleWritesEveryPolicyKey) {
  std::string md = readme();
  ExampleRun run = runExample(example(md, "init.conf"));
  ASSERT_TRUE(run.systemPrompt.is_string()) << run.result.err;
  std::string prompt = run.systemPrompt.get<std::string>();
  // The confinement line reports the kernel layer, not a setting.
  std::set<std::string> summaryKeys, exampleKeys;
  for (const std::string& k : keyLines(prompt)) {
    if (k != "KERNEL_CONFINEMENT") summaryKeys.insert(k);
  }
  for (const std::string& k : keyLines(example(md, "agent.md"))) exampleKeys.insert(k);
  EXPECT_GE(summaryKeys.size(), 16U) << prompt;
  EXPECT_EQ(exampleKeys, summaryKeys);
}

// The README's own init.conf keys all load: each written with a wrong value fails naming it, so
// the example's keys are keys the program reads (an ignored key would load whatever its value).
TEST(ReadmeTest, InitConfExampleKeysAreReadByTheProgram) {
  std::string conf = example(readme(), "init.conf");
  std::vector<std::string> keys = keyLines(conf);
  EXPECT_THAT(keys, ::testing::IsSupersetOf({"API_URL", "MODEL", "API_KEY", "CONTEXT_SIZE",
                                             "REQUEST_TIMEOUT", "TOOL_CALLING", "SEARCH_URL",
                                             "STRICT_EXIT_STATUS"}));
  for (const std::string& key :
       {std::string("CONTEXT_SIZE"), std::string("REQUEST_TIMEOUT"), std::string("TOOL_CALLING"),
        std::string("SEARCH_URL"), std::string("STRICT_EXIT_STATUS")}) {
    SCOPED_TRACE(key);
    TempDir dir;
    dir.Write("agent.md", "# Host\n");
    std::filesystem::path p = dir.Write("init.conf", withLine(conf, key, key + "=bogus"));
    chmod(p.c_str(), 0600);
    ProgramResult r = RunProgram({(BuildDir() / "tidewell").string()}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(key));
  }
}

}  // namespace
}  // namespace tidewell::testing

namespace tidewell::testing {
namespace {

TEST(ProgramHelpTest, EveryProgramPrintsItsVersionAndHelpNamesTheExitStatuses) {
  for (const char* program : {"tidewell", "tidewell-policy", "tidewell-model-server"}) {
    SCOPED_TRACE(program);
    ProgramResult r = RunProgram({(BuildDir() / program).string(), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(program) + " " + TIDEWELL_VERSION + "\n");
  }
  ProgramResult tidewell = RunProgram({(BuildDir() / "tidewell").string(), "--help"});
  EXPECT_EQ(tidewell.status, 0);
  for (const char* part : {"agent.md", "init.conf", "contexto.mem", ".agent/logs/",
                           "Exit status:", "  2    bad command line", "  130  "}) {
    EXPECT_THAT(tidewell.err, HasSubstr(part));
  }
  // A bad flag gets the short listing only.
  ProgramResult bad = RunProgram({(BuildDir() / "tidewell").string(), "--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, Not(HasSubstr("Exit status:")));
  ProgramResult policy = RunProgram({(BuildDir() / "tidewell-policy").string(), "--help"});
  EXPECT_EQ(policy.status, 0);
  for (const char* part : {"usage: tidewell-policy", "--batch input:", "{\"tool\":\"exec\"",
                           "Exit status:", "  3  denied by the policy"}) {
    EXPECT_THAT(policy.out, HasSubstr(part));
  }
}

}  // namespace
}  // namespace tidewell::testing
