#include "llm/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <climits>
#include <cmath>

#include "base/guarded.h"
#include "base/text.h"

namespace tidewell::llm {
namespace {

constexpr size_t kSnippetBytes = 300;
constexpr int kMaxRedirects = 10;  // as browsers and Go's client allow

// The body with surrounding white space removed, cut after 300 bytes (at a character boundary)
// and marked with "..." when longer, so error replies stay short in messages and logs.
std::string snippet(std::string_view body) {
  std::string_view s = text::TrimSpace(body);
  if (s.size() <= kSnippetBytes) return std::string(s);
  return std::string(s.substr(0, text::PrefixAtRuneBoundary(s, kSnippetBytes))) + "...";
}

// A decoder complaint can quote a whole broken token (megabytes of a cut-off reply); keep only
// its beginning.
std::string decoderError(const Error& err) {
  std::string message = err.Message();
  std::string_view rest = message;
  if (text::HasPrefix(rest, "invalid JSON: ")) rest.remove_prefix(14);  // the caller says that
  return snippet(rest);
}

bool isFinite(const json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const json& item : value) {
      if (!isFinite(item)) return false;
    }
  }
  return true;
}

// JSON cannot carry NaN or infinities; sending null in their place would change the request.
Result<void> checkEncodable(const ChatRequest& request) {
  if (request.temperature && !std::isfinite(*request.temperature)) {
    return Error::Msg(fmt::format("unsupported value: {}", *request.temperature));
  }
  for (const Tool& tool : request.tools) {
    if (!isFinite(tool.function.parameters)) {
      return Error::Msg(fmt::format("unsupported number in the parameters of tool {}",
                                    text::Quote(tool.function.name)));
    }
  }
  return {};
}

// Room for the request text, so that it is written without growing: the texts it carries plus
// a margin for keys and escapes.
size_t requestSizeHint(const ChatRequest& request) {
  size_t n = 256;
  for (const Message& m : request.messages) {
    n += m.content.size() + m.content.size() / 32 + 64;
    for (const ToolCall& c : m.toolCalls) n += c.function.arguments.size() + 96;
  }
  return n + request.tools.size() * 1024;
}

// --- decoding of the completion reply ---------------------------------------------------------
// Lenient, as replies of many servers need: unknown keys are ignored and null is as absent; a
// value of the wrong type is an error naming the key.

Error typeError(std::string_view key, std::string_view want, const json& got) {
  return Error::Msg(fmt::format("\"{}\" must be {}, got {}", key, want, got.type_name()));
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

json* member(json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Moves the string under key out of object; absent or null gives "".
Result<std::string> takeString(json& object, const char* key) {
  json* v = member(object, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return typeError(key, "a string", *v);
  return std::move(v->get_ref<std::string&>());
}

int intOf(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_number()) return 0;
  double d = v->get<double>();
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  return d <= 0 ? 0 : static_cast<int>(d);
}

// The reasoning block some models put at the start of their answer.
const RE2& thinkBlock() {
  static const RE2 re("(?s)^\\s*<think>(.*?)</think>\\s*");
  return re;
}

// Removes a leading think block from content; its text becomes the reasoning when the server
// gave none of its own.
void splitReasoning(std::string& content, std::string& reasoning) {
  re2::StringPiece groups[2];
  if (!thinkBlock().Match(content, 0, content.size(), RE2::ANCHOR_START, groups, 2)) return;
  if (reasoning.empty()) reasoning = std::string(text::TrimSpace(groups[1]));
  content.erase(0, groups[0].size());
}

Result<void> decodeMessage(json& message, ChatResponse& out) {
  if (!message.is_object()) return typeError("message", "an object", message);
  TIDEWELL_ASSIGN_OR_RETURN(out.message.role, takeString(message, "role"));
  if (out.message.role.empty()) out.message.role = "assistant";
  TIDEWELL_ASSIGN_OR_RETURN(out.reasoning, takeString(message, "reasoning_content"));
  TIDEWELL_ASSIGN_OR_RETURN(out.message.content, takeString(message, "content"));
  splitReasoning(out.message.content, out.reasoning);
  if (const json* calls = member(message, "tool_calls")) {
    Result<std::vector<ToolCall>> decoded = ToolCallsFromJSON(*calls);
    if (!decoded.ok()) return decoded.error().Wrap("\"tool_calls\"");
    out.message.toolCalls = std::move(decoded).value();
  }
  return {};
}

Result<void> decodeChoice(json& choice, ChatResponse& out) {
  if (!choice.is_object()) return typeError("choices", "a list of objects", choice);
  TIDEWELL_ASSIGN_OR_RETURN(out.finishReason, takeString(choice, "finish_reason"));
  json* message = member(choice, "message");
  if (message == nullptr) {
    out.message.role = "assistant";
    return {};
  }
  return decodeMessage(*message, out);
}

void decodeUsage(const json& reply, Usage& usage) {
  const json* u = member(reply, "usage");
  if (u == nullptr) return;
  usage.promptTokens = intOf(*u, "prompt_tokens");
  usage.completionTokens = intOf(*u, "completion_tokens");
  usage.totalTokens = intOf(*u, "total_tokens");
}

// The "error" object of a reply ({"error": {"message": ...}}, or a bare text some servers send).
std::string errorMessage(const json& reply) {
  const json* e = member(reply, "error");
  if (e == nullptr) return "";
  if (e->is_string()) return e->get<std::string>();
  const json* m = member(*e, "message");
  return m != nullptr && m->is_string() ? m->get<std::string>() : "";
}

Error httpError(std::string_view method, const std::string& url, int status, std::string_view body,
                bool withBody) {
  std::string cut = snippet(body);
  std::string message = withBody ? fmt::format("{} {}: HTTP {}: {}", method, url, status, cut)
                                 : fmt::format("{} {}: HTTP {}", method, url, status);
  return Error::Make(ErrorKind::Http, std::move(message))
      .With(HTTPError{url, status, std::move(cut)});
}

bool hasAny(const std::string& s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string::npos) return true;
  }
  return false;
}

