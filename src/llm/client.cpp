#include "llm/client.h"

#include <fmt/format.h>
#include <malloc.h>

#include <climits>
#include <cmath>
#include <mutex>

#include "base/guarded.h"
#include "base/text.h"
#include "http/url.h"
#include "llm/reply_internal.h"

namespace tidewell::llm {
namespace {

constexpr int kMaxRedirects = 10;  // as browsers and Go's client allow

// Carried by the error of a 200 reply whose body is not JSON: the server answered.
struct NotJSONDetail {};
// A request body above this size is written while it is sent instead of in one text first.
constexpr size_t piecesAbove = 1 << 20;
// Messages whose encoding is larger are not kept for the next request: keeping a copy of each
// and of its encoding would triple the memory of a conversation with large tool outputs.
constexpr size_t keptMessageBytes = 64 * 1024;

// A decoder complaint can quote a whole broken token (megabytes of a cut-off reply); keep only
// its beginning.
std::string decoderError(const Error& err) {
  std::string message = err.Message();
  std::string_view rest = message;
  if (text::HasPrefix(rest, "invalid JSON: ")) rest.remove_prefix(14);  // the caller says that
  return snippet(rest);
}

// JSON cannot carry NaN or infinities; sending null in their place would change the request.
Result<void> checkEncodable(const ChatRequest& request) {
  if (request.temperature && !std::isfinite(*request.temperature)) {
    return Error::Msg(fmt::format("unsupported value: {}", *request.temperature));
  }
  return {};
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

int intOf(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_number()) return 0;
  double d = v->get<double>();
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  return d <= 0 ? 0 : static_cast<int>(d);
}

Error httpError(std::string_view method, const std::string& url, int status,
                const std::vector<std::string>& body, bool withBody) {
  std::string cut = snippet(body);
  std::string message = withBody ? fmt::format("{} {}: HTTP {}: {}", method, url, status, cut)
                                 : fmt::format("{} {}: HTTP {}", method, url, status);
  HTTPError detail{url, status, std::move(cut)};
  // Error bodies are small; only a few megabytes are worth reading for their error object.
  size_t total = 0;
  for (const std::string& b : body) total += b.size();
  if (withBody && total <= (4u << 20)) {
    std::string whole;
    whole.reserve(total);
    for (const std::string& b : body) whole += b;
    ReadErrorObject(whole, detail);
  }
  return Error::Make(ErrorKind::Http, std::move(message)).With(std::move(detail));
}

// A failed exchange as the client reports it: a URL that cannot be sent, a failure while the
// body was read, or any other failure of the transport (named by the verb).
Error exchangeError(const Error& err, std::string_view verb, std::string_view readWhat,
                    const std::string& shown) {
  if (err.Find<http::InvalidURLDetail>() != nullptr) {
    return err.Wrap(fmt::format("failed to build request for {}", shown));
  }
  const http::TransportDetail* d = err.Find<http::TransportDetail>();
  bool duringBody = d != nullptr && d->afterHeaders;
  return err.Wrap(duringBody ? fmt::format("{} {}", readWhat, shown)
                             : fmt::format("{} {}", verb, shown));
}

// One message of a request body (or several, already joined by commas): its kept encoding,
// shared with its owner or held by the caller until the request is sent, or the message itself,
// encoded again as the body is sent.
struct EncodedMessage {
  std::shared_ptr<const std::string> owner;  // keeps text alive when it is shared
  std::string_view text;
  const Message* message = nullptr;  // set: text is empty and this is encoded as it is sent
  size_t size = 0;
};

// A chat exchange allocates buffers as large as the conversation and the reply (the body, the
// parser's token buffers, the reply's texts). After the first large buffer is freed, glibc
// raises its mmap threshold and serves every later buffer of up to 32 MiB from its heap, which
// keeps what is freed: a long session would then hold the sum of all the buffers of its largest
// exchange for good. A fixed threshold gives each large buffer back to the kernel when freed.
void returnLargeBuffersToTheKernel() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

}  // namespace

std::string Origin(std::string_view baseURL) {
  size_t scheme = baseURL.find("://");
  if (scheme == std::string_view::npos) return std::string(baseURL);
  size_t slash = baseURL.find('/', scheme + 3);
  return std::string(slash == std::string_view::npos ? baseURL : baseURL.substr(0, slash));
}

// The encoded request: one text, or (for a large request) the text before the messages, the
// messages and the text after them (the tool list, kept apart so that it is copied only into the
// body, and the rest).
struct OpenAIClient::RequestBody {
  std::string text;
  std::string head;
  std::vector<EncodedMessage> messages;
  std::shared_ptr<const std::string> tools;  // null: none sent
  std::string tail;                          // the keys after "tools"
  size_t size = 0;
  bool inPieces = false;
  // The length of the caller's joined prefix of messages in text, which starts after head.
  size_t prefixBytes = 0;

