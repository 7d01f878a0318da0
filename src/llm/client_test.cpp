#include "llm/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <thread>

#include "base/text.h"
#include "llm/reply_internal.h"
#include "tests/support/model_server/model_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tidewell::llm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tidewell::testing::ModelServer;
using tidewell::testing::ModelServerOptions;
using tidewell::testing::ParseScript;
using tidewell::testing::RecordedRequest;
using tidewell::testing::TempDir;
using namespace std::chrono_literals;

std::unique_ptr<ModelServer> serve(const ordered_json& script, ModelServerOptions options = {}) {
  Result<testing::Script> parsed = ParseScript(script);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
  Result<std::unique_ptr<ModelServer>> server =
      ModelServer::Start(std::move(parsed).value(), std::move(options));
  EXPECT_TRUE(server.ok()) << server.error().Message();
  return std::move(server).value();
}

// A client of the server whose retry waits are 1 ms, 2 ms and 4 ms.
OpenAIClient clientFor(const std::string& baseURL, std::string key = "sk-test") {
  OpenAIClient client(Options{.baseURL = baseURL,
                              .apiKey = std::move(key),
                              .model = "test-model",
                              .userAgent = "tidewell/test",
                              .timeout = 30s});
  client.backoff = 1ms;
  return client;
}

ChatRequest hello() { return ChatRequest{.messages = {{.role = "user", .content = "hola"}}}; }

std::string paths(const std::vector<RecordedRequest>& requests) {
  std::string out;
  for (const RecordedRequest& r : requests) out += r.method + " " + r.path + ";";
  return out;
}

TEST(ChatTest, TrailingSlashesGiveTheSameEndpoints) {
  for (const char* suffix : {"/v1", "/v1/", "/v1///"}) {
    SCOPED_TRACE(suffix);
    auto server = serve({{"replies", {"ok"}}, {"context_size", 100}});
    OpenAIClient client = clientFor(server->Origin() + suffix);
    EXPECT_EQ(client.baseURL(), server->BaseURL());
    ASSERT_TRUE(client.Chat(Context::Background(), hello()).ok());
    ASSERT_TRUE(client.DiscoverModel(Context::Background()).ok());
    EXPECT_EQ(paths(server->Requests()), "POST /v1/chat/completions;GET /v1/models;GET /props;");
  }
}

TEST(ChatTest, SendsTheRequestBytesAndHeaders) {
  auto server = serve({{"replies", {"ok", "ok"}}});
  OpenAIClient client = clientFor(server->BaseURL());
  ChatRequest full{
      .messages =
          {
              {.role = "system", .content = "You are <b> & \"x\""},
              {.role = "user", .content = "hola ñ"},
              {.role = "assistant",
               .toolCalls = {{.id = "call_1", .function = {"exec", "{\"command\":\"ls\"}"}}}},
              {.role = "tool", .content = "out", .name = "exec", .toolCallID = "call_1"},
          },
      .tools = {{.function = {.name = "exec",
                              .description = "Run a program",
                              .parameters = json::parse(R"({"type":"object","properties":{}})")}}},
      .maxTokens = 512,
      .temperature = 0.2,
  };
  ASSERT_TRUE(client.Chat(Context::Background(), full).ok());
  ASSERT_TRUE(client.Chat(Context::Background(), hello()).ok());
  std::vector<RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"test-model","messages":[{"role":"system","content":"You are \u003cb\u003e \u0026 \"x\""},)"
      R"({"role":"user","content":"hola ñ"},{"role":"assistant","content":"","tool_calls":[{"id":"call_1",)"
      R"("type":"function","function":{"name":"exec","arguments":"{\"command\":\"ls\"}"}}]},)"
      R"({"role":"tool","content":"out","name":"exec","tool_call_id":"call_1"}],"tools":[{"type":"function",)"
      R"("function":{"name":"exec","description":"Run a program","parameters":{"properties":{},"type":"object"}}}],)"
      R"("max_tokens":512,"temperature":0.2,"stream":false})");
  EXPECT_EQ(
      requests[1].body,
      R"({"model":"test-model","messages":[{"role":"user","content":"hola"}],"stream":false})");
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(r.Header("User-Agent"), "tidewell/test");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

