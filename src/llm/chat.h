#pragma once

// The chat exchange: one completion request, its reply, and Client, the one seam through which
// every component asks the model. Apart from the messages it declares nothing of the model
// client, so the components that hold the conversation need not see the HTTP client.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "llm/message.h"

namespace tidewell::llm {

// Token counts of one reply as the server reports them; all 0 when it reports none.
struct Usage {
  int promptTokens = 0;
  int completionTokens = 0;
  int totalTokens = 0;

  bool operator==(const Usage&) const = default;
};

// One completion request.
struct ChatRequest {
  std::vector<Message> messages{};      // the system message first
  std::vector<Tool> tools{};            // empty in text-protocol mode
  int maxTokens = 0;                    // 0 means not sent
  std::optional<double> temperature{};  // absent means not sent
  // The same conversation already in its wire form, for a caller that keeps it encoded (the
  // agent does, so that a step neither copies nor encodes its whole history again). When
  // encodedPrefixCount is above 0 or encodedMessages is not empty they stand for messages, each
  // message as compact JSON as AppendMessageJSON writes it, system message first: the first
  // encodedPrefixCount messages joined by commas in encodedPrefix (the caller's text, which must
  // stay unchanged until Chat returns), then one text per message in encodedMessages; messages
  // is then empty. When encodedTools is set it stands for tools: the list as EncodeTools writes
  // it; tools is then empty. The shared texts are the caller's cache and never change.
  std::string_view encodedPrefix{};
  size_t encodedPrefixCount = 0;
  std::vector<std::shared_ptr<const std::string>> encodedMessages{};
  std::shared_ptr<const std::string> encodedTools{};
};

// One completion reply.
struct ChatResponse {
  Message message{};           // the assistant message; the only part kept in the history
  std::string reasoning{};     // reasoning text when the server gives one; never stored or shown
  std::string finishReason{};  // as the server gives it, e.g. "length"
  Usage usage{};
};

// The one seam through which every component asks the model.
class Client {
 public:
  virtual ~Client() = default;
  // One completion. Blocks until the reply arrives, the exchange fails or ctx ends (then the
  // context's error, Cancelled or DeadlineExceeded); the server's error replies stay reachable
  // through wrapping, as the client documents.
  virtual Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& request) = 0;
};

}  // namespace tidewell::llm
