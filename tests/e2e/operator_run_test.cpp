// What the operator sees of a run and what it leaves behind: a dry run that changes and records
// nothing, the error output of failed commands, the model server checked before the first task,
// and the extras of a terminal (waiting line, task times, colour) that pipes never get.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A project directory with its model server.
class OperatorProject : public ScratchProject {
 public:
  // The policy text is pasted straight before the closing fence, so a non-empty one must end in a
  // newline or the fence would join its last line. A script that is not valid JSON fails in
  // value() before the server starts.
  OperatorProject(const std::string& script, const std::string& policy = "",
                  const std::string& init = "CONTEXT_SIZE=32768\n", ModelServerOptions opts = {})
      : ScratchProject(ParseOrderedJSON(script).value(),
                       {.agentMD = "# Host\n\n```policy\nMAX_STEPS=8\n" + policy + "```\n",
                        .init = init,
                        .server = std::move(opts)}) {}

  // Counts POST requests only, so a question about the model list does not count as a chat
  // request. The start-up tests rely on this when they expect zero.
  size_t ChatRequests() const {
    size_t n = 0;
    for (const RecordedRequest& r : server().Requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }
};

// Builds one element of the "replies" array. EncodeJSON adds the quotes around the script and
// escapes those inside it, so callers pass plain shell text and put the commas between elements
// themselves.
std::string shellCall(const std::string& script) {
  return R"({"tool_calls":[{"name":"shell","arguments":{"script":)" + EncodeJSON(json(script)) +
         "}}]}";
}

// The agent.log record of the n-th call of a tool (1-based), "" when there is none.
std::string toolRecord(const std::string& log, const std::string& tool, int n = 1) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    // Later passes start one past the last match, or the same record would be counted again.
    at = log.find("action=\"tool:" + tool + "\"", at == 0 ? 0 : at + 1);
    if (at == std::string::npos) return "";
  }
  // For the first line of the log rfind gives npos, and npos + 1 wraps to 0, the start of the
  // text. A last line without a newline is likewise taken up to its end.
  size_t begin = log.rfind('\n', at) + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

// --- dry run ---------------------------------------------------------------------------------

