// What model servers mean by their error replies: one table of rules, one row per shape a
// server sends, read from the top; the first row that holds decides.

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "llm/client.h"

namespace tidewell::llm {
namespace {

// The part of a reply a rule reads.
enum class Where {
  Body,     // the body snippet (the general rules read what every server sends)
  Message,  // the error object's message; the body snippet when the body had none
  Code,     // the error object's code
};

struct Rule {
  ErrorClass verdict;
  int lowStatus, highStatus;  // inclusive
  Where where;
  const char* pattern;  // RE2; empty matches anything
};

// Server-specific rows come first, so that a reply that only looks like another class under the
// general rules (a bad call that names "function", server load that says "too many tokens") is
// judged by what its server means.
const Rule kRules[] = {
    // Groq: the model wrote a call the server could not parse; the server supports tools.
    {ErrorClass::BadToolCall, 400, 499, Where::Code, "^tool_use_failed$"},
    {ErrorClass::BadToolCall, 400, 499, Where::Message,
     "(?i)^Failed to call a function\\. Please adjust your prompt"},
    // Ollama: the model's call did not parse ("error parsing tool call: raw='...', err=...").
    {ErrorClass::BadToolCall, 400, 599, Where::Message, "(?i)^error parsing tool call"},
    // Mistral: the server's batch is full; a load problem, not this request's size.
    {ErrorClass::ServerLoad, 400, 599, Where::Message, "(?i)too many tokens in batch"},
    // OpenAI and the hosted APIs that copy its codes.
    {ErrorClass::ContextOverflow, 400, 499, Where::Code, "^context_length_exceeded$"},
    // llama.cpp: "the request exceeds the available context size, try increasing it".
    {ErrorClass::ContextOverflow, 400, 500, Where::Code, "^exceed_context_size_error$"},
    {ErrorClass::ContextOverflow, 400, 500, Where::Message,
     "(?i)exceeds the available context size"},
    // text-generation-inference (HTTP 422) and hosted APIs built on it.
    {ErrorClass::ContextOverflow, 400, 499, Where::Message,
     "(?i)`inputs` tokens \\+ `max_new_tokens` must be <= \\d+"},
    {ErrorClass::ContextOverflow, 400, 499, Where::Message,
     "(?i)`inputs` must have less than \\d+ tokens"},
    // vLLM: "The decoder prompt (length 40017) is longer than the maximum model length of 32768".
    {ErrorClass::ContextOverflow, 400, 499, Where::Message,
     "(?i)prompt \\(length \\d+\\) is longer than the maximum model length"},
    // vLLM and hosted routers (also inside a 200): "This model's maximum context length is 32768
    // tokens. However, you requested about 40000 tokens ...".
    {ErrorClass::ContextOverflow, 400, 499, Where::Message,
     "(?is)maximum context length is \\d+ tokens.*\\brequested\\b.*\\btokens\\b"},
    // Anthropic-style: "prompt is too long: 203456 tokens > 200000 maximum".
    {ErrorClass::ContextOverflow, 400, 499, Where::Message,
     "(?i)prompt is too long: \\d+ tokens > \\d+ maximum"},
    // LM Studio (an error event in a 200): "... the model is loaded with context length of only
    // 4096 tokens, which is not enough".
    {ErrorClass::ContextOverflow, 400, 500, Where::Message,
     "(?i)context length of only \\d+ tokens"},
    // SGLang: "The input (40017 tokens) is longer than the model's context length (32768 tokens)".
    {ErrorClass::ContextOverflow, 400, 499, Where::Message,
     "(?i)is longer than the model's context length"},
    // Gemini's OpenAI endpoint: "The input token count (N) exceeds the maximum number of tokens
    // allowed (M)".
    {ErrorClass::ContextOverflow, 400, 499, Where::Message,
     "(?i)input token count.*exceeds the maximum number of tokens"},
    // text-generation-inference started without grammar support (HTTP 422): tools need it.
    {ErrorClass::ToolsUnsupported, 400, 499, Where::Message, "(?i)grammar is not supported"},
    // llama.cpp started without --jinja (HTTP 500).
    {ErrorClass::ToolsUnsupported, 400, 501, Where::Message, "(?i)tools param requires --jinja"},
    // Ollama: "registry.ollama.ai/library/llama2:latest does not support tools" (HTTP 400).
    {ErrorClass::ToolsUnsupported, 400, 501, Where::Message, "(?i)does not support tools"},
    // vLLM started without --enable-auto-tool-choice.
    {ErrorClass::ToolsUnsupported, 400, 499, Where::Message,
     "(?i)tool choice requires --enable-auto-tool-choice"},
    // The general rules: the words every server's overflow reply uses...
    {ErrorClass::ContextOverflow, 400, 500, Where::Body,
     "(?is)context.*(exceed|length|too long|overflow)|(exceed|length|too long|overflow).*context"},
    {ErrorClass::ContextOverflow, 400, 500, Where::Body, "(?i)too many tokens"},
    {ErrorClass::ContextOverflow, 400, 500, Where::Body, "(?i)maximum context"},
    // ...and a refusal that names tools or functions, or a 501 whatever it says.
    {ErrorClass::ToolsUnsupported, 501, 501, Where::Body, ""},
    {ErrorClass::ToolsUnsupported, 400, 501, Where::Body, "(?i)tool|function"},
};

// The patterns of kRules, compiled once, in the same order.
const std::vector<std::unique_ptr<RE2>>& compiledRules() {
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const Rule& r : kRules) out.push_back(std::make_unique<RE2>(r.pattern));
    return out;
  }();
  return compiled;
}

