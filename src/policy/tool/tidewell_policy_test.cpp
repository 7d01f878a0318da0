// Runs the built tidewell-policy on temporary project directories and compares its answers and
// exit statuses with what the Guard itself answers.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace tidewell::policy {
namespace {

using ::testing::HasSubstr;
using tidewell::testing::ProgramResult;
using tidewell::testing::RunProgram;

const char kAgent[] = "# Agent\n\n```policy\nALLOW_DELETE=true\nALLOW_NETWORK=true\n```\n";

std::string program() { return (tidewell::testing::BuildDir() / "tidewell-policy").string(); }

class PolicyToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("agent.md", kAgent);
    dir_.Write("init.conf", "API_KEY=x\n");
    dir_.Write("sub/notes.txt", "n\n");
  }

  ProgramResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {program(), "--root", dir_.path().string()});
    return RunProgram(args, {.cwd = {}, .extraEnv = {}, .input = input});
  }

  // The Guard of the project, built in this process as the agent builds it.
  Guard guard() {
    Result<Policy> p = Parse(kAgent);
    EXPECT_TRUE(p.ok());
    Result<Guard> g = NewGuard(*p, dir_.path().string(), "agent.md");
    EXPECT_TRUE(g.ok());
    return std::move(g).value();
  }

  json answer(const std::string& out) {
    Result<json> j = ParseJSON(out);
    EXPECT_TRUE(j.ok()) << out;
    return j.ok() ? *j : json();
  }

  tidewell::testing::TempDir dir_;
};

TEST_F(PolicyToolTest, AnswersAnExecCallWithItsExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string json;
  };
  const Case kCases[] = {
      {{"--exec", "cat", "sub/notes.txt"},
       0,
       R"({"allowed":true,"program":"cat","read_only":true,"risks":["read-only"]})"},
      {{"--cwd", "sub", "--exec", "rm", "notes.txt"},
       0,
       R"({"allowed":true,"program":"rm","read_only":false,"risks":["delete"]})"},
      {{"--exec", "cat", "init.conf"},
       3,
       R"({"allowed":false,"program":"cat","read_only":true,"reason":"init.conf: init.conf )"
       R"(contains the API credentials and is managed by the operator","risks":["read-only"]})"},
      {{"--exec", "apt-get", "install", "x"},
       3,
       R"({"allowed":false,"program":"apt-get","read_only":false,"reason":"apt-get manages )"
       R"(packages and requires ALLOW_PACKAGE_INSTALL=true","risks":["package","network"]})"},
      {{"--exec", " "},
       4,
       R"({"allowed":false,"error":"command is required","program":"","read_only":true,"risks":[]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ProgramResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.json + "\n");
  }
}

TEST_F(PolicyToolTest, ChecksAScriptAsTheShellToolWould) {
  ProgramResult r = run({"--cwd", "sub", "--script", "case $x in a) ls;; esac"});
  EXPECT_EQ(r.status, 3) << r.err;
  json j = answer(r.out);
  EXPECT_EQ(j["reason"],
            "guarded mode: shell construct not analyzable (case statement); use the exec tool or a "
            "simpler expression");
  EXPECT_EQ(j["program"], "shell");
  EXPECT_EQ(j["opaque"], json::array({"case statement"}));

  ProgramResult ok = run({"--script", "cat sub/notes.txt | wc -l"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(answer(ok.out)["opaque"], json::array());
}

TEST_F(PolicyToolTest, StartUpAndUsageFailuresExitWithTwo) {
  tidewell::testing::TempDir empty;
  ProgramResult noAgent = RunProgram({program(), "--root", empty.path().string(), "--exec", "ls"});
  EXPECT_EQ(noAgent.status, 2);
  EXPECT_EQ(noAgent.err, "tidewell-policy: agent.md not found in PROJECT_ROOT\n");
  EXPECT_EQ(noAgent.out, "");

  empty.Write("Agent.md", "```policy\nMAX_STEPS=0\n```\n");
  ProgramResult faulty = RunProgram({program(), "--root", empty.path().string(), "--exec", "ls"});
  EXPECT_EQ(faulty.status, 2);
  EXPECT_EQ(faulty.err,
            "tidewell-policy: agent.md line 2: MAX_STEPS must be between 1 and 1000, got \"0\"\n");

  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--exec"},
                                        {"--bogus"},
                                        {"--batch", "--cwd", "x"},
                                        {"--script", "ls", "--batch"}}) {
    ProgramResult r = run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr("usage: tidewell-policy"));
  }
}