TEST(DryRunTest, ChangesNothingRecordsNoOutcomeAndTheRealRunDoesTheWork) {
  // A second directory outside the project: the policy below allows writes there, so only the dry
  // run itself can keep the append from happening.
  TempDir outside;
  const std::string outsideFile = (outside.path() / "f").string();
  const std::string write = "echo x > reports/f";
  const std::string append = "date >> " + outsideFile;
  // One server script feeds both runs: the dry run takes the first three replies (write, append,
  // final answer) and the real run the last two (write, final answer).
  OperatorProject p("{\"replies\":[" + shellCall(write) + "," + shellCall(append) +
                        ",\"Written.\\nTASK_STATUS: DONE\"," + shellCall(write) +
                        ",\"Written.\\nTASK_STATUS: DONE\"]}",
                    "ALLOW_OUTSIDE_PROJECT_WRITE=true\n");
  // Creates the reports directory, without which the shell's redirection would fail in the real
  // run.
  p.Write("reports/.keep", "");
  p.Write("a.md", "Write the report.\n");

  ProgramResult dry = p.Run({"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_FALSE(std::filesystem::exists(p.path() / "reports/f"));
  EXPECT_FALSE(std::filesystem::exists(outsideFile));
  EXPECT_THAT(dry.out, HasSubstr("    ← ok: dry-run: run shell script in " + p.path().string() +
                                 ": " + write));
  EXPECT_THAT(dry.out, HasSubstr("    ← ok: dry-run: run shell script in " + p.path().string() +
                                 ": " + append));
  // The summary still shows the outcome, marked; the task records do not hold it.
  EXPECT_THAT(dry.out, HasSubstr("===== Resumen =====\nDONE         a.md\n(dry run: nothing was "
                                 "changed and these outcomes are not recorded"));
  json st = p.State();
  // The contains check comes first because operator[] on a non-const json object would insert a
  // missing "tasks" key.
  EXPECT_FALSE(st.contains("tasks") && st["tasks"].contains("a.md")) << st.dump();
  // The journal does mention the dry run, with a marked text, while the task records stay without
  // an entry for a.md.
  bool journaled = false;
  for (const json& e : st["journal"])
    journaled |= e["kind"] == "status" && e["text"] == "DONE (dry run)";
  EXPECT_TRUE(journaled) << st["journal"].dump();
  EXPECT_THAT(p.Read("agent.log"),
              HasSubstr("task=\"a.md\" action=\"status\" result=\"DONE\" dry_run=\"true\""));
  EXPECT_FALSE(std::filesystem::exists(p.path() / ".agent/logs/last-run.json"));

  // Had the dry run stored DONE for this unchanged task, the second run would have skipped it; the
  // heading, the missing "skipped" and the new file show that it did not.
  ProgramResult real = p.Run();
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_THAT(real.out, HasSubstr("===== a.md [IN_PROGRESS] ====="));
  EXPECT_THAT(real.out, Not(HasSubstr("skipped")));
  EXPECT_EQ(p.Read("reports/f"), "x\n");
  EXPECT_EQ(p.State()["tasks"]["a.md"]["status"], "DONE");
  // Three replies for the dry run and two for the real one use up all five; a left-over would mean
  // that a run stopped early.
  EXPECT_EQ(p.server().Remaining(), 0U);
}

// --- what commands printed -------------------------------------------------------------------

TEST(CommandOutputTest, FailedCommandsShowTheirLastErrorLinesAndTheLogKeepsWhatTheModelSaw) {
  // The same value is written to init.conf as API_KEY and printed by the failing command, so the
  // program can recognise it in the output. The masked form keeps the first six and last three
  // characters: sk-liv...def.
  const std::string key = "sk-live-0123456789abcdef";
  // Writes one line to standard output and eight to standard error: err 1 to err 7, then the key.
  // The last five are therefore err 4 to err 7 and the key line, which is why err 3 must be absent
  // from the console.
  const std::string failing =
      "echo to-stdout; for i in 1 2 3 4 5 6 7; do echo \"err $i\" >&2; done; echo \"key " + key +
      "\" >&2; exit 3";
  // The order of the three calls matters below: toolRecord finds the failing one as number 1 and
  // seq as number 3. The second prints a line and then sleeps for 30 s against a limit of 3 s, so
  // it ends by timeout.
  OperatorProject p(
      "{\"replies\":[" +
          std::string(
              R"({"content":"Let me see why the check fails.","tool_calls":[{"name":"shell","arguments":{"script":)") +
          EncodeJSON(json(failing)) + "}}]}," +
          R"({"tool_calls":[{"name":"shell","arguments":{"script":"echo slow >&2; sleep 30","timeout_seconds":3}}]},)" +
          shellCall("seq 1 3000") + ",\"Checked.\\nTASK_STATUS: DONE\"]}",
      "", "CONTEXT_SIZE=32768\nAPI_KEY=" + key + "\n");
  p.Write("a.md", "Check.\n");
  ProgramResult r = p.Run();
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_THAT(r.out, HasSubstr("  model: Let me see why the check fails.\n  → shell: "));
  // The last five lines of standard error under the result line, the key masked.
  EXPECT_THAT(r.out, HasSubstr(" → exit=3\n      | err 4\n      | err 5\n      | err 6\n"
                               "      | err 7\n      | key sk-liv...def\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("| err 3")));
  EXPECT_THAT(r.out, Not(HasSubstr("| to-stdout")));
  // A login shell may print notes of its own before the command's lines.
  EXPECT_THAT(r.out, HasSubstr(" → timed out\n      | "));
  // The next call follows "slow" directly, so nothing else was printed for the command that timed
  // out.
  EXPECT_THAT(r.out, HasSubstr("      | slow\n  → shell: seq 1 3000\n"));
  EXPECT_THAT(r.out, Not(HasSubstr(key)));

  std::string log = p.Read("agent.log");
  EXPECT_THAT(log, Not(HasSubstr(key)));
  // The log keeps both streams, including the lines the console left out. Its newlines are stored
  // as a backslash and an n, which keeps the record on one line for toolRecord.
  EXPECT_THAT(toolRecord(log, "shell", 1),
              AllOf(HasSubstr("output=\"script:\\n"), HasSubstr("\\nerr 1\\nerr 2\\n"),
                    HasSubstr("key sk-liv...def"), HasSubstr("to-stdout")));
  // A long output keeps its head and tail, and the record stays bounded.
  std::string seq = toolRecord(log, "shell", 3);
  EXPECT_THAT(seq, AllOf(HasSubstr("\\n1\\n2\\n3\\n"), HasSubstr("\\n2999\\n3000\\n"),
                         HasSubstr(" bytes omitted ...]")));
  // The full output would be 13893 bytes: 18 for 1 to 9, 270 for 10 to 99, 3600 for 100 to 999 and
  // 10005 for the rest. The number 1500 lies near its middle, in the part that is cut.
  EXPECT_THAT(seq, Not(HasSubstr("\\n1500\\n")));
  EXPECT_LT(seq.size(), 3500U);
}

// --- the model server before the first task --------------------------------------------------

TEST(ServerCheckTest, StartUpErrorsNameInitConfAndTheCauseBeforeAnyTask) {
  // A fragment without outer braces, so that each case can join it with its own replies into one
  // script.
  const std::string listed =
      R"("models":{"status":200,"body":{"object":"list","data":[{"id":"qwen2.5-coder-32b-instruct"},{"id":"llama3"}]}})";
  // In the error text, <url> stands for the server's address, which is not known until the server
  // runs. The cases that expect an error still have a reply queued, so zero chat requests means
  // that the program did not ask for one.
  struct Case {
    std::string name, script, model, init;
    ModelServerOptions opts;
    std::string error;  // "" : the run goes on
  };
  const std::vector<Case> cases = {
      {"a near name, the list from the context-size question",
       "{" + listed + R"(,"replies":["Done.\nTASK_STATUS: DONE"]})",
       "qwen2.5-coder-32b",
       "",
       {},
       "ERROR: init.conf: MODEL qwen2.5-coder-32b is not among the models the server at API_URL "
       "<url> lists (qwen2.5-coder-32b-instruct, llama3) (did you mean "
       "qwen2.5-coder-32b-instruct?)\n"},
      {"letter case, the list asked before the first task",
       "{" + listed + R"(,"replies":["Done.\nTASK_STATUS: DONE"]})",
       "Llama3",
       "CONTEXT_SIZE=8192\n",
       {},
       "ERROR: init.conf: MODEL Llama3 is not among the models the server at API_URL <url> lists "
       "(qwen2.5-coder-32b-instruct, llama3) (did you mean llama3?)\n"},
      {"the key refused",
       R"({"replies":["Done.\nTASK_STATUS: DONE"]})",
       "test-model",
       "CONTEXT_SIZE=8192\n",
       {.apiKey = "other-key-123456"},
       "ERROR: init.conf: the model server at API_URL <url> refused API_KEY (HTTP 401"},
      {"listed",
       "{" + listed + R"(,"replies":["Done.\nTASK_STATUS: DONE"]})",
       "llama3",
       "CONTEXT_SIZE=8192\n",
       {},
       ""},
      {"no model list",
       R"({"models":{"status":404,"body":"404 page not found"},"replies":["Done.\nTASK_STATUS: DONE"]})",
       "anything",
       "CONTEXT_SIZE=8192\n",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorProject p(c.script, "", c.init, c.opts);
    // The settings need the address of the running server, so they are written after the project
    // is constructed. c.init is repeated here, as it decides whether CONTEXT_SIZE is given or has
    // to be asked for.
    p.WriteInit("API_URL=" + p.server().BaseURL() + "\nMODEL=" + c.model + "\n" + c.init);
    p.Write("a.md", "Check.\n");
    ProgramResult r = p.Run();
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr("DONE         a.md\n"));
      continue;
    }
    std::string error = c.error;
    // Replaces the five characters of <url>. Each non-empty error must contain it, since replace
    // throws when find returns npos.
    error.replace(error.find("<url>"), 5, p.server().BaseURL());
    EXPECT_EQ(r.status, 1);
    // A substring match lets a case give just the start of a message, as the refused key does by
    // ending at "(HTTP 401".
    EXPECT_THAT(r.err, HasSubstr(error));
    EXPECT_THAT(r.out, Not(HasSubstr("FAILED")));
    EXPECT_THAT(r.out, Not(HasSubstr("IN_PROGRESS")));
    EXPECT_EQ(p.ChatRequests(), 0U);
    // The failure is logged under the task name "startup", as no task of the project has begun.
    EXPECT_THAT(p.Read("agent.log"),
                HasSubstr("task=\"startup\" action=\"server_check\" result=\"error\""));
    EXPECT_FALSE(p.State().contains("tasks") && p.State()["tasks"].contains("a.md"));
  }
}

TEST(ServerCheckTest, ServerThatIsDownIsAStartUpErrorAfterTheRetries) {
  OperatorProject p(R"({"replies":[]})");
  // Points the program at loopback port 1, where the test counts on nothing listening, instead of
  // at the project's own server.
  p.WriteInit("API_URL=http://127.0.0.1:1/v1\nMODEL=test-model\nCONTEXT_SIZE=8192\n");
  p.Write("a.md", "Check.\n");
  ProgramResult r = p.Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR: init.conf: the model server at API_URL "
                               "http://127.0.0.1:1/v1 is unavailable: "));
  EXPECT_THAT(r.err, Not(HasSubstr("retrying")));  // a pipe, not a terminal
  EXPECT_THAT(r.out, Not(HasSubstr("FAILED")));
  // A failed start still writes the run report: it holds the error, and the task that was not
  // reached stays PENDING.
  json report = json::parse(p.Read(".agent/logs/last-run.json"));
  EXPECT_THAT(report["error"].get<std::string>(), HasSubstr("init.conf: the model server"));
  EXPECT_EQ(report["tasks"][0]["status"], "PENDING");
}

// --- the terminal ----------------------------------------------------------------------------

// tidewell with a pseudo-terminal as its standard streams, in the given environment.
class Terminal {
 public:
  // forkpty gives the child the slave side as its standard input, output and error and as its
  // controlling terminal, so typed control characters can act as they do for an operator. The
  // parent keeps the master side.
  Terminal(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
           const std::vector<std::string>& env) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      // The child leaves through _exit, so it does not run the test program's exit handlers or
      // flush its copied buffers. Wait then returns 126 for a failed chdir and 127 for a failed
      // execve.
      if (chdir(cwd.c_str()) != 0) _exit(126);
      // These arrays only point into argv and env, which outlive the execve call; both must end
      // with a null pointer.
      std::vector<char*> args, envp;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      // execve does not search PATH, so argv[0] must be a path that is valid from cwd.
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  // When an assertion leaves a test early, the child is killed and reaped here. The master is
  // closed last, because Wait still reads from it.
  ~Terminal() {
    if (!waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(master_);
  }
  // Sends raw key bytes: \r is Enter, \x04 is Ctrl-D and \x03 is Ctrl-C.
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Looks through all the output so far, so a text that was already shown matches at once. Returns
  // false after 30 s or when the program closes the terminal first.
  bool WaitFor(const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (screen_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !pump(100)) return false;
    }
    return true;
  }
  int Wait() {
    // The output is drained before waitpid: a child that fills the terminal's buffer would block
    // in its write and not exit. There is no time limit here.
    while (pump(100)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    // Death by a signal is reported as in a shell, 128 plus its number, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& screen() const { return screen_; }

 private:
  // One read of the master; false at its end (the program closed the terminal).
  bool pump(int waitMs) {
    pollfd pf{master_, POLLIN, 0};
    // A timeout also returns true, meaning nothing to read yet, so callers can check their own
    // deadline and try again.
    if (poll(&pf, 1, waitMs) == 0) return true;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    // Linux reports the closed slave side as a read error (EIO) rather than as end of file, so
    // both count as the end.
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  // Set once the child is reaped, so that the destructor does not signal a pid that may belong to
  // another process by then.
  bool waited_ = false;
  std::string screen_;
};

// The test's environment without the variables the terminal extras read, plus `extra`.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // rfind with position 0 tests for a prefix. Dropping both variables lets a test run without
    // TERM at all, and leaves no second value beside the one given in extra.
    if (kv.rfind("TERM=", 0) != 0 && kv.rfind("NO_COLOR=", 0) != 0) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A slow first answer after a busy server, then an ok, a failed and a denied call.
constexpr const char* kTerminalScript = R"({"replies":[
    {"status":503,"body":"loading model"},
    {"delay_ms":2300,"tool_calls":[{"name":"exec","arguments":{"command":"true"}}]},
    {"tool_calls":[{"name":"exec","arguments":{"command":"false"}}]},
    {"tool_calls":[{"name":"shell","arguments":{"script":"rm -rf /"}}]},
    "Checked.\nTASK_STATUS: DONE"]})";

// The same calls without the retry and with a shorter wait.
constexpr const char* kQuickScript = R"({"replies":[
    {"delay_ms":1200,"tool_calls":[{"name":"exec","arguments":{"command":"true"}}]},
    {"tool_calls":[{"name":"exec","arguments":{"command":"false"}}]},
    {"tool_calls":[{"name":"shell","arguments":{"script":"rm -rf /"}}]},
    "Checked.\nTASK_STATUS: DONE"]})";