// Steps after a 200 reply: decode the body, refuse error objects and empty choice lists, and
// build the response from the first choice. None of these failures is worth a retry.
Result<ChatResponse> decodeCompletion(std::string body, const std::string& shown) {
  // Models now and then emit a broken multi-byte sequence; the reply stays usable with the
  // bytes replaced, as lenient decoders do, instead of failing as undecodable.
  if (!text::IsValidUTF8(body)) body = text::ToValidUTF8(body);
  Result<json> parsed = ParseJSON(body);
  if (!parsed.ok()) {
    return Error::Msg(fmt::format("invalid JSON from {}: {} (body: {})", shown,
                                  decoderError(parsed.error()), snippet(body)));
  }
  std::string bodySnippet = snippet(body);
  body = std::string();  // the parsed form is all that is needed from here on
  json& reply = *parsed;
  if (std::string message = errorMessage(reply); !message.empty()) {
    return Error::Msg(fmt::format("model server error: {}", message));
  }
  json* choices = member(reply, "choices");
  if (choices != nullptr && !choices->is_array()) {
    return Error::Msg(
        fmt::format("invalid JSON from {}: \"choices\" must be a list, got {} (body: {})", shown,
                    choices->type_name(), bodySnippet));
  }
  if (choices == nullptr || choices->empty()) {
    return Error::Msg(fmt::format("model server returned no choices (body: {})", bodySnippet));
  }
  ChatResponse out;
  if (Result<void> decoded = decodeChoice((*choices)[0], out); !decoded.ok()) {
    return Error::Msg(fmt::format("invalid JSON from {}: {} (body: {})", shown,
                                  decoded.error().Message(), bodySnippet));
  }
  decodeUsage(reply, out.usage);
  return out;
}

}  // namespace

std::string Origin(std::string_view baseURL) {
  size_t scheme = baseURL.find("://");
  if (scheme == std::string_view::npos) return std::string(baseURL);
  size_t slash = baseURL.find('/', scheme + 3);
  return std::string(slash == std::string_view::npos ? baseURL : baseURL.substr(0, slash));
}