// Each request carries the whole conversation; the client encodes only what changed since the
// last one, and what it sends must not show that.
TEST(ChatTest, ConversationsThatChangeAnywhereAreSentAsTheyAre) {
  Message system{.role = "system", .content = "prompt <x>"};
  Message task{.role = "user", .content = "task"};
  Message call{.role = "assistant",
               .toolCalls = {{.id = "c1", .function = {"exec", R"({"command":"ls"})"}}}};
  Message result{.role = "tool", .content = "out\n", .name = "exec", .toolCallID = "c1"};
  Message elided = result;
  elided.content = "[elided]";
  const std::vector<std::vector<Message>> conversations = {
      {system, task}, {system, task, call, result}, {system, task, call, elided}, {system, task},
      {task},
  };
  auto server = serve({{"replies", ordered_json::array({"a", "b", "c", "d", "e"})}});
  OpenAIClient client = clientFor(server->BaseURL());
  for (const std::vector<Message>& messages : conversations) {
    ASSERT_TRUE(client.Chat(Context::Background(), ChatRequest{.messages = messages}).ok());
  }
  std::vector<RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), conversations.size());
  for (size_t i = 0; i < conversations.size(); ++i) {
    EXPECT_EQ(requests[i].body, R"({"model":"test-model","messages":)" +
                                    EncodeJSON(ToJSON(conversations[i])) + R"(,"stream":false})")
        << "request " << i + 1;
  }
}

// A caller that joins the encodings of its first messages sends that prefix again and again,
// longer each time; the client writes the body again only after the part it sent before. Every
// body must still be the whole request: after the prefix grows, when it changes, across a
// retry, and with a tool list after the messages.
TEST(ChatTest, JoinedPrefixesAreSentAsTheyAre) {
  Message system{.role = "system", .content = "prompt"};
  Message task{.role = "user", .content = "task"};
  Message other{.role = "user", .content = "another task"};
  Message call{.role = "assistant",
               .toolCalls = {{.id = "c1", .function = {"exec", R"({"command":"ls"})"}}}};
  Message result{.role = "tool", .content = "out\n", .name = "exec", .toolCallID = "c1"};
  struct Case {
    std::vector<Message> joined;
    std::vector<Message> separate;
    bool withTools = false;
  };
  const std::vector<Case> cases = {
      {{system, task}, {}},
      {{system, task, call}, {result}},
      {{system, task, call, result}, {}},         // answered by a 503 first, then retried
      {{system, other, call, result, call}, {}},  // longer, but no longer begins with the last
      {{system, other, call, result, call, result}, {result}, true},
      {{system}, {task}},  // shorter
      {{}, {system, task}},
  };
  auto server = serve(
      {{"replies", ordered_json::array(
                       {"a", "b", {{"status", 503}, {"body", "busy"}}, "c", "d", "e", "f", "g"})}});
  OpenAIClient client = clientFor(server->BaseURL());
  const std::string tools = R"([{"type":"function","function":{"name":"exec"}}])";
  std::vector<std::string> want;
  for (const Case& c : cases) {
    std::string joined;
    for (const Message& m : c.joined) joined += (joined.empty() ? "" : ",") + EncodeMessage(m);
    ChatRequest request{.encodedPrefix = joined, .encodedPrefixCount = c.joined.size()};
    for (const Message& m : c.separate) {
      request.encodedMessages.push_back(std::make_shared<const std::string>(EncodeMessage(m)));
    }
    if (c.withTools) request.encodedTools = std::make_shared<const std::string>(tools);
    ASSERT_TRUE(client.Chat(Context::Background(), request).ok());
    std::vector<Message> all = c.joined;
    all.insert(all.end(), c.separate.begin(), c.separate.end());
    want.push_back(R"({"model":"test-model","messages":)" + EncodeJSON(ToJSON(all)) +
                   (c.withTools ? ",\"tools\":" + tools : "") + R"(,"stream":false})");
    if (want.size() == 3) want.push_back(want.back());  // the retry
  }
  std::vector<RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(requests[i].body, want[i]) << "request " << i + 1;
  }
}

TEST(ChatTest, EmptyKeyAndUserAgentSendNoHeader) {
  auto server = serve({{"replies", {"ok"}}});
  OpenAIClient client(Options{.baseURL = server->BaseURL(), .model = "test-model"});
  // Four attempts in all, the first wait one second.
  EXPECT_EQ(client.maxRetries, 3);
  EXPECT_EQ(client.backoff, 1s);
  ASSERT_TRUE(client.Chat(Context::Background(), hello()).ok());
  ASSERT_TRUE(client.DiscoverModel(Context::Background()).ok());
  // The chat, /models, /props and (no size found) LM Studio's /api/v0/models.
  ASSERT_EQ(server->RequestCount(), 4u);
  for (const RecordedRequest& r : server->Requests()) {
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.path;
    EXPECT_FALSE(r.HasHeader("User-Agent")) << r.path;
    EXPECT_EQ(r.Header("Accept"), "application/json") << r.path;
  }
}

