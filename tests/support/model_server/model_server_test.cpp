/*
 * Tests the chat server at three levels: the script parser alone, a server running inside the test
 * process, and the standalone program run as a child. The server tests share one path: JSON text
 * is parsed into a Script, the Script is moved into ModelServer::Start, and an HTTP client posts
 * to the port the server reports. Replies leave the queue in order, so the order of the posts in
 * each test is part of what it checks. The program tests go through Program, which learns the port
 * from the first line the child prints.
 */
#include "tests/support/model_server/model_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/model_server/script.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Messages are compared whole, so the prefixes added by each parsing level are pinned too. A tool
// call without a name yields "\"name\" is missing", then gains "tool call 1: " and finally "reply
// 1: ". Positions count from 1: in the second case "a" is reply 1 and the bad status is in reply
// 2.
TEST(ScriptTest, ErrorsNameTheReplyAndTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"contnt": "x"}])", "reply 1: unknown key \"contnt\""},
      {R"({"replies": ["a", {"status": 99}]})",
       "reply 2: \"status\" must be an integer from 100 to 599"},
      {R"([{"tool_calls": [{"arguments": {}}]}])", "reply 1: tool call 1: \"name\" is missing"},
      {R"([{"content": 5}])", "reply 1: \"content\" must be a string"},
      {R"({"props": 5})",
       "\"props\": must be an object with \"body\" (and \"status\", \"delay_ms\")"},
      {R"({"replys": []})", "unknown key \"replys\""},
      {"5", "a script must be a list of replies or an object"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    Result<Script> script = ParseScript(ordered_json::parse(text));
    ASSERT_FALSE(script.ok());
    EXPECT_EQ(script.error().Message(), message);
  }
}

TEST(ScriptTest, RepeatQueuesCopies) {
  Result<Script> script =
      ParseScript(ordered_json::parse(R"(["a", {"status": 503, "repeat": 3}, "b"])"));
  ASSERT_TRUE(script.ok()) << script.error().Message();
  // One for "a", three for the 503 and one for "b" make 5. Index 3 is therefore the last 503 copy
  // and index 4 is "b".
  ASSERT_EQ(script->replies.size(), 5u);
  EXPECT_EQ(script->replies[3].status, 503);
  EXPECT_EQ(script->replies[4].content, "b");
}

TEST(ServerTest, StandingRepliesAnswerMatchingRequestsWithoutTouchingTheQueue) {
  Result<Script> script = ParseScript(ordered_json::parse(
      R"({"replies": ["first", "second"],
          "standing": [{"match": "summarize", "reply": "a summary"}]})"));
  ASSERT_TRUE(script.ok()) << script.error().Message();
  Result<std::unique_ptr<ModelServer>> server = ModelServer::Start(std::move(script).value(), {});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  httplib::Client client("127.0.0.1", (*server)->port());
  // The two summaries sit between the queued answers on purpose. "second" can only come last if
  // neither of them advanced the queue, and the repeated match shows that a standing reply is not
  // used up.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"messages":[{"content":"go"}]})", "first"},
      {R"({"messages":[{"content":"summarize this"}]})", "a summary"},
      {R"({"messages":[{"content":"summarize again"}]})", "a summary"},
      {R"({"messages":[{"content":"go on"}]})", "second"},
  };
  for (const auto& [body, answer] : cases) {
    httplib::Result r = client.Post("/v1/chat/completions", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_THAT(r->body, HasSubstr(std::string("\"content\":\"") + answer + "\"")) << body;
  }
  EXPECT_EQ((*server)->Remaining(), 0u);
  // A missing "match" gets the same message as an empty one.
  Result<Script> bad = ParseScript(ordered_json::parse(R"({"standing": [{"reply": "x"}]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "\"standing\" 1: \"match\" must be a non-empty string");
}

TEST(ServerTest, ReplaysARecordedReplyByteForByte) {
  TempDir dir;
  // A body with bytes that are not text, a header the server never sends itself, and framing
  // headers the server replaces with its own.
  std::string body = std::string("{\"error\":\"grammar\"}\r\n\xff\x00tail", 25);
  // The recorded Content-Length disagrees with the body on purpose: the check below expects the
  // real size, so passing 9999 through would fail the test.
  dir.Write("tgi.http",
            "HTTP/1.1 422 Unprocessable Entity\r\nContent-Type: application/json\r\n"
            "X-Request-Id: 7f3a\r\nContent-Length: 9999\r\nConnection: close\r\n\r\n" +
                body);
  // The script has to be loaded from disk here, because "tgi.http" is looked up in the directory
  // of the script file.
  Result<Script> script =
      LoadScript(dir.Write("s.json", R"({"replies": [{"recorded": {"file": "tgi.http"}},
                    {"recorded": {"status": 200, "headers": {"Content-Type": "text/event-stream"},
                                  "body_base64": "ZGF0YTogeH0K"}}]})"));
  ASSERT_TRUE(script.ok()) << script.error().Message();
  Result<std::unique_ptr<ModelServer>> server = ModelServer::Start(std::move(script).value(), {});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  httplib::Client client("127.0.0.1", (*server)->port());
  httplib::Result r = client.Post("/v1/chat/completions", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  // Both sides are std::string, so the bytes after the zero byte are compared as well.
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->get_header_value("X-Request-Id"), "7f3a");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(body.size()));
  r = client.Post("/v1/chat/completions", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The 12 base64 characters carry 72 bits, which are these 9 bytes.
  EXPECT_EQ(r->body, "data: x}\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  Result<ScriptReply> bad = ParseRecordedResponse("no status line\r\n\r\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "not a status line: no status line");
}

