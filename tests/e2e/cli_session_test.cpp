// The interactive session end to end: the real tidewell --cli against the scriptable local
// model server, driven through pipes and, where the behaviour needs a terminal, a pseudo-terminal.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"

namespace tidewell::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kAgentMD =
    "# Test host\n\nKeep the machine healthy.\n\n```policy\nEXECUTION_MODE=privileged\n"
    "MAX_STEPS=6\n```\n";

constexpr const char* kHelp =
    "Commands:\n  /help     show this help\n  /status   model, mode, context usage and project\n"
    "  /context  context details (recent and historical); \"/context summary\" prints the "
    "summary\n  /memory   show memoria.md\n  /policy   show the effective execution policy\n"
    "  /history  show this session's conversation\n  /journal [n]  show the last n operational "
    "events of contexto.mem (default 20)\n  /compact  summarize the older conversation into the "
    "historical context now\n  /secrets  list the names of secrets entered this session (values "
    "are never shown)\n  /clear    clear the recent conversation (summary, memory and journal are "
    "kept)\n  /quit     exit (also /exit, Ctrl+D)\n";

// A project directory with its model server.
class CLIProject : public ScratchProject {
 public:
  // An empty contextSize writes the line CONTEXT_SIZE= with no value, which leaves the limit to be
  // found elsewhere.
  explicit CLIProject(const std::string& script, const std::string& contextSize = "32768")
      : ScratchProject(ParseOrderedJSON(script).value(),
                       {.agentMD = kAgentMD, .init = "CONTEXT_SIZE=" + contextSize + "\n"}) {}

  std::vector<std::string> Argv() const { return ScratchProject::Argv({"--cli"}); }
  // Input is the whole of standard input, so the session meets end of input after its last line
  // unless /quit comes first.
  ProgramResult Run(const std::string& input, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--cli"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ScratchProject::Run(std::move(args), input);
  }
  std::unique_ptr<StartedProgram> Start(const std::string& input) {
    return ScratchProject::Start({"--cli"}, input);
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }
  // Every request body the model server received, one after the other.
  std::string AllRequests() const {
    std::string all;
    for (const RecordedRequest& r : server().Requests()) all += r.body + "\n";
    return all;
  }

  // The banner of a session in this project.
  std::string Banner() const {
    // The tool count stands as a literal N, so compare this only with output that has gone through
    // anyToolCount.
    return "System Agent\nModel: test-model\nMode: privileged\nProject: " + path().string() +
           "\nTools: native (N available)\nType /help for commands, /quit to exit.\n\n";
  }
};

// The output with the banner's tool count written as N: the count follows the tool set.
std::string anyToolCount(std::string out) {
  // Static, so the pattern is compiled once. Replace changes only the first match and leaves text
  // without a match as it is.
  static const RE2 count("\\nTools: native \\([0-9]+ available\\)\\n");
  RE2::Replace(&out, count, "\nTools: native (N available)\n");
  return out;
}

// Waits (bounded) until the file exists.
// Waits (bounded) until the file holds a whole line: the shell creates it before it writes it.
bool waitForLine(const std::filesystem::path& p) {
  // Reads the file afresh on each call. A missing file reads as empty text and so counts as not
  // ready.
  auto whole = [&] {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !text.empty() && text.back() == '\n';
  };
  // 2000 rounds of 5 ms give the command at least ten seconds before the wait gives up.
  for (int i = 0; i < 2000 && !whole(); ++i) std::this_thread::sleep_for(5ms);
  // Checks once more, so a line that arrives during the last sleep still counts.
  return whole();
}

// Waits (bounded) until no process of the group is left. The runner reaps the shell it started;
// the shell's own children, killed with it, are reaped by init a moment later.
bool groupGone(pid_t pgid) {
  // Signal 0 delivers nothing and only asks whether the target exists; the negative pid addresses
  // the whole process group.
  for (int i = 0; i < 2000 && kill(-pgid, 0) == 0; ++i) std::this_thread::sleep_for(5ms);
  // ESRCH has to be checked as well, because kill also returns -1 with EPERM when processes exist
  // but may not be signalled.
  return kill(-pgid, 0) == -1 && errno == ESRCH;
}

