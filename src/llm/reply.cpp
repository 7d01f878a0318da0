#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

#include "base/json.h"
#include "base/text.h"
#include "llm/client.h"
#include "llm/reply_internal.h"

namespace tidewell::llm {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// --- reading a body given in blocks -----------------------------------------------------------

// An input iterator over the bytes of a list of blocks that gives each block back as soon as it
// has been read past, so that a large body is not held next to what is decoded from it.
class ConsumingIterator {
 public:
  // The member names the standard library's iterator traits look for.
  using iterator_category = std::input_iterator_tag;  // NOLINT(readability-identifier-naming)
  using value_type = char;                            // NOLINT(readability-identifier-naming)
  using difference_type = std::ptrdiff_t;             // NOLINT(readability-identifier-naming)
  using pointer = const char*;                        // NOLINT(readability-identifier-naming)
  using reference = const char&;                      // NOLINT(readability-identifier-naming)

  ConsumingIterator() = default;  // the end
  explicit ConsumingIterator(std::vector<std::string>* blocks) : blocks_(blocks) { enter(0); }

  reference operator*() const { return *cur_; }
  ConsumingIterator& operator++() {
    if (++cur_ == end_) {
      std::string().swap((*blocks_)[block_]);
      enter(block_ + 1);
    }
    return *this;
  }
  ConsumingIterator operator++(int) {
    ConsumingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const ConsumingIterator& other) const { return cur_ == other.cur_; }
  bool operator!=(const ConsumingIterator& other) const { return cur_ != other.cur_; }

 private:
  // Moves to the first byte of the first non-empty block from i on (null at the end).
  void enter(size_t i) {
    for (block_ = i; block_ < blocks_->size(); ++block_) {
      const std::string& b = (*blocks_)[block_];
      if (b.empty()) continue;
      cur_ = b.data();
      end_ = b.data() + b.size();
      return;
    }
    cur_ = end_ = nullptr;
  }