TEST(TerminalTest, WaitingLineRetryNoticeTaskTimesAndColourOnlyOnATerminal) {
  OperatorProject p(kTerminalScript);
  p.Write("a.md", "Check.\n");
  Terminal t(p.Argv(), p.path(), environment({"TERM=xterm-256color"}));
  ASSERT_EQ(t.Wait(), 0) << t.screen();
  const std::string& screen = t.screen();
  // The scripted 503 uses up attempt 1, so the notice announces attempt 2 of 4. The terminal turns
  // each \n into \r\n, unlike the pipes in the other tests.
  EXPECT_THAT(screen, HasSubstr("model server unavailable, retrying in 1 s (2/4)\r\n"));
  // Drawn in place and cleared before the next line.
  EXPECT_THAT(screen, HasSubstr("\rwaiting for the model... 1s"));
  // The reply is held back for 2300 ms, long enough for the counter to reach 2s.
  EXPECT_THAT(screen, HasSubstr("\rwaiting for the model... 2s"));
  // "waiting for the model... 1s" is 27 characters wide, so 27 spaces between two carriage returns
  // blank it and put the cursor back at the start.
  EXPECT_THAT(screen, HasSubstr("\r" + std::string(27, ' ') + "\r"));
  // The colour codes are 32 green for ok, 31 red for an error and 33 yellow for a denied call; 0
  // resets the colour.
  EXPECT_THAT(screen, HasSubstr("\x1b[32m    ← ok: true → exit=0\x1b[0m\r\n"));
  EXPECT_THAT(screen, HasSubstr("\x1b[31m    ← error: false → exit=1\x1b[0m\r\n"));
  EXPECT_THAT(screen, HasSubstr("\x1b[33m    ← denied: sh: rm -rf /"));
  EXPECT_THAT(screen, ::testing::ContainsRegex("\x1b\\[32m===== a\\.md DONE in [0-9.]+m?s, 4 "
                                               "steps =====\x1b\\[0m"));
  // None of it in the records.
  std::string log = p.Read("agent.log");
  for (const char* extra : {"waiting for the model", "retrying in", "\x1b[", "steps ====="}) {
    EXPECT_THAT(log, Not(HasSubstr(extra))) << extra;
    EXPECT_THAT(p.Read("contexto.mem"), Not(HasSubstr(extra))) << extra;
  }
}