TEST(CLISessionTest, BannerHelpUnknownCommandsAndEndOfInput) {
  CLIProject p("[]");
  // Shows that command names are case-sensitive, that /help ignores what follows it, and that an
  // unknown command is reported by its first word only.
  ProgramResult r = p.Run("/help\n/HELP\n/help me\n   \n/bogus x\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The doubled prompt comes from the blank line, which is answered with nothing but a new prompt.
  // End of input then closes the last prompt with a newline.
  EXPECT_EQ(anyToolCount(r.out), p.Banner() + "agent> " + kHelp +
                                     "agent> Unknown command /HELP (try /help)\n" + "agent> " +
                                     kHelp + "agent> agent> Unknown command /bogus (try /help)\n" +
                                     "agent> \n");
  // The blank line is not recorded; every command is, with its time stamp, in a 0600 file.
  std::string history = p.Read(".context-history");
  // Five lines went in and one was blank, which leaves four records.
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 4) << history;
  EXPECT_THAT(history, HasSubstr("\t/help me\n"));
  struct stat st {};
  ASSERT_EQ(stat((p.path() / ".context-history").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(p.server().RequestCount(), 0u);
}

TEST(CLISessionTest, RequestsKeepTheirConversationAndTheCommandsShowIt) {
  CLIProject p(R"(["The disk is fine.", "It was the disk."])");
  // Two requests use up the two scripted replies; the slash commands are answered locally. The
  // line after /quit must stay unread.
  ProgramResult r = p.Run(
      "check the disk\nwhat did I ask?\n/history\n/status\n/context\n/context summary\n"
      "/journal 2\n/journal x\n/secrets\n/clear\n/history\n/quit\nnever read\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(anyToolCount(r.out),
              StartsWith(p.Banner() +
                         "agent> The disk is fine.\nagent> It was the disk.\n"
                         "agent> [1] user: check the disk\n[2] assistant: The disk is "
                         "fine.\n[3] user: what did I ask?\n[4] assistant: It was the "
                         "disk.\nagent> Model: test-model\nAPI: " +
                         p.server().BaseURL() +
                         " (key (empty))\nExecution mode: privileged\nTool calling: native "
                         "(TOOL_CALLING=auto)\nDry-run: false\nContext usage: ~"));
  // 32768 is the default contextSize of CLIProject, written to init.conf. The usage figure itself
  // is an estimate, so the checks step around it.
  EXPECT_THAT(r.out, HasSubstr(" / 32768 ("));
  EXPECT_THAT(r.out, HasSubstr("%, estimated; limit from init.conf CONTEXT_SIZE)\nProject root: " +
                               p.path().string() + "\nAgent file: agent.md\nRunning as root: "));
  EXPECT_THAT(r.out, HasSubstr("\nTasks: CLI\nagent> Context usage: ~"));
  // Four messages are two questions with their answers; three events are the session start and the
  // two answers.
  EXPECT_THAT(r.out, HasSubstr("\nRecent messages: 4\nHistorical summary: empty\nJournal: 3 events "
                               "(3 not yet summarized)\nCompaction: automatic at 80% of the "
                               "context; /compact to force\nagent> Context usage: "));
  EXPECT_THAT(r.out, HasSubstr("/compact to force\n--- summary ---\n\nagent> "));
  // /journal 2 shows the two answers; /journal x shows all three entries.
  EXPECT_THAT(r.out, HasSubstr("[answer] (CLI) The disk is fine.\n"));
  // The final 2 is the first character of what /journal x prints, so this match proves that
  // /journal 2 ended with the second answer.
  EXPECT_THAT(r.out, HasSubstr("[answer] (CLI) It was the disk.\nagent> 2"));
  EXPECT_THAT(r.out, HasSubstr("[session] session start: mode=cli"));
  EXPECT_THAT(r.out, HasSubstr("agent> (none; the agent asks for them with ask_secret when "
                               "needed)\nagent> Recent conversation cleared.\nagent> (empty)\n"
                               "agent> "));
  // Leaving with /quit adds no newline after the prompt, unlike end of input.
  EXPECT_THAT(r.out, EndsWith("agent> (empty)\nagent> "));
  EXPECT_THAT(r.out, Not(HasSubstr("never read")));
  // The second request carries the first exchange.
  ASSERT_EQ(p.server().RequestCount(), 2u);
  std::string second = p.server().Requests()[1].body;
  EXPECT_THAT(second, HasSubstr("check the disk"));
  EXPECT_THAT(second, HasSubstr("The disk is fine."));
  // That heading opens the message of a task file run; an interactive request must go to the model
  // without it.
  EXPECT_THAT(second, Not(HasSubstr("TAREA AUTORIZADA")));
  std::string log = p.Read("agent.log");
  // The log records the length of the input, 14 for "check the disk", and never the words
  // themselves.
  EXPECT_THAT(log, HasSubstr("task=\"CLI\" action=\"user_input\" chars=\"14\""));
  EXPECT_THAT(log, Not(HasSubstr("check the disk")));
}

TEST(CLISessionTest, MemoryPolicyCompactAndTheContextSizeTheServerGives) {
  struct Case {
    // The script differs in form too: a bare array holds replies only, while the object form can
    // also give the server a context size.
    std::string name, script, usage;  // usage: a pattern for the /context line
  };
  const Case cases[] = {
      {"unknown", "[]", "Context usage: ~[0-9]+ / UNKNOWN \\(estimated\\)\n"},
      {"from the server", R"({"context_size": 8192, "replies": []})",
       "Context usage: ~[0-9]+ / 8192 \\([0-9]+%, estimated; limit from [^)]+\\)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty size makes the limit depend on the server: 8192 when it reports one, UNKNOWN when
    // it does not.
    CLIProject p(c.script, "");
    p.Write("memoria.md", "# Knowledge\n\n- web01 runs nginx\n\n");
    ProgramResult r = p.Run("/memory\n/policy\n/compact\n/context\n", {"--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("available)\nDry-run: true\nType /help for commands"));
    // The file ends in a blank line but the prompt follows the last text line directly, so /memory
    // has to trim the trailing newlines.
    EXPECT_THAT(r.out, HasSubstr("agent> --- " + (p.path() / "memoria.md").string() +
                                 " ---\n# Knowledge\n\n- web01 runs nginx\nagent> "
                                 "EXECUTION_MODE=privileged\n"));
    // No request was made in this session, so /compact has no conversation to work on and says so.
    EXPECT_THAT(r.out, HasSubstr("agent> Nothing to compact yet.\nagent> Context usage: ~"));
    // A pattern is needed because the estimated token count is not fixed.
    EXPECT_THAT(r.out, ::testing::ContainsRegex(c.usage));
  }
}

TEST(CLISessionTest, FailedRequestIsReportedAndTheSessionGoesOn) {
  // Replies are used in order: the first request gets the 400, the second gets the answer.
  CLIProject p(R"([{"status": 400, "error": "model exploded"}, "Recovered."])");
  ProgramResult r = p.Run("first\nsecond\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // [^\n]* keeps the whole error on one line, and the closing $ rules out any output after the
  // last prompt.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("agent> ERROR: [^\n]*model exploded[^\n]*\n"
                                              "agent> Recovered.\nagent> \n$"));
}

TEST(CLISessionTest, CredentialLinesStayOutOfTheHistoryFileButReachTheModel) {
  CLIProject p(R"(["Noted."])");
  ProgramResult r = p.Run("use api_token=abcd1234efgh5678 for the mirror\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Either outcome is accepted, no file or an empty one; the existence test comes first so that
  // Read is not asked for a missing file.
  EXPECT_FALSE(p.Exists(".context-history") && !p.Read(".context-history").empty());
  EXPECT_THAT(p.AllRequests(), HasSubstr("abcd1234efgh5678"));
}

TEST(CLISessionTest, TooLongLineEndsTheSessionWithAReadErrorAndTheStateSaved) {
  CLIProject p(R"(["First answer."])");
  // The limit is 1 << 20 = 1048576 bytes, so this line is one byte too long. The /help after it
  // would print the command list if the session went on.
  ProgramResult r = p.Run("first\n" + std::string((1 << 20) + 1, 'x') + "\n/help\n");
  EXPECT_EQ(r.status, 1);
  // The output stops at the prompt that was waiting for the long line, which shows that /help did
  // not run.
  EXPECT_THAT(r.out, EndsWith("agent> First answer.\nagent> \n"));
  EXPECT_THAT(r.err, HasSubstr("ERROR: failed to read input: line longer than 1048576 bytes\n"));
  // Parsing fails the test if the state file was left incomplete, so this checks the final save as
  // well as its content.
  json state = json::parse(p.Read("contexto.mem"));
  std::string saved = state.dump();
  EXPECT_THAT(saved, HasSubstr("First answer."));
  EXPECT_THAT(saved, HasSubstr("session end"));
  EXPECT_THAT(p.Read("agent.log"), EndsWith("tidewell stopped\n"));
}

// The pid line tells the test that the command is running. The sentinel would appear only after
// the 60 second sleep, so its absence shows that the shell was stopped before its last step.
constexpr const char* kLongRun = R"({"replies":[
    {"tool_calls":[{"name":"shell","arguments":{"script":"echo $$ > shell.pid; sleep 60; touch sentinel"}}]},
    "Second request answered."]})";

TEST(CLISessionTest, InterruptCancelsOnlyTheRequestAndKillsItsCommand) {
  CLIProject p(kLongRun);
  std::unique_ptr<StartedProgram> run = p.Start("wait a minute\nand now?\n");
  // The signal must arrive while the command runs; sent earlier, it would hit the session in
  // another state.
  ASSERT_TRUE(waitForLine(p.path() / "shell.pid"));
  std::string pidText = p.Read("shell.pid");
  // The shell wrote its own pid, and groupGone takes it as a group id, so the test relies on the
  // shell leading its own process group.
  pid_t shellPid = std::stoi(pidText);
  run->Signal(SIGINT);
  // The second line is already waiting on standard input, so the session answers it after the
  // interrupt and then ends normally with status 0.
  ProgramResult r = run->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("\n(request cancelled)\nagent> Second request answered.\nagent> \n"));
  // The command's process group is gone, so its last step can never run.
  EXPECT_TRUE(groupGone(shellPid));
  EXPECT_FALSE(p.Exists("sentinel"));
  // The next request sees the interrupted call with the result its tool reported.
  ASSERT_EQ(p.server().RequestCount(), 2u);
  // Index 1 is the second request, the one sent after the interrupt.
  ordered_json msgs = p.server().Requests()[1].Json()["messages"];
  bool sawToolResult = false;
  // One tool message anywhere in the conversation is enough to set the flag.
  for (const ordered_json& m : msgs) sawToolResult |= m["role"] == "tool";
  EXPECT_TRUE(sawToolResult) << msgs.dump();
}