TEST_F(PolicyToolTest, BatchAnswersEveryLineInOrderAsTheGuardDoes) {
  const std::string input =
      R"({"tool":"exec","args":{"command":"cat","args":["/etc/hostname"]}})"
      "\n"
      R"({"tool":"shell","args":{"script":"rm x > out.txt","cwd":"sub","timeout_seconds":5}})"
      "\n"
      "not json\n"
      R"({"tool":"exec","args":{"command":"ls","bogus":1}})"
      "\n"
      R"({"tool":"exec","args":{"command":"ls","args":[1]}})"
      "\n"
      R"({"tool":"ftp","args":{}})"
      "\n"
      R"({"tool":"shell","args":{"script":""}})"
      "\n"
      R"({"tool":"exec","args":{"command":"ls","cwd":null}})"
      "\n"
      // Escapes of every kind, spacing, keys in any order, a repeated key, bytes that are not
      // UTF-8 and a last line without its line feed: read as the JSON parser reads them.
      R"({ "args" : {"script":"ls\u003b cat \"/etc/hostname\"\n"}, "tool":"shell" })"
      "\n"
      R"({"tool":"shell","args":{"script":"ls\t-l\/"},"tool":"exec"})"
      "\n"
      "{\"tool\":\"shell\",\"args\":{\"script\":\"ls \xff\"}}\n"
      R"({"tool":"exec","args":{"command":"cat","args":["a","/etc/hostname"]}})";
  ProgramResult r = run({"--batch"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = text::Split(r.out, '\n');
  ASSERT_EQ(lines.size(), 13u);  // twelve answers and the empty rest after the last line feed
  Guard g = guard();
  Verdict hostname = g.CheckExecCall("cat", {"/etc/hostname"}, "").verdict;
  EXPECT_EQ(answer(lines[0])["reason"], hostname.status.error().Find<DeniedError>()->reason);
  EXPECT_EQ(answer(lines[0])["allowed"], false);
  json shell = answer(lines[1]);
  EXPECT_EQ(shell["allowed"], g.CheckShellCall("rm x > out.txt", "sub").verdict.allowed());
  EXPECT_EQ(shell["program"], "shell");
  EXPECT_THAT(answer(lines[2])["error"].get<std::string>(), HasSubstr("invalid input line"));
  EXPECT_EQ(answer(lines[3])["error"], "invalid arguments: unknown field \"bogus\"");
  EXPECT_EQ(answer(lines[4])["error"],
            "invalid arguments: field \"args[0]\" must be a string, got number");
  EXPECT_EQ(answer(lines[5])["error"],
            "invalid input line: \"tool\" must be \"shell\" or \"exec\"");
  EXPECT_EQ(answer(lines[6])["error"], "script is required");
  EXPECT_EQ(answer(lines[7])["allowed"], true);
  const std::string outside =
      "reading /etc/hostname (outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_READ=true";
  EXPECT_EQ(answer(lines[8])["reason"], outside);
  EXPECT_EQ(answer(lines[9])["error"], "invalid arguments: unknown field \"script\"");
  EXPECT_THAT(answer(lines[10])["error"].get<std::string>(), HasSubstr("invalid input line"));
  EXPECT_EQ(answer(lines[11])["reason"], outside);
}

// Lines the batch reader takes without the JSON parser get the answer the parser's reading
// gives: each line is sent once as it is and once with a key only the parser takes
// (timeout_seconds), and the two answers must be the same bytes. The strings are long enough
// to be read in blocks, with what stops a block (escapes, quotes, control characters, bytes
// that are not ASCII) before, on and after each block boundary. An exec call's program and a
// path outside the project are named in full in the answer.
TEST_F(PolicyToolTest, BatchReadsStringsAsTheJSONParserDoes) {
  struct Case {
    std::string tool;
    std::string args;  // the members of the args object, as JSON text
    bool valid;
  };
  auto command = [](const std::string& text) { return R"("command":")" + text + "\""; };
  auto outside = [](const std::string& text) {
    return R"("command":"cat","args":["x",")" + text + R"(","/etc/)" + text + "\"]";
  };
  auto a = [](size_t n) { return std::string(n, 'a'); };
  std::vector<Case> cases = {
      {"exec", command(a(15) + "\\n" + a(16) + "\\t" + a(17) + "\\\"" + a(31) + "\\\\"), true},
      {"exec", command(a(14) + "\\b\\f\\r\\/" + a(16)), true},
      {"exec", command("ls " + a(14) + "\\u00e9" + a(16) + "\\ud83d\\ude00 \\u0041"), true},
      {"exec", command(a(13) + "\xc3\xa9" + a(17) + "\xe4\xb8\xad" + a(30) + "\xf0\x9f\x98\x80"),
       true},
      {"exec", outside(a(16) + "\\n" + a(15) + "\xc3\xa9" + a(17) + "\\u4e2d" + a(16)), true},
      {"exec", command(a(32)), true},
      {"exec", command(a(20) + "\xff" + a(20)), false},
      {"exec", command(a(20) + "\xff\\n" + a(20)), false},
      {"exec", command(a(40) + "\xc3"), false},
      {"exec", command(a(17) + "\xed\xa0\x80" + a(17)), false},
      {"exec", command(a(18) + "\x01" + a(18)), false},
      {"exec", command(a(18) + "\\ud83d" + a(18)), false},
      {"exec", command(a(18) + "\\q" + a(18)), false},
      {"shell", R"("script":")" + a(16) + R"( \/etc\/x",)" + R"("cwd":")" + a(20) + "\\/sub\"",
       true},
      // A line longer than a read block, and a script whose escapes come every eleven bytes.
      {"shell",
       R"("script":")" +
           [] {
             std::string s;
             while (s.size() < 100000) s += "cat f | wc\\n";
             return s;
           }() +
           "\"",
       true},
  };
  // Each kind of stop at each place around the block boundaries, in a string of several
  // blocks.
  for (size_t at : {0, 1, 15, 16, 31, 32, 47, 48, 62, 63, 64, 65}) {
    for (const char* stop : {"\\n", "\\\\", "\\\"", "\\/\\n\\\\", "\\u00e9", "\xc3\xa9"}) {
      cases.push_back({"exec", command(a(at) + stop + a(120 - at)), true});
    }
    for (const char* stop : {"\xff", "\xff\\u00e9", "\x01", "\\q", "\\ud83d"}) {
      cases.push_back({"exec", command(a(at) + stop + a(120 - at)), false});
    }
  }
  std::string input;
  for (const Case& c : cases) {
    std::string head = R"({"tool":")" + c.tool + R"(","args":{)" + c.args;
    input += head + "}}\n" + head + ",\"timeout_seconds\":1}}\n";
  }
  // From a file: the answers are longer than a pipe holds before they are read.
  dir_.Write("calls.jsonl", input);
  ProgramResult r =
      RunProgram({"sh", "-c", "exec \"$0\" --root \"$1\" --batch < \"$1/calls.jsonl\"", program(),
                  dir_.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = text::Split(r.out, '\n');
  ASSERT_EQ(lines.size(), 2 * cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args.substr(0, 120));
    EXPECT_EQ(lines[2 * i], lines[2 * i + 1]);
    EXPECT_EQ(lines[2 * i].find("invalid input line") == std::string::npos, cases[i].valid)
        << lines[2 * i];
  }
}