TEST(ChatTest, RetriesServerErrorsWithDoublingWaits) {
  auto server = serve({{"replies", ordered_json::array({{{"status", 503}, {"body", " busy \n"}},
                                                        {{"status", 503}, {"body", "busy"}},
                                                        {{"status", 503}, {"body", "busy"}},
                                                        {{"status", 503}, {"body", "still busy"}},
                                                        "never reached"})}});
  OpenAIClient client = clientFor(server->BaseURL());
  client.backoff = 20ms;
  Result<ChatResponse> r = client.Chat(Context::Background(), hello());
  ASSERT_FALSE(r.ok());
  std::string url = server->BaseURL() + "/chat/completions";
  EXPECT_EQ(r.error().Message(), "POST " + url + ": HTTP 503: still busy");
  EXPECT_TRUE(r.error().Is(ErrorKind::Http));
  const HTTPError* h = r.error().Wrap("outer").Find<HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->url, url);
  EXPECT_EQ(h->status, 503);
  EXPECT_EQ(h->body, "still busy");
  std::vector<RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].received - requests[i - 1].received, client.backoff * (1 << (i - 1)))
        << "wait before attempt " << i + 1;
  }
}

TEST(ChatTest, RetriesOnlyTransientStatuses) {
  const std::pair<int, size_t> cases[] = {{400, 1}, {401, 1}, {404, 1}, {413, 1},
                                          {429, 4}, {500, 4}, {502, 4}, {599, 4}};
  for (const auto& [status, attempts] : cases) {
    SCOPED_TRACE(status);
    ordered_json replies = ordered_json::array();
    for (int i = 0; i < 4; ++i) replies.push_back({{"status", status}, {"error", "nope"}});
    auto server = serve({{"replies", replies}});
    OpenAIClient client = clientFor(server->BaseURL());
    Result<ChatResponse> r = client.Chat(Context::Background(), hello());
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().Find<HTTPError>(), nullptr);
    EXPECT_EQ(r.error().Find<HTTPError>()->status, status);
    EXPECT_EQ(server->RequestCount(), attempts);
  }
}

TEST(ChatTest, CancellationDuringAWaitReturnsAtOnce) {
  auto server = serve({{"replies", {{{"status", 503}, {"body", "busy"}}, "late"}}});
  OpenAIClient client = clientFor(server->BaseURL());
  client.backoff = 1h;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  Result<ChatResponse> r = client.Chat(ctx, hello());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::DeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(server->RequestCount(), 1u);
}

TEST(ChatTest, CancellationDuringATransferReturnsAtOnce) {
  auto server = serve({{"replies", {{{"delay_ms", 3600 * 1000}, {"content", "late"}}}}});
  OpenAIClient client = clientFor(server->BaseURL());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto pending =
      std::async(std::launch::async, [&, ctx = ctx] { return client.Chat(ctx, hello()); });
  ASSERT_TRUE(server->WaitForRequests(1, 30s));
  cancel();
  // The reply is an hour away, so only the cancellation can end the call.
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  Result<ChatResponse> r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(r.error().Message(),
            "POST " + server->BaseURL() + "/chat/completions: context canceled");
  EXPECT_EQ(server->RequestCount(), 1u);
}

TEST(ChatTest, ReadsAHugeReplyOnlyUpToTheLimit) {
  std::string huge(kMaxResponseBytes + 1024 * 1024, 'a');
  auto server = serve({{"replies", {huge, "never reached"}}});
  huge = std::string();
  OpenAIClient client = clientFor(server->BaseURL());
  Result<ChatResponse> r = client.Chat(Context::Background(), hello());
  ASSERT_FALSE(r.ok());
  std::string message = r.error().Message();
  EXPECT_THAT(message,
              StartsWith("invalid JSON from " + server->BaseURL() + "/chat/completions: "));
  // The decoder stopped where the 64 MiB ended, and the message stays short.
  EXPECT_THAT(message, HasSubstr("column 67108865"));
  EXPECT_THAT(message, HasSubstr("...)"));
  EXPECT_LT(message.size(), 1000u);
  EXPECT_EQ(server->RequestCount(), 1u);
}