TEST(TerminalTest, NoColourNoEscapeBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
  };
  // Each case turns colour off in a different way, while output still goes to a terminal.
  for (const Case& c : std::vector<Case>{{"NO_COLOR", {"TERM=xterm", "NO_COLOR=1"}},
                                         {"TERM=dumb", {"TERM=dumb"}},
                                         {"no TERM", {}}}) {
    SCOPED_TRACE(c.name);
    OperatorProject p(kQuickScript);
    p.Write("a.md", "Check.\n");
    Terminal t(p.Argv(), p.path(), environment(c.env));
    ASSERT_EQ(t.Wait(), 0) << t.screen();
    EXPECT_THAT(t.screen(), HasSubstr("    ← ok: true → exit=0\r\n"));
    EXPECT_THAT(t.screen(), HasSubstr("    ← error: false → exit=1\r\n"));
    EXPECT_THAT(t.screen(), HasSubstr("    ← denied: sh: rm -rf /"));
    // The waiting line needs only a carriage return, so it is still drawn without colour; the
    // reply's 1200 ms delay leaves time for 1s to show.
    EXPECT_THAT(t.screen(), HasSubstr("\rwaiting for the model... 1s"));
    EXPECT_THAT(t.screen(), HasSubstr("===== a.md DONE in "));
    EXPECT_EQ(t.screen().find('\x1b'), std::string::npos);
  }
}