TEST(CLISessionTest, TerminationDuringARequestEndsTheSession) {
  CLIProject p(kLongRun);
  std::unique_ptr<StartedProgram> run = p.Start("wait a minute\nnever asked\n");
  ASSERT_TRUE(waitForLine(p.path() / "shell.pid"));
  pid_t shellPid = std::stoi(p.Read("shell.pid"));
  run->Signal(SIGTERM);
  ProgramResult r = run->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // No prompt may follow the notice: SIGTERM ends the session where SIGINT would have returned to
  // it.
  EXPECT_THAT(r.out, EndsWith("\n(terminated)\n"));
  EXPECT_TRUE(groupGone(shellPid));
  // The second input line was available but must not become a request.
  EXPECT_EQ(p.server().RequestCount(), 1u);
  EXPECT_THAT(p.Read("agent.log"), EndsWith("tidewell stopped\n"));
}

TEST(CLISessionTest, AskSecretReadsTheNextLineOfRedirectedInput) {
  CLIProject p(R"({"replies":[
      {"tool_calls":[{"name":"ask_secret","arguments":{"name":"db_pw","prompt":"Password of db01"}}]},
      "Stored it.", "Listed."]})");
  // The tool takes the second line as its answer, so the password is not treated as a request. The
  // session then reads /secrets as its next command.
  ProgramResult r = p.Run("need the db password\nPiped-Secret-4711\n/secrets\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n[tidewell] Password of db01: \n"));
  EXPECT_THAT(r.out, HasSubstr("Stored it.\nagent> db_pw -> use as {{secret:db_pw}}\nagent> \n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Piped-Secret-4711")));
  EXPECT_THAT(p.AllRequests(), Not(HasSubstr("Piped-Secret-4711")));
  // The model sees only the placeholder, which stands for the value by name.
  EXPECT_THAT(p.AllRequests(), HasSubstr("{{secret:db_pw}}"));
}