TEST(ChatTest, FinalFailuresAreNotRetried) {
  struct Case {
    ordered_json reply;
    std::string message;  // after "<url>"-free prefix handling below
  };
  const Case cases[] = {
      {{{"body", "<html>\n oops </html>"}, {"content_type", "text/html"}},
       "invalid JSON from URL: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<' (body: <html>\n oops </html>)"},
      {{{"error", "model crashed"}}, "model server error: model crashed"},
      {{{"body", R"({"choices":[]})"}},
       R"(model server returned no choices (body: {"choices":[]}))"},
      {{{"body", R"({"choices":[{"message":{"content":7}}]})"}},
       R"(invalid JSON from URL: "content" must be a string, got number (body: {"choices":[{"message":{"content":7}}]}))"},
      {{{"body", R"({"choices":{"0":1}})"}},
       R"(invalid JSON from URL: "choices" must be a list, got object (body: {"choices":{"0":1}}))"},
      {{{"body", R"({"choices":[null]})"}},
       R"(invalid JSON from URL: "choices" must be a list of objects, got null (body: {"choices":[null]}))"},
      {{{"body", R"({"choices":[{"message":[],"finish_reason":"stop"}]})"}},
       R"(invalid JSON from URL: "message" must be an object, got array (body: {"choices":[{"message":[],"finish_reason":"stop"}]}))"},
      {{{"body", R"({"choices":[{"finish_reason":true}]})"}},
       R"(invalid JSON from URL: "finish_reason" must be a string, got boolean (body: {"choices":[{"finish_reason":true}]}))"},
      {{{"body", R"({"choices":[{"message":{"tool_calls":{"id":1}}}]})"}},
       R"(invalid JSON from URL: "tool_calls": invalid tool calls: expected a JSON list, got object (body: {"choices":[{"message":{"tool_calls":{"id":1}}}]}))"},
      {{{"body", R"({"choices":[{"message":{"content":"x"}}]} trailing)"}},
       "invalid JSON from URL: parse error at line 1, column 45: syntax error while parsing value "
       "- "
       "invalid literal; last read: '\"x\"}}]} tra'; expected end of input (body: "
       "{\"choices\":[{\"message\":"
       "{\"content\":\"x\"}}]} trailing)"},
      // An error object with a message is the server's failure whatever else the reply holds;
      // a bare error text only when the reply has no answer to use.
      {{{"body", R"({"error":{"message":"overloaded"},"choices":[{"message":{"content":"x"}}]})"}},
       "model server error: overloaded"},
      {{{"body", R"({"error":"boom"})"}}, "model server error: boom"},
      {{{"body", R"({"error":"boom","choices":[]})"}}, "model server error: boom"},
      {{{"body", R"({"error":"boom","choices":[{"message":{"content":7}}]})"}},
       "model server error: boom"},
      {{{"body", R"({"error":"","choices":[]})"}},
       R"(model server returned no choices (body: {"error":"","choices":[]}))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto server = serve({{"replies", {c.reply, "never reached"}}});
    OpenAIClient client = clientFor(server->BaseURL());
    Result<ChatResponse> r = client.Chat(Context::Background(), hello());
    ASSERT_FALSE(r.ok());
    std::string expected =
        text::ReplaceAll(c.message, "URL", server->BaseURL() + "/chat/completions");
    EXPECT_EQ(r.error().Message(), expected);
    EXPECT_EQ(server->RequestCount(), 1u);
  }
}

TEST(ChatTest, ErrorTextsBesideAnAnswerAreIgnored) {
  const char* bodies[] = {
      R"({"error":"boom","choices":[{"message":{"content":"fine"}}]})",
      R"({"choices":[{"message":{"content":"fine"}}],"error":{"message":""}})",
      R"({"choices":[{"message":{"content":"fine"}}],"error":{"code":3}})",
      R"({"choices":{"bad":1},"choices":[{"message":{"content":"fine"}}]})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto server = serve({{"replies", {{{"body", body}}}}});
    OpenAIClient client = clientFor(server->BaseURL());
    Result<ChatResponse> r = client.Chat(Context::Background(), hello());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->message.content, "fine");
    EXPECT_EQ(r->message.role, "assistant");
  }
}