TEST(TerminalTest, PipesGetNoneOfTheExtras) {
  OperatorProject p(kTerminalScript);
  p.Write("a.md", "Check.\n");
  // TERM is set to a capable terminal, so the pipes alone must switch the extras off. The script
  // still includes the 503, so the retry takes place without a notice.
  ProgramResult r = RunProgram(p.Argv(), {.cwd = p.path(), .extraEnv = {"TERM=xterm"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("    ← ok: true → exit=0\n"));
  for (const std::string& stream : {r.out, r.err}) {
    EXPECT_EQ(stream.find('\x1b'), std::string::npos);
    EXPECT_EQ(stream.find('\r'), std::string::npos);
    EXPECT_THAT(stream, Not(HasSubstr("waiting for the model")));
    EXPECT_THAT(stream, Not(HasSubstr("retrying in")));
    EXPECT_THAT(stream, Not(HasSubstr("steps =====")));
  }
}

TEST(TerminalTest, TheInteractiveSessionWaitsVisiblyToo) {
  OperatorProject p(R"({"replies":[{"delay_ms":1500,"content":"All quiet."}]})");
  Terminal t(p.Argv({"--cli"}), p.path(), environment({"TERM=xterm"}));
  // Typing waits for the prompt, so the request is not sent before the session is ready to read
  // it.
  ASSERT_TRUE(t.WaitFor("agent> ")) << t.screen();
  t.Type("how is the disk?\r");
  ASSERT_TRUE(t.WaitFor("All quiet.")) << t.screen();
  // Ctrl-D at the prompt ends the input, and the session should then exit with status 0.
  t.Type("\x04");
  EXPECT_EQ(t.Wait(), 0) << t.screen();
  size_t answer = t.screen().find("All quiet.");
  size_t drawn = t.screen().find("\rwaiting for the model... 1s");
  // If the line was not drawn at all, drawn is npos, the largest size_t, so this comparison fails
  // in that case too.
  EXPECT_LT(drawn, answer) << t.screen();
  // Drawn on the line after the typed request, not over the prompt.
  EXPECT_NE(t.screen().find("how is the disk?\r\n\rwaiting for the model"), std::string::npos)
      << t.screen();
}

TEST(TerminalTest, CtrlCStopsTheWaitingLineAtOnce) {
  // The answer is due after 20 s, so ending within 5 s of the key press shows that the program did
  // not wait for it.
  OperatorProject p(R"({"replies":[{"delay_ms":20000,"content":"late"}]})");
  p.Write("a.md", "Check.\n");
  Terminal t(p.Argv(), p.path(), environment({"TERM=xterm"}));
  ASSERT_TRUE(t.WaitFor("waiting for the model... 1s")) << t.screen();
  std::chrono::steady_clock::time_point pressed = std::chrono::steady_clock::now();
  t.Type("\x03");
  // Status 1 means that the program handled the interrupt and exited by itself; death by SIGINT
  // would give 128 + 2 = 130.
  EXPECT_EQ(t.Wait(), 1) << t.screen();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
  const std::string& screen = t.screen();
  size_t notice = screen.find("received interrupt, stopping");
  // Must stop the test when the notice is absent, because notice is used below as a bound and a
  // length.
  ASSERT_NE(notice, std::string::npos) << screen;
  // The line was cleared before the notice, and not drawn again after it.
  size_t lastDrawn = screen.rfind("waiting for the model");
  // lastDrawn comes from a search backwards over the whole screen, so finding it before the notice
  // proves that the line was not drawn again later.
  ASSERT_LT(lastDrawn, notice);
  // Only the text between the last drawing and the notice is searched, so a blanking from an
  // earlier redraw cannot satisfy the check.
  EXPECT_NE(screen.substr(lastDrawn, notice - lastDrawn).find("\r" + std::string(27, ' ') + "\r"),
            std::string::npos)
      << screen;
  EXPECT_THAT(screen, HasSubstr("ERROR: interrupted during task a.md"));
}

}  // namespace
}  // namespace tidewell::testing
