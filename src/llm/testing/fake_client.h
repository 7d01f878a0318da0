#pragma once

// A chat client that replays scripted replies and records every request, for tests of the
// components that ask the model.

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "llm/chat.h"
#include "llm/client.h"
#include "llm/message.h"

namespace tidewell::llm::testing {

class FakeClient : public Client {
 public:
  // A reply whose message has this content and no tool call.
  static ChatResponse Answer(std::string content) {
    ChatResponse r;
    r.message.role = "assistant";
    r.message.content = std::move(content);
    r.finishReason = "stop";
    return r;
  }
  // A reply with one native tool call (id left empty: the caller fills it).
  static ChatResponse Call(std::string name, std::string arguments) {
    ChatResponse r;
    r.message.role = "assistant";
    r.message.toolCalls.push_back(
        {.function = {.name = std::move(name), .arguments = std::move(arguments)}});
    r.finishReason = "tool_calls";
    return r;
  }
  // An error reply of the server with this status and body.
  static Error HTTP(int status, std::string body) {
    return Error::Make(ErrorKind::Http, "server said " + std::to_string(status))
        .With(HTTPError{"http://127.0.0.1/v1/chat/completions", status, std::move(body)});
  }

  void Push(Result<ChatResponse> reply) { replies_.push_back(std::move(reply)); }

  // The next scripted reply; an exhausted script answers with an error.
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& request) override {
    requests.push_back(Decoded(request));
    TIDEWELL_TRY(ctx.Err());
    if (replies_.empty()) return Error::Msg("fake client: no reply scripted");
    Result<ChatResponse> r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  // The request as the server would read it: encoded messages and tool declarations decoded
  // into messages and tools, so that tests see what goes on the wire.
  static ChatRequest Decoded(const ChatRequest& request) {
    ChatRequest out = request;
    if (request.encodedPrefixCount > 0) {
      json joined = json::parse("[" + std::string(request.encodedPrefix) + "]");
      if (joined.size() != request.encodedPrefixCount) {
        throw std::logic_error("encodedPrefix does not hold encodedPrefixCount messages");
      }
      for (const json& m : joined) out.messages.push_back(DecodeMessage(m.dump()).value());
    }
    for (const std::shared_ptr<const std::string>& text : request.encodedMessages) {
      out.messages.push_back(DecodeMessage(*text).value());
    }
    out.encodedPrefix = {};
    out.encodedPrefixCount = 0;
    out.encodedMessages.clear();
    if (request.encodedTools != nullptr) {
      for (const json& t : json::parse(*request.encodedTools)) {
        const json& f = t.at("function");
        out.tools.push_back({.type = t.at("type").get<std::string>(),
                             .function = {.name = f.at("name").get<std::string>(),
                                          .description = f.value("description", ""),
                                          .parameters = f.value("parameters", json())}});
      }
      out.encodedTools.reset();
    }
    return out;
  }

  std::vector<ChatRequest> requests;  // every request, in order, as Decoded gives it

 private:
  std::deque<Result<ChatResponse>> replies_;
};

}  // namespace tidewell::llm::testing