// The snippet of an error body never cuts a character in two and never holds more than 300
// bytes before its "...".
TEST(ChatTest, ErrorBodySnippetStopsAtACharacterWithin300Bytes) {
  struct Case {
    std::string body;
    std::string snippet;
  };
  const std::string a297(297, 'a');
  const Case cases[] = {
      {" \n short reply \t\n", "short reply"},
      {std::string(300, 'a') + "  \n", std::string(300, 'a')},
      {std::string(301, 'a'), std::string(300, 'a') + "..."},
      {a297 + "aa\u00e9zz", a297 + "aa..."},                // 2-byte character at bytes 299-300
      {a297 + "a\u20acx", a297 + "a..."},                   // 3-byte character at bytes 298-300
      {a297 + "\U0001F600x", a297 + "..."},                 // 4-byte character at bytes 297-300
      {a297 + "a\u00e9x", a297 + "a\u00e9..."},             // 2-byte character ending at byte 299
      {a297 + "aaa\u00e9", std::string(300, 'a') + "..."},  // a character beginning at byte 300
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    auto server = serve({{"replies", {{{"status", 400}, {"body", c.body}}}}});
    OpenAIClient client = clientFor(server->BaseURL());
    Result<ChatResponse> r = client.Chat(Context::Background(), hello());
    ASSERT_FALSE(r.ok());
    const HTTPError* h = r.error().Find<HTTPError>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->body, c.snippet);
    EXPECT_LE(h->body.size(), 303u);
    EXPECT_TRUE(text::IsValidUTF8(h->body));
  }
  // A body that arrived in blocks gives the same snippet as the same text in one piece.
  const std::vector<std::vector<std::string>> splits = {
      {"  ", "\n", " x", std::string(400, 'b'), "  "},
      {"\t", a297 + "a", "\u20ac" + std::string(5, 'c')},
      {" ", "", "  "},
      {"ab", "cd \n", " \t"},
  };
  for (const std::vector<std::string>& blocks : splits) {
    std::string joined;
    for (const std::string& b : blocks) joined += b;
    SCOPED_TRACE(joined);
    EXPECT_EQ(snippet(blocks), snippet(joined));
  }
}

// A reply of several blocks: characters that cross from one block into the next stay whole, and
// a broken one there is replaced like any other.
TEST(ChatTest, ALargeReplyIsDecodedAcrossItsBlocks) {
  const std::string head = R"({"choices":[{"message":{"content":")";
  std::string content;
  const size_t block = http::Body::BlockBytes;
  content.append(block - 1 - head.size(), 'x');
  content += "\xC3";  // the last byte of the first block: a lead byte that nothing completes
  content += "y";
  content.append(2 * block - 1 - head.size() - content.size(), 'z');
  content += "\u00f1";  // crosses from the second block into the third
  content.append(1000, 'w');
  std::string body = head + content + R"("},"finish_reason":"stop"}],"usage":{"total_tokens":9}})";
  ASSERT_EQ(static_cast<unsigned char>(body[block - 1]), 0xC3);
  ASSERT_EQ(static_cast<unsigned char>(body[2 * block - 1]), 0xC3);
  auto server = serve({{"replies", ordered_json::array()}});
  testing::ScriptReply reply;
  reply.body = body;
  server->Add(reply);
  OpenAIClient client = clientFor(server->BaseURL());
  Result<ChatResponse> r = client.Chat(Context::Background(), hello());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string want = text::ReplaceAll(content, "\xC3y", "\uFFFDy");
  EXPECT_TRUE(r->message.content == want)
      << "sizes " << r->message.content.size() << " " << want.size();
  EXPECT_EQ(r->finishReason, "stop");
  EXPECT_EQ(r->usage.totalTokens, 9);
}

TEST(ChatTest, UnencodableRequestIsNotSent) {
  auto server = serve({{"replies", {"never reached"}}});
  OpenAIClient client = clientFor(server->BaseURL());
  ChatRequest request = hello();
  request.temperature = std::nan("");
  Result<ChatResponse> r = client.Chat(Context::Background(), request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to encode chat request: unsupported value: nan");
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST(ChatTest, BrokenUTF8InAReplyIsReplaced) {
  auto server = serve({{"replies", ordered_json::array()}});
  testing::ScriptReply reply;
  reply.body = "{\"choices\":[{\"message\":{\"content\":\"caf\xC3 ok\"}}]}";
  server->Add(reply);
  OpenAIClient client = clientFor(server->BaseURL());
  Result<ChatResponse> r = client.Chat(Context::Background(), hello());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->message.content, "caf\uFFFD ok");
}

TEST(ChatTest, BrokenConnectionsAndTimeoutsAreRetried) {
  auto server = serve({{"replies",
                        {{{"truncate", 20}, {"content", "cut short"}},
                         {{"drop", true}},
                         {{"delay_ms", 3600 * 1000}, {"content", "too late"}},
                         "finally"}}});
  OpenAIClient client(Options{.baseURL = server->BaseURL(), .model = "m", .timeout = 300ms});
  client.backoff = 1ms;
  Result<ChatResponse> r = client.Chat(Context::Background(), hello());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->message.content, "finally");
  EXPECT_EQ(server->RequestCount(), 4u);
}