// The server reads only "model" and "tools" of a chat request, without building the document;
// what it answers must be what a parsed document gives.
TEST(ServerTest, ReadsModelAndToolsOfTheRequestAsAParsedDocumentDoes) {
  struct Case {
    const char* body;
    int status;
    const char* answer;  // a part of the reply
  };
  // With tools refused, a status of 400 shows that the server saw a declared tool. An empty list,
  // an empty object and null count as none, while a non-empty string counts as some. For a
  // repeated key the last value wins, so [1] followed by [] passes, and keys inside nested objects
  // are ignored.
  const Case cases[] = {
      {R"({"model":"m","tools":[]})", 200, R"("model":"m")"},
      {R"({"model":"m","tools":[{"type":"function"}]})", 400, "tools param requires"},
      {R"({"tools":{},"model":"x"})", 200, R"("model":"x")"},
      {R"({"tools":{"a":1}})", 400, "tools param requires"},
      {R"({"tools":null,"messages":[{"tools":[1]}]})", 200, R"("model":"test-model")"},
      {R"({"tools":"x"})", 400, "tools param requires"},
      {R"({"tools":[1],"tools":[]})", 200, "chat.completion"},
      {R"({"model":5})", 200, R"("model":"test-model")"},
      {R"({"model":"a","model":"b"})", 200, R"("model":"b")"},
      {R"({"model":"a","model":null})", 200, R"("model":"test-model")"},
      {R"({"x":{"model":"no","tools":[1]},"model":"yes"})", 200, R"("model":"yes")"},
      {R"([{"model":"m"}])", 400, "invalid JSON body: not an object"},
      {R"({"model":)", 400, "invalid JSON body: invalid JSON: parse error"},
  };
  // The 20 copies exceed the 13 cases, so no case can fail because the queue ran out.
  Result<Script> script = ParseScript(ordered_json::parse(R"([{"content": "ok", "repeat": 20}])"));
  ASSERT_TRUE(script.ok()) << script.error().Message();
  Result<std::unique_ptr<ModelServer>> server = ModelServer::Start(
      std::move(script).value(),
      ModelServerOptions{.toolsUnsupported = true, .toolsUnsupportedStatus = 400});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  httplib::Client client("127.0.0.1", (*server)->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    httplib::Result r = client.Post("/v1/chat/completions", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_THAT(r->body, HasSubstr(c.answer));
  }
  (*server)->Stop();
  // Read after Stop(), since replied stays at the epoch until the server has finished writing, and
  // a client that already holds its answer cannot tell when that was.
  std::vector<RecordedRequest> requests = (*server)->Requests();
  // Requests answered with 400 are recorded too, so the count equals the number of cases.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const RecordedRequest& r : requests) {
    EXPECT_GT(r.replied, r.received) << "request " << r.seq << " has no reply time";
  }
}