// The status a rule sees.
int judgedStatus(const HTTPError& h) {
  if (!h.inReply) return h.status;
  int code = 0;
  std::string_view c = h.code;
  for (char ch : c) {
    if (ch < '0' || ch > '9' || code > 1000) return 400;
    code = code * 10 + (ch - '0');
  }
  return code >= 400 && code <= 599 ? code : 400;
}

const std::string& textFor(const HTTPError& h, Where where) {
  switch (where) {
    case Where::Body:
      return h.body;
    case Where::Message:
      return h.message.empty() ? h.body : h.message;
    case Where::Code:
      return h.code;
  }
  return h.body;
}

constexpr size_t errorFieldBytes = 4096;

std::string clipped(std::string s) {
  if (s.size() <= errorFieldBytes) return s;
  s.resize(text::PrefixAtRuneBoundary(s, errorFieldBytes));
  return s;
}

std::string textOf(const json& v) {
  if (v.is_string()) return clipped(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_unsigned()) return EncodeJSON(v);
  return "";
}

const json* field(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The error object of one decoded body, in the shapes servers use: OpenAI's {"error":
// {"message", "code"}}, text-generation-inference's {"error": "text"}, vLLM's {"object":
// "error", "message", "code"}, FastAPI's {"detail": "text"}.
bool readObject(const json& v, HTTPError& out) {
  if (!v.is_object()) return false;
  if (const json* e = field(v, "error")) {
    if (e->is_string()) {
      out.message = clipped(e->get<std::string>());
      return true;
    }
    if (!e->is_object()) return false;
    if (const json* m = field(*e, "message")) out.message = textOf(*m);
    if (const json* c = field(*e, "code")) out.code = textOf(*c);
    if (const json* g = field(*e, "failed_generation")) out.failedGeneration = textOf(*g);
    return true;
  }
  const json* m = field(v, "message");
  if (m == nullptr) m = field(v, "detail");
  if (m == nullptr || !m->is_string()) return false;
  out.message = textOf(*m);
  if (const json* c = field(v, "code")) out.code = textOf(*c);
  return true;
}

}  // namespace

std::string_view ErrorClassName(ErrorClass c) {
  switch (c) {
    case ErrorClass::None:
      return "none";
    case ErrorClass::ContextOverflow:
      return "context overflow";
    case ErrorClass::ToolsUnsupported:
      return "tools unsupported";
    case ErrorClass::BadToolCall:
      return "bad tool call";
    case ErrorClass::ServerLoad:
      return "server load";
  }
  return "none";
}

ErrorClass Classify(const Error& err) {
  const HTTPError* h = err.Find<HTTPError>();
  if (h == nullptr) return ErrorClass::None;
  int status = judgedStatus(*h);
  const std::vector<std::unique_ptr<RE2>>& compiled = compiledRules();
  for (size_t i = 0; i < std::size(kRules); ++i) {
    const Rule& r = kRules[i];
    if (status < r.lowStatus || status > r.highStatus) continue;
    const std::string& t = textFor(*h, r.where);
    if (r.where == Where::Code && t.empty()) continue;
    if (RE2::PartialMatch(t, *compiled[i])) return r.verdict;
  }
  return ErrorClass::None;
}

bool IsContextOverflow(const Error& err) { return Classify(err) == ErrorClass::ContextOverflow; }
bool IsToolsUnsupported(const Error& err) { return Classify(err) == ErrorClass::ToolsUnsupported; }
bool IsBadToolCall(const Error& err) { return Classify(err) == ErrorClass::BadToolCall; }

void ReadErrorObject(std::string_view body, HTTPError& out) {
  json v = json::parse(body.begin(), body.end(), nullptr, false);
  if (!v.is_discarded()) {
    readObject(v, out);
    return;
  }
  // An event stream (LM Studio sends its error as an event): the first data line that holds an
  // error object.
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = text::TrimSpace(body.substr(pos, end - pos));
    pos = end + 1;
    if (!text::HasPrefix(line, "data:")) continue;
    line.remove_prefix(5);
    json event = json::parse(line.begin(), line.end(), nullptr, false);
    if (!event.is_discarded() && readObject(event, out)) return;
  }
}

}  // namespace tidewell::llm