TEST(ChatTest, UnreachableServerFailsNamingTheURL) {
  auto server = serve({{"replies", ordered_json::array()}});
  std::string base = server->BaseURL();
  server.reset();  // nothing listens there any more
  OpenAIClient client = clientFor(base);
  Result<ChatResponse> r = client.Chat(Context::Background(), hello());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("POST " + base + "/chat/completions: "));

  OpenAIClient ftp = clientFor("ftp://example.org/v1");
  Result<ChatResponse> bad = ftp.Chat(Context::Background(), hello());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "failed to build request for ftp://example.org/v1/chat/completions: unsupported "
            "protocol scheme \"ftp\"");
}

TEST(ChatTest, MessagesNeverShowThePasswordOfTheURL) {
  auto server = serve({{"replies", {{{"status", 400}, {"error", "bad"}}}}});
  std::string base = "http://user:hunter2@127.0.0.1:" + std::to_string(server->port()) + "/v1";
  OpenAIClient client = clientFor(base);
  Result<ChatResponse> r = client.Chat(Context::Background(), hello());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("user:xxxxx@127.0.0.1"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.error().Find<HTTPError>()->url, Not(HasSubstr("hunter2")));
}

TEST(ChatTest, SeparatesReasoningFromTheAnswer) {
  struct Case {
    ordered_json reply;
    std::string content;
    std::string reasoning;
  };
  const Case cases[] = {
      {{{"content", "<think>\n plan it \n</think>\n\nThe answer"}}, "The answer", "plan it"},
      {{{"content", "  \n<think>a\nb</think>rest"}}, "rest", "a\nb"},
      {{{"content", "<think>mine</think>answer"}, {"reasoning_content", "server's"}},
       "answer",
       "server's"},
      {{{"content", "<think>one</think>x<think>two</think>y"}}, "x<think>two</think>y", "one"},
      {{{"content", "answer <think>late</think>"}}, "answer <think>late</think>", ""},
      {{{"content", "<think>never closed"}}, "<think>never closed", ""},
      {{{"content", "plain"}, {"reasoning_content", "thought"}}, "plain", "thought"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto server = serve({{"replies", {c.reply}}});
    OpenAIClient client = clientFor(server->BaseURL());
    Result<ChatResponse> r = client.Chat(Context::Background(), hello());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->message.content, c.content);
    EXPECT_EQ(r->reasoning, c.reasoning);
  }
}

TEST(ChatTest, NullContentWithToolCalls) {
  auto server = serve(
      {{"replies",
        {{{"tool_calls", {{{"name", "exec"}, {"arguments", {{"command", "ls"}}}}}},
          {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}}}}});
  OpenAIClient client = clientFor(server->BaseURL());
  Result<ChatResponse> r = client.Chat(Context::Background(), hello());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->message.role, "assistant");
  EXPECT_EQ(r->message.content, "");
  ASSERT_EQ(r->message.toolCalls.size(), 1u);
  EXPECT_EQ(r->message.toolCalls[0],
            (ToolCall{.id = "call_1_1", .function = {"exec", R"({"command":"ls"})"}}));
  EXPECT_EQ(r->finishReason, "tool_calls");
  EXPECT_EQ(r->usage, (Usage{10, 5, 15}));
}

TEST(DiscoverModelTest, FindsTheContextSize) {
  struct Case {
    const char* name;
    ordered_json models;  // null: the endpoint answers 404
    ordered_json props;
    int size;
    std::string source;
  };
  auto list = [](ordered_json entries) {
    return ordered_json{{"object", "list"}, {"data", entries}};
  };
  const ordered_json nctx = {{"default_generation_settings", {{"n_ctx", 8192}}}};
  const Case cases[] = {
      {"single entry with another id", list({{{"id", "other"}, {"max_model_len", 4096}}}), nullptr,
       4096, "server /models max_model_len"},
      {"matching id among several",
       list(
           {{{"id", "x"}, {"max_model_len", 1}}, {{"id", "test-model"}, {"context_length", 2048}}}),
       nullptr, 2048, "server /models context_length"},
      {"meta of llama-server", list({{{"id", "test-model"}, {"meta", {{"n_ctx_train", 131072}}}}}),
       nullptr, 131072, "server /models meta.n_ctx_train"},
      {"zero does not count",
       list({{{"id", "test-model"}, {"max_model_len", 0}, {"context_length", 1024}}}), nullptr,
       1024, "server /models context_length"},
      {"no entry matches",
       list({{{"id", "a"}, {"max_model_len", 1}}, {{"id", "b"}, {"max_model_len", 2}}}), nullptr, 0,
       ""},
      {"props win", list({{{"id", "test-model"}, {"max_model_len", 4096}}}), nctx, 8192,
       "server /props n_ctx"},
      {"props alone", nullptr, nctx, 8192, "server /props n_ctx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json script = {{"replies", ordered_json::array()}};
    script["models"] = c.models.is_null() ? ordered_json{{"status", 404}, {"body", "no"}}
                                          : ordered_json{{"body", c.models}};
    if (!c.props.is_null()) script["props"] = {{"body", c.props}};
    auto server = serve(script);
    // The props live at the origin, whatever path the base URL has.
    OpenAIClient client = clientFor(server->Origin() + "/api/v1");
    Result<ModelInfo> info = client.DiscoverModel(Context::Background());
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->id, "test-model");
    EXPECT_EQ(info->contextSize, c.size);
    EXPECT_EQ(info->source, c.source);
  }
}