// tidewell on a pseudo-terminal: the test holds both ends, types into the master and reads the
// screen from it.
class PtySession {
 public:
  // The child makes the slave its terminal and becomes the program; the parent keeps both ends. A
  // failure to start shows up as exit status 126 or 127.
  PtySession(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A process can take a controlling terminal only as a session leader without one, so setsid
      // must come before TIOCSCTTY. The controlling terminal is what turns a typed Ctrl+C into
      // SIGINT for the child.
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      // _exit leaves the child without running the exit handlers and buffered output it copied
      // from the test process.
      if (chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      // The pointers refer to the strings of argv, which stay alive until execv replaces the
      // process.
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      // execv does no PATH search, so the first argument must be a usable path from cwd. It
      // returns only on failure.
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~PtySession() {
    // Reached when a failed assertion left the test early; the child is killed and reaped so that
    // it does not outlive the test.
    if (!waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(master_);
    close(slave_);
  }

  // Keys go in as a terminal would send them: "\r" for Enter, "\x03" for Ctrl+C, "\x04" for
  // Ctrl+D. A failed assertion here ends only this helper, not the calling test.
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads the screen until it shows `needle` after `from` (bounded by 30 seconds).
  bool WaitFor(const std::string& needle, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The screen is never cleared, so text that was shown earlier matches at once unless from
    // skips it.
    while (screen_.find(needle, from) == std::string::npos) {
      // Short waits of 100 ms let the deadline be checked between reads; a failed read ends the
      // wait early.
      if (std::chrono::steady_clock::now() > deadline || !pump(100)) return false;
    }
    return true;
  }
  // The exit status after reading the rest of the screen.
  int Wait() {
    int status = 0;
    // Waits for the exit first, so the loop below collects what the child left on the terminal.
    waitpid(pid_, &status, 0);
    waited_ = true;
    while (pump(0)) {
    }
    // A death by signal is given as the shell gives it, for example 128 + 9 = 137 for SIGKILL.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int sig) const { kill(pid_, sig); }
  // Asks the terminal itself rather than the program, so the answer is also valid after the child
  // has exited.
  bool EchoOn() const {
    termios t{};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  const std::string& screen() const { return screen_; }

 private:
  // One read of the master; false when nothing came within the wait.
  bool pump(int waitMs) {
    pollfd pf{master_, POLLIN, 0};
    // A timeout returns true for a positive wait, so WaitFor keeps trying until its deadline, and
    // false for a wait of 0, which ends the final drain in Wait.
    if (poll(&pf, 1, waitMs) <= 0) return waitMs > 0;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  // Kept open in the parent so that EchoOn can query it and the master stays readable after the
  // child closes its own copies.
  int slave_ = -1;
  pid_t pid_ = -1;
  // Set by Wait, so that the destructor does not signal a pid that has already been reaped.
  bool waited_ = false;
  std::string screen_;
};

TEST(CLITerminalTest, CtrlCAtThePromptSaysByeAndSucceeds) {
  CLIProject p("[]");
  PtySession t(p.Argv(), p.path());
  // The terminal turns each newline into "\r\n" on output, hence the difference from the piped
  // tests. Waiting for the prompt makes sure that Ctrl+C arrives there.
  ASSERT_TRUE(t.WaitFor("Type /help for commands, /quit to exit.\r\n\r\nagent> ")) << t.screen();
  t.Type("\x03");
  ASSERT_TRUE(t.WaitFor("(interrupt) bye")) << t.screen();
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_THAT(p.Read("agent.log"), EndsWith("tidewell stopped\n"));
}

TEST(CLITerminalTest, SecretIsTypedWithoutEchoAndLeavesNoTrace) {
  CLIProject p(R"({"replies":[
      {"tool_calls":[{"name":"ask_secret","arguments":{"name":"db_pw","prompt":"Password of \u001b[2J\u001b]0;pwned\u0007db01"}}]},
      "Stored it."]})");
  const std::string secret = "Typed-Secret-90210";
  PtySession t(p.Argv(), p.path());
  ASSERT_TRUE(t.WaitFor("agent> ")) << t.screen();
  t.Type("I need the db password\r");
  // The expected text has both control sequences removed and the readable words kept.
  ASSERT_TRUE(t.WaitFor("[tidewell] Password of db01: ")) << t.screen();
  // Echo must be off by the time the prompt is visible, or the first keys could appear on the
  // screen.
  EXPECT_FALSE(t.EchoOn());
  t.Type(secret + "\r");
  ASSERT_TRUE(t.WaitFor("Stored it.")) << t.screen();
  // Echo has to return with the end of the secret prompt, not only at exit, since the session goes
  // on.
  EXPECT_TRUE(t.EchoOn());
  t.Type("\x04");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_TRUE(t.EchoOn());
  // Wait has drained the terminal, so this searches everything shown from start to exit.
  EXPECT_THAT(t.screen(), Not(HasSubstr(secret)));
  EXPECT_THAT(t.screen(), Not(HasSubstr("\x1b]0;pwned")));
  EXPECT_THAT(t.screen(), Not(HasSubstr("\x1b[2J")));
  for (const char* file : {"agent.log", ".context-history", "contexto.mem"}) {
    EXPECT_THAT(p.Read(file), Not(HasSubstr(secret))) << file;
  }
  EXPECT_THAT(p.AllRequests(), Not(HasSubstr(secret)));
  EXPECT_THAT(p.AllRequests(), HasSubstr("{{secret:db_pw}}"));
}

// Ctrl+C at the secret prompt cancels the request; SIGTERM ends the session. Either way the
// terminal's echo comes back.
TEST(CLITerminalTest, InterruptOrTerminationAtTheSecretPromptRestoresEcho) {
  struct Case {
    std::string name;
    bool ctrlC;
    // Text that marks the end of the prompt: a new prompt after Ctrl+C, only the notice after
    // SIGTERM.
    std::string shown;
  };
  const Case cases[] = {
      {"ctrl-c", true, "\r\n(request cancelled)\r\nagent> "},
      {"sigterm", false, "(terminated)\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLIProject p(R"({"replies":[
        {"tool_calls":[{"name":"ask_secret","arguments":{"name":"root_pw","prompt":"Root password"}}]},
        "Not asked."]})");
    PtySession t(p.Argv(), p.path());
    ASSERT_TRUE(t.WaitFor("agent> ")) << t.screen();
    t.Type("log in as root\r");
    ASSERT_TRUE(t.WaitFor("[tidewell] Root password: ")) << t.screen();
    EXPECT_FALSE(t.EchoOn());
    if (c.ctrlC) {
      t.Type("\x03");
    } else {
      t.Signal(SIGTERM);
    }
    ASSERT_TRUE(t.WaitFor(c.shown)) << t.screen();
    EXPECT_TRUE(t.EchoOn());
    // After Ctrl+C the session is still running and needs /quit; after SIGTERM it ends by itself.
    // Both must exit with 0.
    if (c.ctrlC) t.Type("/quit\r");
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_TRUE(t.EchoOn());
    EXPECT_EQ(p.server().RequestCount(), 1u);  // the cancelled turn asks the model nothing more
  }
}

}  // namespace
}  // namespace tidewell::testing