// The messages of the last request and their compact encodings. The conversation is sent again
// on every step with only its end changed, so the messages it still shares with the last request
// are taken from here instead of being encoded again.
class OpenAIClient::encodedMessages {
 public:
  // Appends the messages as a JSON list.
  void Append(std::string& out, const std::vector<Message>& messages) {
    auto cache = entries_.lock();
    size_t same = 0;
    while (same < cache->size() && same < messages.size() &&
           (*cache)[same].message == messages[same]) {
      ++same;
    }
    cache->erase(cache->begin() + static_cast<std::ptrdiff_t>(same), cache->end());
    out += '[';
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) out += ',';
      if (i >= same) {
        entry e{messages[i], {}};
        AppendMessageJSON(e.text, e.message);
        cache->push_back(std::move(e));
      }
      out += (*cache)[i].text;
    }
    out += ']';
  }

 private:
  struct entry {
    Message message;
    std::string text;
  };
  Guarded<std::vector<entry>> entries_;
};

// The request text, keys in the order of {model, messages, tools, max_tokens, temperature,
// stream}, written piece by piece: the conversation is re-sent on every step, so building a JSON
// value of it first would copy it twice more.
Result<std::string> OpenAIClient::encodeRequest(const ChatRequest& request) {
  TIDEWELL_TRY(checkEncodable(request));
  std::string body;
  body.reserve(requestSizeHint(request));
  body += "{\"model\":";
  AppendJSONString(body, model_);
  body += ",\"messages\":";
  encoded_->Append(body, request.messages);
  if (!request.tools.empty()) {
    body += ",\"tools\":[";
    for (size_t i = 0; i < request.tools.size(); ++i) {
      if (i > 0) body += ',';
      AppendToolJSON(body, request.tools[i]);
    }
    body += ']';
  }
  if (request.maxTokens != 0) body += fmt::format(",\"max_tokens\":{}", request.maxTokens);
  if (request.temperature) {
    body += ",\"temperature\":";
    AppendJSON(body, ordered_json(*request.temperature));
  }
  body += ",\"stream\":false}";
  return body;
}

OpenAIClient::OpenAIClient(Options options)
    : apiKey_(std::move(options.apiKey)),
      model_(std::move(options.model)),
      http_(HttpOptions{.timeout = options.timeout, .userAgent = std::move(options.userAgent)}),
      encoded_(std::make_unique<encodedMessages>()) {
  std::string_view base = options.baseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  baseURL_ = std::string(base);
}

OpenAIClient::~OpenAIClient() = default;
OpenAIClient::OpenAIClient(OpenAIClient&&) noexcept = default;
OpenAIClient& OpenAIClient::operator=(OpenAIClient&&) noexcept = default;

std::unique_ptr<OpenAIClient> NewOpenAIClient(Options options) {
  return std::make_unique<OpenAIClient>(std::move(options));
}

std::vector<HttpHeader> OpenAIClient::headers(bool withBody) const {
  std::vector<HttpHeader> out;
  if (!apiKey_.empty()) out.push_back({"Authorization", "Bearer " + apiKey_});
  out.push_back({"Accept", "application/json"});
  if (withBody) out.push_back({"Content-Type", "application/json"});
  return out;
}

Result<ChatResponse> OpenAIClient::Chat(const Context& ctx, const ChatRequest& request) {
  Result<std::string> body = encodeRequest(request);
  if (!body.ok()) return body.error().Wrap("failed to encode chat request");
  Result<ChatResponse> last = Error::Msg("no attempt made");
  for (int attempt = 0; attempt <= maxRetries; ++attempt) {
    if (attempt > 0) TIDEWELL_TRY(ctx.Sleep(backoff * (1 << (attempt - 1))));
    bool retryable = false;
    last = exchange(ctx, *body, retryable);
    if (last.ok() || !retryable || ctx.Done()) return last;
  }
  return last;
}

Result<ChatResponse> OpenAIClient::exchange(const Context& ctx, std::string_view body,
                                            bool& retryable) const {
  std::string url = baseURL_ + "/chat/completions";
  std::string shown = RedactURL(url);
  retryable = false;
  if (Result<void> valid = CheckURL(url); !valid.ok()) {
    return valid.error().Wrap(fmt::format("failed to build request for {}", shown));
  }
  HttpRequest request{.method = "POST",
                      .url = url,
                      .headers = headers(true),
                      .body = body,
                      .maxResponseBytes = kMaxResponseBytes,
                      .maxRedirects = kMaxRedirects};
  Result<HttpResponse> sent = http_.Do(ctx, request);
  if (!sent.ok()) {
    const TransportDetail* d = sent.error().Find<TransportDetail>();
    bool duringBody = d != nullptr && d->afterHeaders;
    retryable = !ctx.Done() && (duringBody || (d != nullptr && d->transient));
    return sent.error().Wrap(duringBody ? fmt::format("failed to read response from {}", shown)
                                        : fmt::format("POST {}", shown));
  }
  HttpResponse& response = *sent;
  if (response.status != 200) {
    retryable = response.status == 429 || response.status >= 500;
    return httpError("POST", shown, response.status, response.body, true);
  }
  return decodeCompletion(std::move(response.body), shown);
}