TEST(DiscoverModelTest, ReportsTheModelListFailureOnlyWithoutASize) {
  auto server = serve({{"replies", ordered_json::array()},
                       {"models", {{"status", 404}, {"body", "no"}}},
                       {"props", {{"status", 500}, {"body", "no"}}}});
  OpenAIClient client = clientFor(server->BaseURL());
  Result<ModelInfo> info = client.DiscoverModel(Context::Background());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Message(), "GET " + server->BaseURL() + "/models: HTTP 404");
  EXPECT_EQ(server->RequestCount(), 3u);  // each asked once, no retries
}

TEST(ListModelsTest, RetriesABusyServerTellingEachWaitAndTakesANotFoundAsNoList) {
  httplib::Server server;
  std::atomic<int> asked{0};
  server.Get("/v1/models", [&asked](const httplib::Request&, httplib::Response& res) {
    if (++asked <= 2) {
      res.status = 503;
      res.set_content("loading model", "text/plain");
      return;
    }
    res.set_content(R"({"object":"list","data":[{"id":"a"},{"id":"b"},{"x":1}]})",
                    "application/json");
  });
  server.Get("/none/models",
             [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.Get("/html/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>a proxy's page</html>", "text/html");
  });
  server.Get("/down/models",
             [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.set_keep_alive_max_count(1);  // stop() need not wait for idle connections
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string origin = "http://127.0.0.1:" + std::to_string(port);

  OpenAIClient client = clientFor(origin + "/v1");
  std::vector<std::string> notices;
  client.retryNotice = [&notices](std::chrono::milliseconds wait, int attempt, int attempts) {
    notices.push_back(fmt::format("{}ms {}/{}", wait.count(), attempt, attempts));
  };
  Result<ModelList> list = client.ListModels(Context::Background());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_TRUE(list->listed);
  EXPECT_EQ(list->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(notices, (std::vector<std::string>{"1ms 2/4", "2ms 3/4"}));

  for (const char* path : {"/none", "/html"}) {
    Result<ModelList> none = clientFor(origin + path).ListModels(Context::Background());
    ASSERT_TRUE(none.ok()) << path << ": " << none.error().Message();
    EXPECT_FALSE(none->listed) << path;
  }

  Result<ModelList> down = clientFor(origin + "/down").ListModels(Context::Background());
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message(), "GET " + origin + "/down/models: HTTP 500");
  server.stop();
  serving.join();
}

Error httpErr(int status, std::string body) {
  return Error::Make(ErrorKind::Http, "http")
      .With(HTTPError{"u", status, std::move(body)})
      .Wrap("chat");
}

TEST(ClassifierTest, ContextOverflowAndToolsUnsupported) {
  struct Case {
    int status;
    std::string body;
    bool overflow;
    bool toolsUnsupported;
  };
  const Case cases[] = {
      {400, "This model's maximum context length is 8192 tokens", true, false},
      {413, "request exceeds the Maximum Context", true, false},
      {400, "the request exceeds the available context size", true, false},
      {400, "Context window overflow", true, false},
      {400, "prompt is TOO LONG for the context", true, false},
      {400, "too many tokens in prompt", true, false},
      {500, "context length exceeded", true, false},
      {501, "context length exceeded", false, true},
      {399, "context length exceeded", false, false},
      {400, "context missing", false, false},
      {400, "length exceeds limit", false, false},
      {400, "tools param requires --jinja flag", false, true},
      {500, "Function calling is not supported", false, true},
      {501, "not implemented", false, true},
      {502, "tool server down", false, false},
      {404, "model not found", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    EXPECT_EQ(IsContextOverflow(httpErr(c.status, c.body)), c.overflow);
    EXPECT_EQ(IsToolsUnsupported(httpErr(c.status, c.body)), c.toolsUnsupported);
  }
  Error plain = Error::Msg("maximum context of the tool exceeded");
  EXPECT_FALSE(IsContextOverflow(plain));
  EXPECT_FALSE(IsToolsUnsupported(plain));
}

TEST(ClassifierTest, ToolsUnsupportedServerIsRecognised) {
  auto server = serve({{"replies", {"plain answer"}}},
                      ModelServerOptions{.toolsUnsupported = true, .toolsUnsupportedStatus = 400});
  OpenAIClient client = clientFor(server->BaseURL());
  ChatRequest withTools = hello();
  withTools.tools = {{.function = {.name = "exec"}}};
  Result<ChatResponse> r = client.Chat(Context::Background(), withTools);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsToolsUnsupported(r.error())) << r.error().Message();
  Result<ChatResponse> plain = client.Chat(Context::Background(), hello());
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain->message.content, "plain answer");
}

TEST(OriginTest, KeepsSchemeHostAndPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
      {"https://api.example.org/openai/v1", "https://api.example.org"},
      {"http://host:1", "http://host:1"},
      {"host:1/v1", "host:1/v1"},
  };
  for (const auto& [base, origin] : cases) EXPECT_EQ(Origin(base), origin);
}