  http::BodyPieces Pieces() const {
    return {
        .size = size, .count = messages.size() + 2, .piece = [this](size_t i, std::string& out) {
          if (i == 0) {
            out += head;
          } else if (i == messages.size() + 1) {
            out += ']';
            if (tools != nullptr) {
              out += ",\"tools\":";
              out += *tools;
            }
            out += tail;
          } else {
            if (i > 1) out += ',';
            const EncodedMessage& m = messages[i - 1];
            if (m.message == nullptr) {
              out += m.text;
            } else {
              AppendMessageJSON(out, *m.message);
            }
          }
        }};
  }
};

// The messages of the last request and their compact encodings, for callers that give the
// messages themselves: the conversation is sent again on every step with only its end changed,
// so the messages it still shares with the last request are taken from here instead of being
// encoded again. Large messages are not kept.
class OpenAIClient::EncodedMessages {
 public:
  // The encodings of the messages, kept ones shared, large ones measured only; the kept list
  // becomes that of these messages.
  std::vector<EncodedMessage> Encode(const std::vector<Message>& messages) {
    std::vector<EncodedMessage> out(messages.size());
    auto cache = entries_.lock();
    cache->resize(messages.size());
    std::string scratch;
    for (size_t i = 0; i < messages.size(); ++i) {
      CachedMessage& e = (*cache)[i];
      if (e.text != nullptr && e.message == messages[i]) {
        out[i] = {e.text, *e.text, nullptr, e.text->size()};
        continue;
      }
      scratch.clear();
      AppendMessageJSON(scratch, messages[i]);
      if (scratch.size() > keptMessageBytes) {
        e = CachedMessage{};
        out[i] = {nullptr, {}, &messages[i], scratch.size()};
        continue;
      }
      e = CachedMessage{messages[i], std::make_shared<const std::string>(scratch)};
      out[i] = {e.text, *e.text, nullptr, scratch.size()};
    }
    return out;
  }

 private:
  struct CachedMessage {
    Message message;
    std::shared_ptr<const std::string> text;  // null: not kept
  };
  Guarded<std::vector<CachedMessage>> entries_;

 public:
  // The text of the last request with its joined prefix of messages, for the next request: a
  // caller that joins its messages sends the same prefix again, longer by the messages added
  // since, so the text is kept and only what follows the old prefix is written again. Taken out
  // while a request uses it (a request made meanwhile on another thread writes its own).
  struct LastText {
    std::string text;
    size_t headBytes = 0;
    size_t prefixBytes = 0;
  };
  LastText TakeLast() { return std::move(*last_.lock()); }
  void KeepLast(LastText last) { *last_.lock() = std::move(last); }

