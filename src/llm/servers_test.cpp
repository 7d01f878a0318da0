// The replies real model servers send: each error shape classified as its server means it,
// every reply shape decoded, and the context size found wherever each server names it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "llm/client.h"
#include "llm/reply_internal.h"
#include "tests/support/model_server/model_server.h"
#include "tests/support/model_server/server_replies.h"

namespace tidewell::llm {
namespace {

using ::testing::HasSubstr;
using tidewell::testing::ModelServer;
using tidewell::testing::ScriptReply;
using tidewell::testing::ServerErrorReplies;
using tidewell::testing::ServerReply;
using namespace std::chrono_literals;

// The caller owns the returned server and must keep it alive while a client talks to its
// BaseURL(). A script that does not parse shows up as a test failure carrying the parser's
// message.
std::unique_ptr<ModelServer> serve(const ordered_json& script) {
  Result<testing::Script> parsed = testing::ParseScript(script);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  return std::move(ModelServer::Start(std::move(parsed).value()).value());
}

// Copies the status, headers and body out of the table entry, so the same entry can be queued more
// than once, as the server-load case does.
ScriptReply recorded(const ServerReply& r) {
  ScriptReply reply;
  reply.recorded = true;
  reply.status = r.status;
  reply.headers = r.headers;
  reply.body = r.body;
  return reply;
}

ChatRequest hello() {
  return ChatRequest{.messages = {Message{.role = "user", .content = "hello"}}};
}

// One server with an empty queue serves the whole loop. Each pass queues what its own case needs,
// runs a single Chat and judges the error that comes out, so a pass must use up its replies or the
// next one would read them.
TEST(ServerRepliesTest, EachRecordedErrorIsClassifiedAsItsServerMeansIt) {
  auto server = serve({{"replies", ordered_json::array()}});
  OpenAIClient client(Options{.baseURL = server->BaseURL(), .model = "test-model"});
  // Keeps the waits between retries tiny; the cases that are retried would otherwise dominate the
  // test's running time.
  client.backoff = 1ms;
  for (const ServerReply& r : ServerErrorReplies()) {
    SCOPED_TRACE(r.name);
    // The server's request count runs on across cases, so each case measures its own tries as a
    // difference from this value.
    size_t before = server->RequestCount();
    server->Add(recorded(r));
    // A server-load reply is retried; the next attempt then finds the queue empty (HTTP 500).
    if (std::string_view(r.verdict) == "server load") server->Add(recorded(r));
    Result<ChatResponse> got = client.Chat(Context::Background(), hello());
    ASSERT_FALSE(got.ok());
    std::string_view verdict = r.verdict;
    if (verdict == "server load") {
      // Two requests prove that the busy reply was retried and that both queued copies were taken.
      // The class itself is not compared here, because the last attempt may have met the empty
      // queue instead of the recorded reply.
      EXPECT_GE(server->RequestCount() - before, 2u) << "retried with backoff";
      EXPECT_FALSE(IsContextOverflow(got.error()));
      continue;
    }
    EXPECT_EQ(ErrorClassName(Classify(got.error())), verdict) << got.error().Message();
    const HTTPError* h = got.error().Find<HTTPError>();
    ASSERT_NE(h, nullptr);
    // An error delivered inside a 200 is marked inReply, which makes Classify judge it by the
    // error object's code, or as 400 when that code is no HTTP error status.
    EXPECT_EQ(h->inReply, r.status == 200);
    // Only an unexplained failure is worth the retry waits.
    size_t tries = server->RequestCount() - before;
    // Four is the first try plus three retries. A reply with a known meaning would fail the same
    // way again, so it must end after one request.
    EXPECT_EQ(tries, verdict == "none" ? 4u : 1u);
  }
}

// The recorded replies are picked by position (13, 0 and 2), so a new entry placed before them in
// the table shifts what these checks read.
TEST(ServerRepliesTest, ReadsTheErrorObjectOfEveryShape) {
  HTTPError groq;
  ReadErrorObject(ServerErrorReplies()[13].body, groq);
  EXPECT_EQ(groq.code, "tool_use_failed");
  EXPECT_THAT(groq.message, HasSubstr("Failed to call a function"));
  EXPECT_THAT(groq.failedGeneration, HasSubstr("<function=exec>"));
  HTTPError tgi;
  ReadErrorObject(ServerErrorReplies()[0].body, tgi);
  EXPECT_THAT(tgi.message, HasSubstr("must be <= 4096"));
  HTTPError vllm;
  ReadErrorObject(ServerErrorReplies()[2].body, vllm);
  // The code is kept as text: textOf writes an integer 400 as "400", so numeric and string codes
  // compare alike.
  EXPECT_EQ(vllm.code, "400");
  HTTPError fastapi;
  ReadErrorObject(R"({"detail":"Not Found"})", fastapi);
  EXPECT_EQ(fastapi.message, "Not Found");
  HTTPError stream;
  // This body is not JSON as a whole, so ReadErrorObject goes line by line: it passes over the
  // "event:" line, cuts the five bytes of "data:" from the next and parses the rest.
  ReadErrorObject("event: error\ndata: {\"error\":{\"message\":\"boom\"}}\n\n", stream);
  EXPECT_EQ(stream.message, "boom");
  HTTPError none;
  // Neither JSON nor a data line, so the fields of the output stay as they were.
  ReadErrorObject("<html>busy</html>", none);
  EXPECT_EQ(none.message, "");
}

// Builds an error from a plain status and body. ReadErrorObject reads h.body while filling h,
// which works because it writes the message, code and failedGeneration but leaves the body alone.
// The Wrap puts a layer on top, so Classify has to reach the HTTPError through Find.
Error httpErr(int status, std::string body) {
  HTTPError h{"u", status, std::move(body)};
  ReadErrorObject(h.body, h);
  return Error::Make(ErrorKind::Http, "http").With(std::move(h)).Wrap("chat");
}

// The general rules as they were first written, word lists over the lower-cased body.
bool oldOverflow(int status, const std::string& body) {
  if (status < 400 || status > 500) return false;
  std::string b = text::ToLower(body);
  auto has = [&b](std::string_view w) { return b.find(w) != std::string::npos; };
  // The order of the words does not matter here, which is why the matching row in kRules spells
  // out both "context" first and "context" last.
  bool ctx =
      has("context") && (has("exceed") || has("length") || has("too long") || has("overflow"));
  return ctx || has("too many tokens") || has("maximum context");
}
// A 501 counts whatever the body says; other statuses from 400 up need one of the two words.
bool oldTools(int status, const std::string& body) {
  if (status == 501) return true;
  if (status < 400 || status > 501) return false;
  std::string b = text::ToLower(body);
  return b.find("tool") != std::string::npos || b.find("function") != std::string::npos;
}

// Runs every body at every status through both the old word lists and Classify. The comparison
// goes one way: where the old rules recognised something the new ones must agree, but where the
// old ones saw nothing no class is demanded.
TEST(ServerRepliesTest, EveryReplyTheGeneralRulesRecogniseIsStillRecognised) {
  std::vector<std::string> bodies = {
      "This model's maximum context length is 8192 tokens",
      "request exceeds the Maximum Context",
      "Context window overflow",
      "prompt is TOO LONG for the context",
      "too many tokens in prompt",
      "context length exceeded",
      "tools param requires --jinja flag",
      "Function calling is not supported",
      "not implemented",
      "the tool list is too long for the context",
      R"({"error":{"message":"context_length_exceeded","code":"context_length_exceeded"}})",
      R"({"error":"tool_choice is not supported"})",
  };
  // The recorded bodies are tried at all the statuses below, not just the one they were recorded
  // with.
  for (const ServerReply& r : ServerErrorReplies()) bodies.push_back(r.body);
  for (const std::string& body : bodies) {
    // The values sit on the edges of the ranges: 399 and 502 lie outside both old rules, and 501
    // lies inside the tools range but past the overflow range. So "the tool list is too long for
    // the context" is an overflow at 500 and unsupported tools at 501.
    for (int status : {399, 400, 404, 413, 422, 429, 500, 501, 502}) {
      SCOPED_TRACE(fmt::format("{} {}", status, body));
      ErrorClass c = Classify(httpErr(status, body));
      // The two shapes the general rules misread: a bad call and a busy server.
      if (c == ErrorClass::BadToolCall || c == ErrorClass::ServerLoad) continue;
      if (oldOverflow(status, body)) {
        EXPECT_EQ(c, ErrorClass::ContextOverflow);
      }
      // A reply that names tools and the context is an overflow: compaction, not the text
      // protocol, is what it needs.
      if (oldTools(status, body) && !oldOverflow(status, body)) {
        EXPECT_EQ(c, ErrorClass::ToolsUnsupported);
      }
    }
  }
  // The exceptions are exactly the servers' own shapes.
  EXPECT_EQ(Classify(httpErr(400, ServerErrorReplies()[13].body)), ErrorClass::BadToolCall);
  EXPECT_EQ(Classify(httpErr(400, ServerErrorReplies()[14].body)), ErrorClass::ServerLoad);
  // Without an HTTPError in the chain the wording counts for nothing, even when it would match the
  // general rules.
  EXPECT_EQ(Classify(Error::Msg("maximum context of the tool exceeded")), ErrorClass::None);
}

// --- reply shapes ------------------------------------------------------------------------------

Result<ChatResponse> decode(const std::string& body) { return decodeCompletion({body}, "u"); }

// Pastes message in as raw JSON, so it must be a complete object, while finish goes between quotes
// and must be bare text.
std::string choice(const std::string& message, const std::string& finish = "stop") {
  return R"({"choices":[{"index":0,"message":)" + message + R"(,"finish_reason":")" + finish +
         R"("}]})";
}