// The checker answers for the shell constructs the Guard follows exactly as the Guard does.
TEST_F(PolicyToolTest, BatchAnswersTheGuardsShellConstructsAsTheGuardDoes) {
  const std::vector<std::string> scripts = {
      "cd /var/log && ls && cd " + dir_.path().string() + " && echo done > report.txt",
      "show() { ls -l; }; show",
      ": ; umask 022; exec > out.txt 2>&1; trap 'echo done' EXIT; shopt -s nullglob",
      "ls -l *; stat *; echo x | tee /dev/null",
      "cp sub/notes.txt .; cp sub/agent.md .",
      "PATH=. ls",
      "./ls",
      "cat $PWD/init.conf",
      "sh -c '(( rm x ))'",
      "case x in a) rm y;; esac",
      "cat <<EOF\r\nEOF\r\nrm x\nEOF\n",
      "for d in a b; do cd ..; done; ls",
      "tar xzf a.tgz",
      "find . -name '*.conf'",
  };
  dir_.Write("sub/agent.md", "a\n");
  std::string input;
  for (const std::string& s : scripts) {
    input += EncodeJSON(json{{"tool", "shell"}, {"args", {{"script", s}}}}) + "\n";
  }
  ProgramResult r = run({"--batch"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = text::Split(r.out, '\n');
  ASSERT_EQ(lines.size(), scripts.size() + 1);
  Guard g = guard();
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(scripts[i]);
    Verdict v = g.CheckShellCall(scripts[i], "").verdict;
    json a = answer(lines[i]);
    EXPECT_EQ(a["allowed"], v.allowed());
    if (!v.allowed()) {
      EXPECT_EQ(a["reason"], v.status.error().Find<DeniedError>()->reason);
    }
  }
}

TEST_F(PolicyToolTest, BatchStreamsAHundredThousandLines) {
  const size_t kLines = 100000;
  std::string inputPath = (dir_.path() / "calls.jsonl").string();
  {
    std::ofstream in(inputPath);
    for (size_t i = 0; i < kLines; ++i) {
      if (i % 2 == 0) {
        in << R"({"tool":"exec","args":{"command":"cat","args":["sub/f)" << i << R"("]}})"
           << "\n";
      } else {
        in << R"({"tool":"exec","args":{"command":"rm","args":["/etc/x)" << i << R"("]}})"
           << "\n";
      }
    }
  }
  // Standard input comes from the file, so the program streams it while its answers are read.
  ProgramResult r = RunProgram({"sh", "-c", "exec \"$0\" --root \"$1\" --batch < \"$2\"", program(),
                                dir_.path().string(), inputPath});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = text::Split(r.out, '\n');
  ASSERT_EQ(lines.size(), kLines + 1);
  EXPECT_EQ(lines[0], R"({"allowed":true,"program":"cat","read_only":true,"risks":["read-only"]})");
  EXPECT_EQ(
      lines[kLines - 1],
      R"({"allowed":false,"program":"rm","read_only":false,"reason":"modifying /etc/x99999 )"
      R"((outside PROJECT_ROOT) requires ALLOW_OUTSIDE_PROJECT_WRITE=true","risks":["delete"]})");
}

// A caller may keep the program as a coprocess: each answer comes before the next line is sent.
TEST_F(PolicyToolTest, BatchAnswersALineBeforeTheNextOneIsSent) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::string prog = program(), root = dir_.path().string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(prog.c_str(), prog.c_str(), "--root", root.c_str(), "--batch", nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  auto answerTo = [&](std::string_view line) {
    std::string text = std::string(line) + "\n";
    EXPECT_EQ(write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string got;
    char buf[4096];
    while (got.empty() || got.back() != '\n') {
      pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
      if (poll(&p, 1, 10000) != 1) return got + "(no answer within 10 s)";
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) return got + "(end of output)";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  EXPECT_EQ(answerTo(R"({"tool":"exec","args":{"command":"cat","args":["f"]}})"),
            R"({"allowed":true,"program":"cat","read_only":true,"risks":["read-only"]})"
            "\n");
  EXPECT_THAT(answerTo(R"({"tool":"exec","args":{"command":"rm","args":["/etc/x"]}})"),
              HasSubstr(R"("allowed":false)"));
  close(in[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(out[0]);
}

}  // namespace
}  // namespace tidewell::policy