 private:
  Guarded<LastText> last_;
};

// The request text, keys in the order of {model, messages, tools, max_tokens, temperature,
// stream}, written piece by piece: the conversation is re-sent on every step, so building a JSON
// value of it first would copy it twice more.
Result<void> OpenAIClient::encodeRequest(const ChatRequest& request, RequestBody& out) {
  TIDEWELL_TRY(checkEncodable(request));
  out.head = "{\"model\":";
  AppendJSONString(out.head, model_);
  out.head += ",\"messages\":[";
  if (request.encodedPrefixCount > 0 || !request.encodedMessages.empty()) {
    out.messages.reserve(request.encodedMessages.size() + 1);
    // The joined prefix is one piece: its commas are inside it.
    if (request.encodedPrefixCount > 0) {
      out.messages.push_back(
          {nullptr, request.encodedPrefix, nullptr, request.encodedPrefix.size()});
    }
    for (const std::shared_ptr<const std::string>& text : request.encodedMessages) {
      out.messages.push_back({text, *text, nullptr, text->size()});
    }
  } else {
    out.messages = encoded_->Encode(request.messages);
  }
  if (request.encodedTools != nullptr) {
    if (*request.encodedTools != "[]") out.tools = request.encodedTools;
  } else if (!request.tools.empty()) {
    TIDEWELL_ASSIGN_OR_RETURN(std::string tools, EncodeTools(request.tools));
    out.tools = std::make_shared<const std::string>(std::move(tools));
  }
  if (request.maxTokens != 0) out.tail += fmt::format(",\"max_tokens\":{}", request.maxTokens);
  if (request.temperature) {
    out.tail += ",\"temperature\":";
    AppendJSON(out.tail, ordered_json(*request.temperature));
  }
  out.tail += ",\"stream\":false}";
  out.size = out.head.size() + 1 + out.tail.size();  // and the "]" after the messages
  if (out.tools != nullptr) out.size += std::string_view(",\"tools\":").size() + out.tools->size();
  for (const EncodedMessage& m : out.messages) out.size += m.size;
  if (!out.messages.empty()) out.size += out.messages.size() - 1;  // the commas
  out.inPieces = out.size > piecesAbove;
  if (out.inPieces) return {};
  http::BodyPieces pieces = out.Pieces();
  size_t next = 0;  // the first piece not yet in the text
  if (request.encodedPrefixCount > 0) {
    // The last text is used as far as it is this one: its head and the old prefix, when the new
    // prefix begins with it.
    OpenAIClient::EncodedMessages::LastText last = encoded_->TakeLast();
    std::string_view prefix = request.encodedPrefix;
    std::string_view old = std::string_view(last.text).substr(
        std::min(last.text.size(), last.headBytes), last.prefixBytes);
    if (last.headBytes == out.head.size() &&
        last.text.size() >= last.headBytes + last.prefixBytes && old.size() == last.prefixBytes &&
        prefix.size() >= old.size() &&
        std::string_view(last.text).substr(0, last.headBytes) == out.head &&
        prefix.substr(0, old.size()) == old) {
      out.text = std::move(last.text);
      out.text.resize(out.head.size() + old.size());
      out.text.reserve(out.size);
      out.text += prefix.substr(old.size());
      next = 2;  // the head and the prefix
    }
    out.prefixBytes = prefix.size();
  }
  if (next == 0) {
    out.text.clear();
    out.text.reserve(out.size);
  }
  for (size_t i = next; i < pieces.count; ++i) pieces.piece(i, out.text);
  out.messages.clear();
  return {};
}

OpenAIClient::OpenAIClient(Options options)
    : apiKey_(std::move(options.apiKey)),
      model_(std::move(options.model)),
      http_(http::Options{.timeout = options.timeout, .userAgent = std::move(options.userAgent)}),
      encoded_(std::make_unique<EncodedMessages>()) {
  returnLargeBuffersToTheKernel();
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

std::vector<http::Header> OpenAIClient::headers(bool withBody) const {
  std::vector<http::Header> out;
  if (!apiKey_.empty()) out.push_back({"Authorization", "Bearer " + apiKey_});
  out.push_back({"Accept", "application/json"});
  if (withBody) out.push_back({"Content-Type", "application/json"});
  return out;
}

Result<ChatResponse> OpenAIClient::Chat(const Context& ctx, const ChatRequest& request) {
  RequestBody body;
  if (Result<void> encoded = encodeRequest(request, body); !encoded.ok()) {
    return encoded.error().Wrap("failed to encode chat request");
  }
  Result<ChatResponse> last = Error::Msg("no attempt made");
  for (int attempt = 0; attempt <= maxRetries; ++attempt) {
    if (attempt > 0) TIDEWELL_TRY(waitBeforeRetry(ctx, attempt));
    bool retryable = false;
    last = exchange(ctx, body, retryable);
    if (last.ok() || !retryable || ctx.Done()) break;
  }
  if (body.prefixBytes > 0 && !body.inPieces) {
    encoded_->KeepLast({std::move(body.text), body.head.size(), body.prefixBytes});
  }
  return last;
}

Result<void> OpenAIClient::waitBeforeRetry(const Context& ctx, int attempt) const {
  std::chrono::milliseconds wait = backoff * (1 << (attempt - 1));
  if (retryNotice) retryNotice(wait, attempt + 1, maxRetries + 1);
  return ctx.Sleep(wait);
}

Result<ChatResponse> OpenAIClient::exchange(const Context& ctx, const RequestBody& body,
                                            bool& retryable) const {
  std::string url = baseURL_ + "/chat/completions";
  std::string shown = http::RedactURL(url);
  retryable = false;
  http::Request request{.method = "POST",
                        .url = url,
                        .headers = headers(true),
                        .maxResponseBytes = kMaxResponseBytes,
                        .maxRedirects = kMaxRedirects};
  if (body.inPieces) {
    request.pieces = body.Pieces();
  } else {
    request.body = body.text;
  }
  Result<http::Response> sent = http_.Do(ctx, request);
  if (!sent.ok()) {
    const http::TransportDetail* d = sent.error().Find<http::TransportDetail>();
    retryable = !ctx.Done() && d != nullptr && (d->afterHeaders || d->transient);
    return exchangeError(sent.error(), "POST", "failed to read response from", shown);
  }
  http::Response& response = *sent;
  if (response.status != 200) {
    Error err = httpError("POST", shown, response.status, response.body.blocks(), true);
    // A reply that says what is wrong with this request is answered the same way every time;
    // only unexplained failures and a busy server are worth the waits.
    ErrorClass c = Classify(err);
    retryable = c == ErrorClass::ServerLoad ||
                (c == ErrorClass::None && (response.status == 429 || response.status >= 500));
    return err;
  }
  return decodeCompletion(response.body.TakeBlocks(), shown);
}

Result<json> OpenAIClient::getJSON(const Context& ctx, const std::string& url) const {
  std::string shown = http::RedactURL(url);
  http::Request request{.method = "GET",
                        .url = url,
                        .headers = headers(false),
                        .maxResponseBytes = kMaxResponseBytes,
                        .maxRedirects = kMaxRedirects};
  Result<http::Response> sent = http_.Do(ctx, request);
  if (!sent.ok()) return exchangeError(sent.error(), "GET", "failed to read", shown);
  if (sent->status != 200) return httpError("GET", shown, sent->status, sent->body.blocks(), false);
  Result<json> parsed = ParseJSON(sent->body.TakeText());
  if (!parsed.ok()) {
    return Error::Msg(fmt::format("invalid JSON from {}: {}", shown, decoderError(parsed.error())))
        .With(NotJSONDetail{});
  }
  return parsed;
}

namespace {

// The entry of a model list for model: the one whose id (LM Studio: also "path") is model, else
// the only entry.
const json* pickModel(const json& list, const std::string& model) {
  const json* data = member(list, "data");
  if (data == nullptr || !data->is_array()) return nullptr;
  for (const json& entry : *data) {
    const json* id = member(entry, "id");
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == model) {
      return &entry;
    }
  }
  return data->size() == 1 ? &(*data)[0] : nullptr;
}

// Where a context size may stand, in the order of preference: what the server was started
// with before what the model was trained for.
struct SizeField {
  const char* object;  // "" the entry itself, else a member object of it
  const char* key;
  const char* source;
};
const SizeField kModelSizeFields[] = {
    {"", "max_model_len", "server /models max_model_len"},            // vLLM
    {"", "context_length", "server /models context_length"},          // hosted routers
    {"", "context_window", "server /models context_window"},          // Groq
    {"", "max_context_length", "server /models max_context_length"},  // Mistral
    {"meta", "n_ctx", "server /models meta.n_ctx"},                   // llama.cpp
};
// What the model was trained for: larger than what the server allows as often as not, so the
// last resort only.
const SizeField kTrainedSize = {"meta", "n_ctx_train", "server /models meta.n_ctx_train"};

bool takeSize(const json& entry, const SizeField& f, ModelInfo& info) {
  const json* object = *f.object == '\0' ? &entry : member(entry, f.object);
  int n = object != nullptr ? intOf(*object, f.key) : 0;
  if (n <= 0) return false;
  info.contextSize = n;
  info.source = f.source;
  return true;
}

// The context size the model list gives for model; trained is set to the trained size when
// that is all it gives.
void sizeFromModels(const json& list, const std::string& model, ModelInfo& info,
                    ModelInfo& trained) {
  const json* picked = pickModel(list, model);
  if (picked == nullptr) return;
  for (const SizeField& f : kModelSizeFields) {
    if (takeSize(*picked, f, info)) return;
  }
  takeSize(*picked, kTrainedSize, trained);
}

// llama.cpp's /props: "default_generation_settings"."n_ctx", in newer builds also "n_ctx".
int sizeFromProps(const json& props) {
  const json* settings = member(props, "default_generation_settings");
  int n = settings != nullptr ? intOf(*settings, "n_ctx") : 0;
  return n > 0 ? n : intOf(props, "n_ctx");
}

// What an answer of /models says about the list: the ids of a list, no list for a server that
// does not have the endpoint, nullopt for a failure.
std::optional<ModelList> modelListOf(const Result<json>& answer) {
  if (!answer.ok()) {
    const Error& err = answer.error();
    if (err.Find<NotJSONDetail>() != nullptr) return ModelList{};
    const HTTPError* h = err.Find<HTTPError>();
    if (h == nullptr) return std::nullopt;
    // The server answered: only a refused credential and a busy or failing server stand in the
    // way; any other refusal means that it offers no list at this address.
    int st = h->status;
    bool blocking = st == 401 || st == 403 || st == 407 || st == 429 || (st >= 500 && st != 501);
    if (blocking) return std::nullopt;
    return ModelList{};
  }
  ModelList list{.listed = true};
  const json* data = member(*answer, "data");
  if (data == nullptr || !data->is_array()) return ModelList{};
  for (const json& entry : *data) {
    const json* id = member(entry, "id");
    if (id != nullptr && id->is_string()) list.ids.push_back(id->get<std::string>());
  }
  return list;
}

// A failed question worth asking again after a wait: a network failure, a busy or failing
// server.
bool worthRetrying(const Error& err) {
  if (const HTTPError* h = err.Find<HTTPError>()) return h->status == 429 || h->status >= 500;
  const http::TransportDetail* d = err.Find<http::TransportDetail>();
  return d != nullptr && (d->afterHeaders || d->transient);
}

}  // namespace

Result<ModelInfo> OpenAIClient::DiscoverModel(const Context& ctx) const {
  ModelInfo info{model_, 0, "", std::nullopt};
  ModelInfo trained{model_, 0, "", std::nullopt};
  Result<json> models = getJSON(ctx, baseURL_ + "/models");
  if (models.ok()) sizeFromModels(*models, model_, info, trained);
  std::optional<ModelList> listed = modelListOf(models);
  Result<json> props = getJSON(ctx, Origin(baseURL_) + "/props");
  if (props.ok()) {
    if (int n = sizeFromProps(*props); n > 0) {
      info.contextSize = n;
      info.source = "server /props n_ctx";
    }
  }
  if (info.contextSize == 0) {
    // LM Studio names the context the model was loaded with only in its own model list.
    Result<json> lmstudio = getJSON(ctx, Origin(baseURL_) + "/api/v0/models");
    const json* picked = lmstudio.ok() ? pickModel(*lmstudio, model_) : nullptr;
    if (picked != nullptr) {
      takeSize(*picked,
               {"", "loaded_context_length", "server /api/v0/models loaded_context_length"}, info);
    }
  }
  if (info.contextSize == 0) info = trained;
  info.models = std::move(listed);
  if (!models.ok() && info.contextSize == 0) return models.error();
  return info;
}

Result<ModelList> OpenAIClient::ListModels(const Context& ctx) const {
  Result<json> last = Error::Msg("no attempt made");
  for (int attempt = 0; attempt <= maxRetries; ++attempt) {
    if (attempt > 0) TIDEWELL_TRY(waitBeforeRetry(ctx, attempt));
    last = getJSON(ctx, baseURL_ + "/models");
    if (std::optional<ModelList> list = modelListOf(last)) return *list;
    if (ctx.Done() || !worthRetrying(last.error())) break;
  }
  return last.error();
}

}  // namespace tidewell::llm