  std::vector<std::string>* blocks_ = nullptr;
  size_t block_ = 0;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
};

// The length of the end of s that begins a UTF-8 sequence it does not complete (0 to 3).
size_t incompleteTail(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// Whether the blocks hold valid UTF-8, sequences that cross from one block into the next
// included.
bool validUTF8(const std::vector<std::string>& blocks) {
  std::string carry;  // a sequence begun at the end of the last block
  for (const std::string& block : blocks) {
    std::string_view b = block;
    if (!carry.empty()) {
      size_t n = 0;
      while (n < b.size() && n < 3 && (static_cast<unsigned char>(b[n]) & 0xC0) == 0x80) ++n;
      carry.append(b.substr(0, n));
      b.remove_prefix(n);
      if (b.empty() && incompleteTail(carry) == carry.size()) continue;  // still not complete
      if (!text::IsValidUTF8(carry)) return false;
      carry.clear();
    }
    size_t tail = incompleteTail(b);
    if (!text::IsValidUTF8(b.substr(0, b.size() - tail))) return false;
    carry.assign(b.substr(b.size() - tail));
  }
  return carry.empty();
}

// --- the SAX reader of a completion reply -----------------------------------------------------
// Lenient, as replies of many servers need: unknown keys are ignored and null is as absent; a
// value of the wrong type is an error naming the key. Only the first choice is kept; its content
// is moved out of the parser, never copied.

// Builds a JSON value from parser events (the tool calls, which are small and decoded as a
// value).
class ValueBuilder {
 public:
  bool Done() const { return started_ && stack_.empty(); }
  json& Value() { return root_; }

  void Key(std::string& k) { key_ = std::move(k); }
  void Scalar(json v) { place(std::move(v)); }
  void Open(json container) { stack_.push_back(&place(std::move(container))); }
  void Close() { stack_.pop_back(); }

 private:
  json& place(json v) {
    started_ = true;
    if (stack_.empty()) return root_ = std::move(v);
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return parent.back();
    }
    return parent[key_] = std::move(v);
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
  bool started_ = false;
};

class ReplyReader {
 public:
  // What the reply said.
  ChatResponse out;
  std::string errorText;         // "error" as an object with "message"
  std::string errorCode;         // its "code", a number as its decimal text
  std::string failedGeneration;  // its "failed_generation"
  std::string reasoningAlt;      // "reasoning" beside "content", as newer servers name it
  std::string bareError;         // "error" as a bare text
  std::string choicesError;      // "choices" is not a list
  std::string choiceError;       // the first choice has a value of the wrong type
  bool hasChoice = false;        // the first choice is there
  std::optional<json> toolCalls;
  std::optional<json> functionCall;  // the legacy "function_call" of the message
  std::string parseError;            // the parser's complaint

  // --- the parser's events (nlohmann's SAX interface) ---
  bool null() { return scalar("null", nullptr); }
  bool boolean(bool v) { return scalar("boolean", v); }
  bool number_integer(json::number_integer_t v) { return number(static_cast<double>(v), v); }
  bool number_unsigned(json::number_unsigned_t v) { return number(static_cast<double>(v), v); }
  bool number_float(json::number_float_t v, const std::string&) { return number(v, v); }
  bool binary(json::binary_t&) { return scalar("binary", nullptr); }
  bool string(std::string& v) {
    if (capturing() || startsCapture()) {
      if (!capturing()) capturingFunction_ = where() == Where::FunctionCall;
      capture_.Scalar(std::move(v));
      return endCapture();
    }
    checkValue("string");
    if (std::string* field = textField()) {
      *field = std::move(v);
    } else if (Where w = where(); w == Where::Error) {
      bareError = std::move(v);
    } else if (w == Where::ErrorMessage) {
      errorText = std::move(v);
    } else if (w == Where::ErrorCode) {
      errorCode = std::move(v);
    } else if (w == Where::FailedGeneration) {
      failedGeneration = std::move(v);
    } else if (w == Where::Reasoning) {
      reasoningAlt = std::move(v);
    }
    return afterValue();
  }
  bool start_object(std::size_t) {
    if (capturing()) {
      capture_.Open(json::object());
    } else {
      opened("object");
    }
    frames_.push_back({false, {}, 0});
    where_.reset();
    return true;
  }
  bool key(std::string& k) {
    if (capturing()) capture_.Key(k);
    frames_.back().key = std::move(k);
    where_.reset();
    return true;
  }
  bool end_object() { return closed(); }
  bool start_array(std::size_t) {
    if (capturing()) {
      capture_.Open(json::array());
    } else {
      opened("array");
    }
    frames_.push_back({true, {}, 0});
    where_.reset();
    return true;
  }
  bool end_array() { return closed(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the tail.
    size_t pos = what.find("] ");
    parseError = pos == std::string::npos ? what : what.substr(pos + 2);
    return false;
  }

 private:
  struct Frame {
    bool array;
    std::string key;  // of the value being read, in an object
    size_t index;     // of the value being read, in a list
  };

  // The places of the reply that a value being read may fill or be checked at.
  enum class Where {
    Other,
    Choices,       // "choices"
    FirstChoice,   // "choices"[0]
    Message,       // "choices"[0]."message"
    FinishReason,  // "choices"[0]."finish_reason"
    Role,          // "choices"[0]."message"."role", and so on
    Content,
    ReasoningContent,  // ..."reasoning_content"
    Reasoning,         // ..."reasoning"
    ToolCalls,         // ..."tool_calls"
    FunctionCall,      // ..."function_call"
    Error,             // "error"
    ErrorMessage,      // "error"."message"
    ErrorCode,         // "error"."code"
    FailedGeneration,  // "error"."failed_generation"
    PromptTokens,      // "usage"."prompt_tokens"
    CompletionTokens,  // "usage"."completion_tokens"
    TotalTokens,       // "usage"."total_tokens"
  };

  // Where the value being read sits, found once for each place the reader moves to.
  Where where() const {
    if (!where_) where_ = classify();
    return *where_;
  }
  bool keyIs(size_t i, std::string_view key) const {
    return !frames_[i].array && frames_[i].key == key;
  }
  Where classify() const {
    size_t depth = frames_.size();
    if (depth == 0 || depth > 4) return Where::Other;
    if (depth == 1) {
      if (keyIs(0, "choices")) return Where::Choices;
      return keyIs(0, "error") ? Where::Error : Where::Other;
    }
    if (depth == 2 && keyIs(0, "error")) {
      if (keyIs(1, "message")) return Where::ErrorMessage;
      if (keyIs(1, "code")) return Where::ErrorCode;
      return keyIs(1, "failed_generation") ? Where::FailedGeneration : Where::Other;
    }
    if (depth == 2 && keyIs(0, "usage")) {
      if (keyIs(1, "prompt_tokens")) return Where::PromptTokens;
      if (keyIs(1, "completion_tokens")) return Where::CompletionTokens;
      return keyIs(1, "total_tokens") ? Where::TotalTokens : Where::Other;
    }
    if (!keyIs(0, "choices") || !frames_[1].array || frames_[1].index != 0) return Where::Other;
    if (depth == 2) return Where::FirstChoice;
    if (depth == 3) {
      if (keyIs(2, "message")) return Where::Message;
      return keyIs(2, "finish_reason") ? Where::FinishReason : Where::Other;
    }
    if (!keyIs(2, "message")) return Where::Other;
    static constexpr std::pair<std::string_view, Where> kMessageKeys[] = {
        {"role", Where::Role},
        {"content", Where::Content},
        {"reasoning_content", Where::ReasoningContent},
        {"reasoning", Where::Reasoning},
        {"tool_calls", Where::ToolCalls},
        {"function_call", Where::FunctionCall},
    };
    for (const auto& [key, w] : kMessageKeys) {
      if (keyIs(3, key)) return w;
    }
    return Where::Other;
  }

  void typeError(std::string_view key, std::string_view want, std::string_view got) {
    if (choiceError.empty()) choiceError = fmt::format("\"{}\" must be {}, got {}", key, want, got);
  }

  // The text field of the response that the value being read fills, if any.
  std::string* textField() {
    switch (where()) {
      case Where::FinishReason:
        return &out.finishReason;
      case Where::Role:
        return &out.message.role;
      case Where::Content:
        return &out.message.content;
      case Where::ReasoningContent:
        return &out.reasoning;
      default:
        return nullptr;
    }
  }

  // Checks the type of the value being read where the response has a place for it.
  void checkValue(std::string_view type) {
    bool isNull = type == "null";
    Where w = where();
    if (w == Where::Choices) {
      // A repeated "choices" key: the last one counts, as in a parsed value.
      Usage usage = out.usage;
      out = ChatResponse{};
      out.usage = usage;
      hasChoice = false;
      choiceError.clear();
      choicesError.clear();
      toolCalls.reset();
      functionCall.reset();
      reasoningAlt.clear();
      if (type != "array" && !isNull) {
        choicesError = fmt::format("\"choices\" must be a list, got {}", type);
      }
    }
    if (w == Where::FirstChoice) {
      hasChoice = true;
      if (type != "object") typeError("choices", "a list of objects", type);
    }
    if (w == Where::Message && type != "object" && !isNull) typeError("message", "an object", type);
    if (type != "string" && !isNull && textField() != nullptr) {
      typeError(frames_.back().key, "a string", type);
    }
  }

  bool scalar(std::string_view type, json value) {
    if (capturing()) {
      capture_.Scalar(std::move(value));
      return endCapture();
    }
    if (startsCapture() && type != "null") {
      capturingFunction_ = where() == Where::FunctionCall;
      capture_.Scalar(std::move(value));
      return endCapture();
    }
    checkValue(type);
    return afterValue();
  }

  bool number(double d, json value) {
    if (!capturing() && !startsCapture()) {
      int n = d >= static_cast<double>(INT_MAX) ? INT_MAX : d <= 0 ? 0 : static_cast<int>(d);
      Where w = where();
      if (w == Where::PromptTokens) out.usage.promptTokens = n;
      if (w == Where::CompletionTokens) out.usage.completionTokens = n;
      if (w == Where::TotalTokens) out.usage.totalTokens = n;
      if (w == Where::ErrorCode) errorCode = EncodeJSON(value);
    }
    return scalar("number", std::move(value));
  }

  void opened(std::string_view type) {
    if (startsCapture()) {
      capturing_ = true;
      capturingFunction_ = where() == Where::FunctionCall;
      capture_.Open(type == "object" ? json::object() : json::array());
      return;
    }
    checkValue(type);
  }

  bool closed() {
    frames_.pop_back();
    where_.reset();
    if (capturing()) {
      capture_.Close();
      return endCapture();
    }
    return afterValue();
  }

  // The tool calls of the first choice are gathered as a value and decoded as stored messages
  // are.
  bool startsCapture() const {
    Where w = where();
    return w == Where::ToolCalls || w == Where::FunctionCall;
  }
  bool capturing() const { return capturing_; }
  bool endCapture() {
    if (!capture_.Done()) return true;
    (capturingFunction_ ? functionCall : toolCalls) = std::move(capture_.Value());
    capture_ = ValueBuilder();
    capturing_ = false;
    return afterValue();
  }

  bool afterValue() {
    if (!frames_.empty() && frames_.back().array) {
      ++frames_.back().index;
      where_.reset();
    }
    return true;
  }

  std::vector<Frame> frames_;
  mutable std::optional<Where> where_;  // where(), until the reader moves
  ValueBuilder capture_;
  bool capturing_ = false;          // the tool calls are being gathered
  bool capturingFunction_ = false;  // ...in the legacy "function_call" form
};

// The reasoning block some models put at the start of their answer.
const RE2& thinkBlock() {
  static const RE2 re("(?s)^\\s*<think>(.*?)</think>\\s*");
  return re;
}

// Removes a leading think block from content; its text becomes the reasoning when the server
// gave none of its own.
bool splitReasoning(std::string& content, std::string& reasoning) {
  re2::StringPiece groups[2];
  if (!thinkBlock().Match(content, 0, content.size(), RE2::ANCHOR_START, groups, 2)) return false;
  if (reasoning.empty()) reasoning = std::string(text::TrimSpace(groups[1]));
  content.erase(0, groups[0].size());
  return true;
}

// A content that begins with reasoning and a bare closing tag: the chat template put the opening
// tag into the prompt, so only the end of the block reaches the reply.
const RE2& bareThinkEnd() {
  static const RE2 re("(?s)^(.*?)</think>\\s*");
  return re;
}

void splitBareReasoning(std::string& content, std::string& reasoning) {
  re2::StringPiece groups[2];
  if (!bareThinkEnd().Match(content, 0, content.size(), RE2::ANCHOR_START, groups, 2)) return;
  if (groups[1].find("<think>") != re2::StringPiece::npos) return;
  if (reasoning.empty()) reasoning = std::string(text::TrimSpace(groups[1]));
  content.erase(0, groups[0].size());
}

// A call written without the "function" wrapper ("name" and "arguments" beside "id", as older
// llama.cpp builds send it) gets the wrapper, so it decodes as every other call does.
void wrapBareCalls(json& calls) {
  if (!calls.is_array()) return;
  for (json& call : calls) {
    if (!call.is_object() || call.contains("function") || !call.contains("name")) continue;
    json function = json::object();
    function["name"] = std::move(call["name"]);
    call.erase("name");
    if (call.contains("arguments")) {
      function["arguments"] = std::move(call["arguments"]);
      call.erase("arguments");
    }
    call["function"] = std::move(function);
  }
}

// Ids the loop cannot answer by: missing, empty, "0" (as some servers number every call), or
// given to an earlier call of the same reply. They are cleared, so that the loop makes up one
// unique in the turn.
void clearUnusableIDs(std::vector<ToolCall>& calls) {
  std::vector<std::string_view> seen;
  for (ToolCall& c : calls) {
    bool repeated = std::find(seen.begin(), seen.end(), c.id) != seen.end();
    if (c.id == "0" || repeated) c.id.clear();
    if (!c.id.empty()) seen.push_back(c.id);
  }
}

// An error the server put inside a 200 reply, carried as its HTTP errors are, so the loop can
// tell an overflow from any other complaint.
Error errorInReply(const std::string& shown, std::string message, std::string code,
                   std::string failedGeneration, const std::string& bodySnippet) {
  HTTPError detail{shown, 200, bodySnippet};
  detail.message = message;
  detail.code = std::move(code);
  detail.failedGeneration = std::move(failedGeneration);
  detail.inReply = true;
  return Error::Make(ErrorKind::Http, fmt::format("model server error: {}", message))
      .With(std::move(detail));
}

// Whether the body is an event stream rather than one JSON value.
bool isEventStream(const std::vector<std::string>& blocks) {
  for (const std::string& b : blocks) {
    std::string_view t = text::TrimSpace(b);
    if (t.empty()) continue;
    return text::HasPrefix(t, "data:") || text::HasPrefix(t, "event:");
  }
  return false;
}

Error invalid(const std::string& shown, std::string_view why, const std::string& bodySnippet) {
  return Error::Msg(fmt::format("invalid JSON from {}: {} (body: {})", shown, why, bodySnippet));
}

}  // namespace

std::string snippet(std::string_view body) {
  std::string_view s = text::TrimSpace(body);
  if (s.size() <= snippetBytes) return std::string(s);
  return std::string(s.substr(0, text::PrefixAtRuneBoundary(s, snippetBytes))) + "...";
}

std::string snippet(const std::vector<std::string>& blocks) {
  if (blocks.size() == 1) return snippet(blocks[0]);
  // The offsets of the first and last bytes that are not white space, over all blocks.
  size_t total = 0;
  size_t first = std::string::npos;
  size_t last = 0;
  for (const std::string& b : blocks) {
    for (size_t i = 0; i < b.size(); ++i) {
      if (isSpace(b[i])) continue;
      if (first == std::string::npos) first = total + i;
      break;
    }
    for (size_t i = b.size(); i > 0; --i) {
      if (isSpace(b[i - 1])) continue;
      last = total + i;
      break;
    }
    total += b.size();
  }
  if (first == std::string::npos) return "";
  // The trimmed text up to one byte past the limit, which decides where a character ends.
  std::string head;
  size_t want = std::min(last - first, snippetBytes + 1);
  size_t offset = 0;
  for (const std::string& b : blocks) {
    if (head.size() == want) break;
    size_t from = first > offset ? first - offset : 0;
    if (from < b.size()) head.append(std::string_view(b).substr(from, want - head.size()));
    offset += b.size();
  }
  if (last - first <= snippetBytes) return head;
  return head.substr(0, text::PrefixAtRuneBoundary(head, snippetBytes)) + "...";
}

Result<ChatResponse> decodeCompletion(std::vector<std::string> blocks, const std::string& shown) {
  // Models now and then emit a broken multi-byte sequence; the reply stays usable with the
  // bytes replaced, as lenient decoders do, instead of failing as undecodable.
  if (!validUTF8(blocks)) {
    std::string whole;
    for (std::string& b : blocks) {
      whole += b;
      std::string().swap(b);
    }
    blocks = {text::ToValidUTF8(whole)};
  }
  std::string bodySnippet = snippet(blocks);
  if (isEventStream(blocks)) {
    std::string whole;
    for (std::string& b : blocks) whole += b;
    HTTPError found;
    ReadErrorObject(whole, found);
    if (!found.message.empty()) {
      return errorInReply(shown, std::move(found.message), std::move(found.code),
                          std::move(found.failedGeneration), bodySnippet);
    }
  }
  ReplyReader reader;
  try {
    if (blocks.size() == 1) {
      // A body in one block (most replies) is read in place: no block is given back early, and
      // the parser reads through a plain pointer.
      const std::string& b = blocks[0];
      json::sax_parse(b.data(), b.data() + b.size(), &reader);
    } else {
      json::sax_parse(ConsumingIterator(&blocks), ConsumingIterator(), &reader);
    }
  } catch (const std::exception& e) {
    reader.parseError = e.what();  // out of memory
  }
  if (!reader.parseError.empty()) return invalid(shown, snippet(reader.parseError), bodySnippet);
  if (!reader.errorText.empty()) {
    return errorInReply(shown, std::move(reader.errorText), std::move(reader.errorCode),
                        std::move(reader.failedGeneration), bodySnippet);
  }
  // A bare text under "error" is taken as the server's complaint only when there is no answer
  // to use: some servers send it in place of choices, others next to a good answer.
  bool usable = reader.choicesError.empty() && reader.hasChoice && reader.choiceError.empty();
  if (!usable && !reader.bareError.empty()) {
    return errorInReply(shown, std::move(reader.bareError), "", "", bodySnippet);
  }
  if (!reader.choicesError.empty()) return invalid(shown, reader.choicesError, bodySnippet);
  if (!reader.hasChoice) {
    return Error::Msg(fmt::format("model server returned no choices (body: {})", bodySnippet));
  }
  if (!reader.choiceError.empty()) return invalid(shown, reader.choiceError, bodySnippet);
  ChatResponse out = std::move(reader.out);
  if (out.message.role.empty()) out.message.role = "assistant";
  if (!reader.toolCalls && reader.functionCall && reader.functionCall->is_object()) {
    // The legacy single call of the functions interface (finish_reason "function_call").
    reader.toolCalls = json::array({json{{"function", std::move(*reader.functionCall)}}});
  }
  if (reader.toolCalls) {
    wrapBareCalls(*reader.toolCalls);
    Result<std::vector<ToolCall>> decoded = ToolCallsFromJSON(*reader.toolCalls);
    if (!decoded.ok()) {
      return invalid(shown, decoded.error().Wrap("\"tool_calls\"").Message(), bodySnippet);
    }
    out.message.toolCalls = std::move(decoded).value();
    clearUnusableIDs(out.message.toolCalls);
  }
  if (out.reasoning.empty()) out.reasoning = std::move(reader.reasoningAlt);
  // Both forms of a reasoning block end in its closing tag; most replies have none.
  if (out.message.content.find("</think>") != std::string::npos &&
      !splitReasoning(out.message.content, out.reasoning)) {
    splitBareReasoning(out.message.content, out.reasoning);
  }
  return out;
}

}  // namespace tidewell::llm