Result<json> OpenAIClient::getJSON(const Context& ctx, const std::string& url) const {
  std::string shown = RedactURL(url);
  if (Result<void> valid = CheckURL(url); !valid.ok()) {
    return valid.error().Wrap(fmt::format("failed to build request for {}", shown));
  }
  HttpRequest request{.method = "GET",
                      .url = url,
                      .headers = headers(false),
                      .maxResponseBytes = kMaxResponseBytes,
                      .maxRedirects = kMaxRedirects};
  Result<HttpResponse> sent = http_.Do(ctx, request);
  if (!sent.ok()) {
    const TransportDetail* d = sent.error().Find<TransportDetail>();
    bool duringBody = d != nullptr && d->afterHeaders;
    return sent.error().Wrap(duringBody ? fmt::format("failed to read {}", shown)
                                        : fmt::format("GET {}", shown));
  }
  if (sent->status != 200) return httpError("GET", shown, sent->status, sent->body, false);
  Result<json> parsed = ParseJSON(sent->body);
  if (!parsed.ok()) {
    return Error::Msg(fmt::format("invalid JSON from {}: {}", shown, decoderError(parsed.error())));
  }
  return parsed;
}

namespace {

// The context size of the model-list entry for model, as the list names it.
void sizeFromModels(const json& list, const std::string& model, ModelInfo& info) {
  const json* data = member(list, "data");
  if (data == nullptr || !data->is_array()) return;
  const json* picked = nullptr;
  for (const json& entry : *data) {
    const json* id = member(entry, "id");
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == model) {
      picked = &entry;
      break;
    }
  }
  if (picked == nullptr && data->size() == 1) picked = &(*data)[0];
  if (picked == nullptr) return;
  struct Field {
    const json* object;
    const char* key;
    const char* source;
  };
  const json* meta = member(*picked, "meta");
  const Field fields[] = {
      {picked, "max_model_len", "server /models max_model_len"},
      {picked, "context_length", "server /models context_length"},
      {meta, "n_ctx_train", "server /models meta.n_ctx_train"},
  };
  for (const Field& f : fields) {
    int n = f.object != nullptr ? intOf(*f.object, f.key) : 0;
    if (n <= 0) continue;
    info.contextSize = n;
    info.source = f.source;
    return;
  }
}

}  // namespace

Result<ModelInfo> OpenAIClient::DiscoverModel(const Context& ctx) const {
  ModelInfo info{model_, 0, ""};
  Result<json> models = getJSON(ctx, baseURL_ + "/models");
  if (models.ok()) sizeFromModels(*models, model_, info);
  Result<json> props = getJSON(ctx, Origin(baseURL_) + "/props");
  if (props.ok()) {
    const json* settings = member(*props, "default_generation_settings");
    int n = settings != nullptr ? intOf(*settings, "n_ctx") : 0;
    if (n > 0) {
      info.contextSize = n;
      info.source = "server /props n_ctx";
    }
  }
  if (!models.ok() && info.contextSize == 0) return models.error();
  return info;
}

bool IsContextOverflow(const Error& err) {
  const HTTPError* h = err.Find<HTTPError>();
  if (h == nullptr || h->status < 400 || h->status > 500) return false;
  std::string body = text::ToLower(h->body);
  bool saysContext = body.find("context") != std::string::npos &&
                     hasAny(body, {"exceed", "length", "too long", "overflow"});
  return saysContext || hasAny(body, {"too many tokens", "maximum context"});
}

bool IsToolsUnsupported(const Error& err) {
  const HTTPError* h = err.Find<HTTPError>();
  if (h == nullptr) return false;
  if (h->status == 501) return true;
  if (h->status < 400 || h->status > 501) return false;
  return hasAny(text::ToLower(h->body), {"tool", "function"});
}

}  // namespace tidewell::llm