// The program, started with the given arguments; its first output line is read at once.
class Program {
 public:
  // The program path becomes argv[0], which posix_spawn also takes as the file to run. argv
  // borrows the buffers of args, so it is built only after the insert, which may move the strings.
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), TIDEWELL_MODEL_SERVER);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child at exec. The copy made on standard output by
    // adddup2 does not carry the flag and stays open.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end. Otherwise fgets would wait forever for a child that
    // exits without printing, instead of seeing end of file and leaving firstLine empty.
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, in) != nullptr) firstLine = line;
    std::fclose(in);
  }
  ~Program() {
    // Wait() sets pid_ to -1, so a program that a test has already stopped is not signalled again.
    // The guard matters because kill() with -1 addresses every process the user may signal.
    if (pid_ > 0) Stop();
  }
  // Sends SIGTERM and returns the exit status (128 + signal when killed).
  int Stop() {
    kill(pid_, SIGTERM);
    return Wait();
  }
  // Blocks until the child ends and reaps it. An exit code is returned as it is; death by SIGKILL
  // (9) gives 137.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Port() const { return std::stoi(firstLine.substr(firstLine.rfind(':') + 1)); }

  std::string firstLine;

 private:
  pid_t pid_ = -1;
};

TEST(ProgramTest, ServesTheScriptAndRecordsRequests) {
  TempDir dir;
  std::filesystem::path script = dir.Write("script.json", R"({"replies": ["first answer"]})");
  std::filesystem::path record = dir.path() / "requests.jsonl";
  Program server({"--script", script.string(), "--record", record.string()});
  ASSERT_THAT(server.firstLine, MatchesRegex("listening on 127\\.0\\.0\\.1:[0-9]+\n"));
  httplib::Client client("127.0.0.1", server.Port());
  httplib::Result first =
      client.Post("/v1/chat/completions", R"({"model":"m","messages":[]})", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_THAT(first->body, HasSubstr(R"("content":"first answer")"));
  // The script holds one reply, so this request finds the queue empty.
  httplib::Result second =
      client.Post("/v1/chat/completions", R"({"model":"m"})", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 500);
  EXPECT_THAT(second->body, HasSubstr("script exhausted: no reply left for request 2"));
  // Exit status 0 means the program handled SIGTERM itself; being killed by it would give 143.
  EXPECT_EQ(server.Stop(), 0);
  // The record file is read only once the program has exited, so no line is still being written.
  std::string lines = ReadFile(record);
  EXPECT_THAT(lines,
              HasSubstr(R"({"seq":1,"method":"POST","path":"/v1/chat/completions","headers":{)"));
  EXPECT_THAT(lines, HasSubstr(R"("body":{"model":"m","messages":[]}})"));
  EXPECT_THAT(lines, HasSubstr(R"("body":{"model":"m"}})"));
}

TEST(ProgramTest, RefusesBadArgumentsAndScripts) {
  TempDir dir;
  std::filesystem::path script = dir.Write("bad.json", R"([{"contnt": "x"}])");
  // Neither program here is sent a signal: Wait() returns because each one ends by itself, with 1
  // for a bad script and 2 for a bad flag.
  Program badScript({"--script", script.string()});
  EXPECT_EQ(badScript.firstLine, "");
  EXPECT_EQ(badScript.Wait(), 1);
  Program badFlag({"--frobnicate"});
  EXPECT_EQ(badFlag.Wait(), 2);
}

}  // namespace
}  // namespace tidewell::testing
