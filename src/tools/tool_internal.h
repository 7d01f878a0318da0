#pragma once

// Helpers shared by the tools of this component: strict argument decoding, the failure and
// dry-run results, clipping, and the JSON-schema builders.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "tools/tool.h"

namespace tidewell::tools {

// One key of a tool's argument record, bound to the member that receives its value. A JSON null
// leaves the member as it is (the key counts as absent).
class ArgField {
 public:
  ArgField(std::string_view key, std::string* target);
  ArgField(std::string_view key, bool* target);
  ArgField(std::string_view key, int64_t* target);
  ArgField(std::string_view key, std::vector<std::string>* target);
  ArgField(std::string_view key, std::optional<std::string>* target);
  ArgField(std::string_view key, std::optional<bool>* target);
  ArgField(std::string_view key, std::optional<int64_t>* target);
  // A nested object: Record declares its own keys with an `ArgFields fields()` member.
  template <class Record>
  requires requires(Record r) { r.fields(); }
  ArgField(std::string_view key, std::optional<Record>* target);

  std::string_view key() const { return key_; }
  // Checks the JSON type of value and stores it; path names the key in messages.
  tidewell::Result<void> Assign(const json& value, std::string_view path) const {
    return assign_(value, path);
  }

 private:
  using Assigner = std::function<tidewell::Result<void>(const json&, std::string_view)>;
  ArgField(std::string_view key, Assigner assign) : key_(key), assign_(std::move(assign)) {}

  std::string_view key_;
  Assigner assign_;
};

using ArgFields = std::vector<ArgField>;

// Decodes a JSON object into the fields; prefix is prepended to key names in messages.
tidewell::Result<void> decodeObject(const json& object, const ArgFields& fields,
                                    std::string_view prefix);

// Parses the raw argument bytes as a JSON object into the fields. Keys not declared and values
// of the wrong JSON type are refused. Fails with "invalid arguments: <why>".
tidewell::Result<void> decodeFields(std::string_view raw, const ArgFields& fields);

// decodeFields into a record that declares its keys with an `ArgFields fields()` member.
template <class Record>
tidewell::Result<void> decode(std::string_view raw, Record& target) {
  return decodeFields(raw, target.fields());
}

template <class Record>
requires requires(Record r) { r.fields(); }
ArgField::ArgField(std::string_view key, std::optional<Record>* target)
    : ArgField(key, [target](const json& value, std::string_view path) -> tidewell::Result<void> {
        Record record;
        TIDEWELL_TRY(decodeObject(value, record.fields(), std::string(path) + "."));
        *target = std::move(record);
        return {};
      }) {}

// The failure result: output "error: <message>", summary "<summary>: <message>", exit code -1,
// denied when the error is (or wraps) a policy denial.
ToolResult fail(std::string_view summary, const Error& err);

// The dry-run result: ok, output "DRY-RUN: not executed. Would <what>", summary
// "dry-run: <what>", exit code -1. `what` continues the sentence in lower case.
ToolResult dryRun(std::string_view what);

// s when it has at most n bytes, else its longest prefix of at most n bytes that does not split
// a UTF-8 character, followed by "..." (text::ClipBytes, under the name the tools know it by).
inline std::string clip(std::string_view s, size_t n) { return text::ClipBytes(s, n); }

// Appends one key/value pair to the call's audit record.
inline void addAudit(ToolResult& r, std::string key, std::string value) {
  r.audit.push_back({std::move(key), std::move(value)});
}

// JSON-schema builders for tool arguments.
json str(std::string_view desc);      // {"type":"string","description":desc}
json num(std::string_view desc);      // {"type":"integer","description":desc}
json boolean(std::string_view desc);  // {"type":"boolean","description":desc}
json strList(std::string_view desc);  // array of strings
// {"type":"object","properties":props,"additionalProperties":false} plus "required" when any
// required names are given.
json objWith(json props, const std::vector<std::string>& required);
template <class... Names>
json obj(json props, Names... required) {
  return objWith(std::move(props), std::vector<std::string>{std::string(required)...});
}

}  // namespace tidewell::tools