// Each step feeds one body through decodeCompletion and reuses r, so the ASSERT checks guard the
// reads of the response that follow them.
TEST(ServerRepliesTest, DecodesEveryReplyShape) {
  // "reasoning" beside "content" (vLLM, newer servers); "reasoning_content" wins over it.
  Result<ChatResponse> r =
      decode(choice(R"({"role":"assistant","content":"ok","reasoning":"hm"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->reasoning, "hm");
  r = decode(choice(R"({"content":"ok","reasoning":"a","reasoning_content":"b"})"));
  EXPECT_EQ(r->reasoning, "b");
  r = decode(choice(R"({"content":"ok","reasoning":{"summary":"x"}})"));
  ASSERT_TRUE(r.ok()) << "a reasoning object is ignored";
  // A bare closing tag: the opening one went into the prompt with the chat template.
  r = decode(choice(R"({"content":"let me see\nthe disk</think>\n\nThe disk has room."})"));
  // The text before the closing tag becomes the reasoning, and the blank lines after the tag are
  // dropped from the content.
  EXPECT_EQ(r->message.content, "The disk has room.");
  EXPECT_EQ(r->reasoning, "let me see\nthe disk");
  r = decode(choice(R"({"content":"<think>a</think>B</think>c"})"));
  EXPECT_EQ(r->message.content, "B</think>c") << "one block only";
  // Arguments as an object, a call without the "function" wrapper, ids to be made up.
  r = decode(choice(
      R"({"content":null,"tool_calls":[
          {"id":"0","type":"function","function":{"name":"exec","arguments":{"command":"ls"}}},
          {"id":"x","name":"shell","arguments":"{\"script\":\"df\"}"},
          {"id":"x","function":{"name":"exec","arguments":"{}"}},
          {"function":{"name":"exec","arguments":"{}"}}]})",
      "tool"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->message.toolCalls.size(), 4u);
  // An empty id marks a call whose id is still to be made up. Here "0" is cleared although no
  // other call uses it, the first "x" is kept, and the second "x" and the absent id come out
  // empty.
  EXPECT_EQ(r->message.toolCalls[0].id, "");
  // Arguments sent as an object end up as compact JSON text, the same form as those sent as a
  // string.
  EXPECT_EQ(r->message.toolCalls[0].function.arguments, R"({"command":"ls"})");
  EXPECT_EQ(r->message.toolCalls[1].id, "x");
  EXPECT_EQ(r->message.toolCalls[1].function.name, "shell");
  EXPECT_EQ(r->message.toolCalls[1].function.arguments, R"({"script":"df"})");
  EXPECT_EQ(r->message.toolCalls[2].id, "") << "a repeated id";
  EXPECT_EQ(r->message.toolCalls[3].id, "");
  EXPECT_EQ(r->finishReason, "tool");
  // The legacy single call, finish_reason "function_call".
  r = decode(choice(R"({"role":"assistant","function_call":{"name":"exec","arguments":"{}"}})",
                    "function_call"));
  ASSERT_EQ(r->message.toolCalls.size(), 1u);
  EXPECT_EQ(r->message.toolCalls[0].function.name, "exec");
  // The legacy call carries no type of its own, so decoding has to fill in "function".
  EXPECT_EQ(r->message.toolCalls[0].type, "function");
  // "content" absent, usage with nulls.
  r = decode(
      R"({"choices":[{"message":{"role":"assistant"}}],"usage":{"prompt_tokens":12,"completion_tokens":null,"total_tokens":null}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->message.content, "");
  // Null counts read as 0, and the total is not worked out from the 12 prompt tokens.
  EXPECT_EQ(r->usage, (Usage{12, 0, 0}));
}

TEST(ServerRepliesTest, AnErrorInsideA200KeepsItsMessageAndCarriesTheDetail) {
  Result<ChatResponse> r = decode(R"({"error":{"code":400,"message":"bad things"}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "model server error: bad things");
  const HTTPError* h = r.error().Find<HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->code, "400");
  EXPECT_TRUE(h->inReply);
  // The code "400" makes the judged status 400, yet no row matches the words, so the class is
  // None.
  EXPECT_EQ(Classify(r.error()), ErrorClass::None);
  // With no code in the error object the judged status falls back to 400, which lets the "context
  // length of only" row match although the reply was a 200.
  r = decode("data: {\"error\":{\"message\":\"context length of only 4096 tokens\"}}\n\n");
  EXPECT_EQ(Classify(r.error()), ErrorClass::ContextOverflow);
}

// --- context size ------------------------------------------------------------------------------

TEST(ServerRepliesTest, FindsTheContextSizeWhereEachServerNamesIt) {
  // One model list entry, with the size to be found in it and the exact source text that names the
  // endpoint and field it came from.
  struct Case {
    const char* server;
    ordered_json entry;
    int size;
    const char* source;
  };
  const Case cases[] = {
      {"Groq",
       {{"id", "test-model"}, {"context_window", 131072}},
       131072,
       "server /models context_window"},
      {"Mistral",
       {{"id", "test-model"}, {"max_context_length", 32768}},
       32768,
       "server /models max_context_length"},
      {"llama.cpp: n_ctx before n_ctx_train",
       {{"id", "test-model"}, {"meta", {{"n_ctx_train", 131072}, {"n_ctx", 8192}}}},
       8192,
       "server /models meta.n_ctx"},
      {"LM Studio: the loaded context",
       {{"id", "test-model"}, {"max_context_length", nullptr}, {"loaded_context_length", 16384}},
       16384,
       "server /api/v0/models loaded_context_length"},
      {"n_ctx_train only when nothing else",
       {{"id", "test-model"}, {"meta", {{"n_ctx_train", 131072}}}},
       131072,
       "server /models meta.n_ctx_train"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // The same list answers /v1/models and LM Studio's /api/v0/models.
    auto server = serve({{"replies", ordered_json::array()},
                         {"models", {{"body", {{"object", "list"}, {"data", {c.entry}}}}}}});
    OpenAIClient client(Options{.baseURL = server->BaseURL(), .model = "test-model"});
    Result<ModelInfo> info = client.DiscoverModel(Context::Background());
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->contextSize, c.size);
    // Checking the source as well as the size catches a right number read from the wrong field.
    EXPECT_EQ(info->source, c.source);
  }
  // llama.cpp builds that name n_ctx at the top of /props; it wins over n_ctx_train.
  auto server = serve(
      {{"replies", ordered_json::array()},
       {"models", {{"body", {{"data", {{{"id", "test-model"}, {"meta", {{"n_ctx_train", 1}}}}}}}}}},
       {"props", {{"body", {{"n_ctx", 4096}}}}}});
  OpenAIClient client(Options{.baseURL = server->BaseURL(), .model = "test-model"});
  Result<ModelInfo> info = client.DiscoverModel(Context::Background());
  ASSERT_TRUE(info.ok());
  // The training size in the model list is 1, so taking it instead of the /props value would show
  // at once.
  EXPECT_EQ(info->contextSize, 4096);
  EXPECT_EQ(info->source, "server /props n_ctx");
}

}  // namespace
}  // namespace tidewell::llm