// --- TLS and proxies ----------------------------------------------------------------------------

using tidewell::testing::ScopedEnv;

// A self-signed certificate for 127.0.0.1 and localhost, made with OpenSSL for this test run.
struct SelfSigned {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::string pem;

  SelfSigned() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::pair<int, const char*> exts[] = {
        {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
    };
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

constexpr const char* kCompletion =
    R"({"choices":[{"message":{"role":"assistant","content":"REPLY"},"finish_reason":"stop"}]})";

void answerChat(httplib::Server& server, const std::string& content,
                std::vector<std::string>* targets) {
  server.Post(".*", [content, targets](const httplib::Request& req, httplib::Response& res) {
    if (targets != nullptr)
      targets->push_back(req.target + " host=" + req.get_header_value("Host"));
    res.set_content(text::ReplaceAll(kCompletion, "REPLY", content), "application/json");
  });
}

TEST(TransportTest, TrustsASelfSignedServerOnlyThroughSSLCertFile) {
  SelfSigned tls;
  TempDir dir;
  std::filesystem::path certFile = dir.Write("server.pem", tls.pem);
  httplib::SSLServer server(tls.cert, tls.key);
  ASSERT_TRUE(server.is_valid());
  answerChat(server, "over TLS", nullptr);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string base = "https://127.0.0.1:" + std::to_string(port) + "/v1";
  {
    ScopedEnv noFile("SSL_CERT_FILE", std::nullopt);
    OpenAIClient client = clientFor(base);
    Result<ChatResponse> refused = client.Chat(Context::Background(), hello());
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().Message(), StartsWith("POST " + base + "/chat/completions: "));
    EXPECT_THAT(refused.error().Message(), HasSubstr("certificate"));
  }
  {
    ScopedEnv trusted("SSL_CERT_FILE", certFile.string());
    OpenAIClient client = clientFor(base);
    Result<ChatResponse> accepted = client.Chat(Context::Background(), hello());
    ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
    EXPECT_EQ(accepted->message.content, "over TLS");
  }
  server.stop();
  serving.join();
}

TEST(TransportTest, UsesTheProxyFromTheEnvironment) {
  httplib::Server proxy;
  std::vector<std::string> targets;
  answerChat(proxy, "via proxy", &targets);
  int port = proxy.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { proxy.listen_after_bind(); });
  {
    ScopedEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(port));
    ScopedEnv no("no_proxy", std::nullopt);
    ScopedEnv noUpper("NO_PROXY", std::nullopt);
    // The host does not exist: only a proxy can answer for it.
    OpenAIClient client = clientFor("http://model.invalid/v1");
    Result<ChatResponse> r = client.Chat(Context::Background(), hello());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->message.content, "via proxy");
  }
  EXPECT_EQ(targets, std::vector<std::string>{
                         "http://model.invalid/v1/chat/completions host=model.invalid"});
  proxy.stop();
  serving.join();
}

}  // namespace
}  // namespace tidewell::llm
