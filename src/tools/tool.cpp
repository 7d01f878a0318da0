/*
 * Turns the raw JSON arguments of a tool call into typed members, and builds the results and
 * argument schemas that tools hand back. decodeFields parses the bytes and passes the object to
 * decodeObject, which finds the field for a key and lets its assigner convert and store the value;
 * the assigner of a nested record calls decodeObject again with a longer prefix. Decoding ends at
 * the first error and values stored before it stay, so a record is fit for use only after success.
 * A declared key that is missing is not reported, so a tool has to check its required values
 * itself.
 */
#include "tools/tool.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {

timeutil::TimePoint now(const Env& env) { return env.now ? env.now() : timeutil::WallClock::now(); }

namespace {

Error typeError(std::string_view path, std::string_view want, const json& got) {
  return Error::Msg(
      fmt::format("field {} must be {}, got {}", text::Quote(path), want, got.type_name()));
}

tidewell::Result<std::string> asString(const json& v, std::string_view path) {
  if (!v.is_string()) return typeError(path, "a string", v);
  return v.get<std::string>();
}

tidewell::Result<bool> asBool(const json& v, std::string_view path) {
  if (!v.is_boolean()) return typeError(path, "a boolean", v);
  return v.get<bool>();
}

// The JSON library keeps a non-negative integer as unsigned, hence the separate first branch:
// 9223372036854775808 (2^63) is refused there, where a cast would make it negative. Negative
// numbers take the signed read at the end, and 1.0 is refused because it is stored as a float.
tidewell::Result<int64_t> asInt(const json& v, std::string_view path) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::Msg(fmt::format("field {} is out of range", text::Quote(path)));
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (!v.is_number_integer()) return typeError(path, "an integer", v);
  return v.get<int64_t>();
}

tidewell::Result<std::vector<std::string>> asStrings(const json& v, std::string_view path) {
  if (!v.is_array()) return typeError(path, "an array of strings", v);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // The index goes into the path, so in ["a", 5] under the key "names" the error points at
    // names[1].
    if (!v[i].is_string()) return typeError(fmt::format("{}[{}]", path, i), "a string", v[i]);
    out.push_back(v[i].get<std::string>());
  }
  return out;
}

// An assigner that converts with `conv` and stores into *target (plain or optional member).
template <class T, class Target, class Conv>
auto storeWith(Target* target, Conv conv) {
  // The assigner holds a bare pointer into the caller's record, so the record must stay in place
  // for as long as the field list is used. The target is written only after conv has succeeded; a
  // refused value leaves it unchanged.
  return [target, conv](const json& v, std::string_view path) -> tidewell::Result<void> {
    TIDEWELL_ASSIGN_OR_RETURN(T value, conv(v, path));
    *target = std::move(value);
    return {};
  };
}

}  // namespace

ArgField::ArgField(std::string_view key, std::string* target)
    : ArgField(key, storeWith<std::string>(target, asString)) {}
ArgField::ArgField(std::string_view key, bool* target)
    : ArgField(key, storeWith<bool>(target, asBool)) {}
ArgField::ArgField(std::string_view key, int64_t* target)
    : ArgField(key, storeWith<int64_t>(target, asInt)) {}
ArgField::ArgField(std::string_view key, std::vector<std::string>* target)
    : ArgField(key, storeWith<std::vector<std::string>>(target, asStrings)) {}
// The optional overloads share the converters of the plain ones. After a successful decode an
// empty optional means that the key was absent or null, which a plain member cannot tell from its
// default.
ArgField::ArgField(std::string_view key, std::optional<std::string>* target)
    : ArgField(key, storeWith<std::string>(target, asString)) {}
ArgField::ArgField(std::string_view key, std::optional<bool>* target)
    : ArgField(key, storeWith<bool>(target, asBool)) {}
ArgField::ArgField(std::string_view key, std::optional<int64_t>* target)
    : ArgField(key, storeWith<int64_t>(target, asInt)) {}

tidewell::Result<void> decodeObject(const json& object, const ArgFields& fields,
                                    std::string_view prefix) {
  if (!object.is_object()) {
    if (prefix.empty()) {
      return Error::Msg(fmt::format("expected a JSON object, got {}", object.type_name()));
    }
    // A prefix that is not empty ends in ".": for "opts." the error names "opts".
    std::string path(prefix.substr(0, prefix.size() - 1));  // without the trailing "."
    return typeError(path, "an object", object);
  }
  for (const auto& [key, value] : object.items()) {
    std::string path = std::string(prefix) + key;
    const ArgField* field = nullptr;
    for (const ArgField& f : fields) {
      if (f.key() == key) field = &f;
    }
    // Tested before the null check below, so an undeclared key is refused even when its value is
    // null.
    if (field == nullptr) return Error::Msg(fmt::format("unknown field {}", text::Quote(path)));
    if (value.is_null()) continue;
    TIDEWELL_TRY(field->Assign(value, path));
  }
  return {};
}

tidewell::Result<void> decodeFields(std::string_view raw, const ArgFields& fields) {
  tidewell::Result<json> parsed = ParseJSON(raw);
  if (!parsed.ok()) return parsed.error().Wrap("invalid arguments");
  tidewell::Result<void> decoded = decodeObject(*parsed, fields, "");
  if (!decoded.ok()) return decoded.error().Wrap("invalid arguments");
  return {};
}

ToolResult fail(std::string_view summary, const Error& err) {
  std::string message = err.Message();
  ToolResult r;
  r.output = "error: " + message;
  r.summary = fmt::format("{}: {}", summary, message);
  r.exitCode = -1;
  r.denied = err.Is(ErrorKind::PolicyDenied);
  return r;
}

ToolResult dryRun(std::string_view what) {
  ToolResult r;
  r.ok = true;
  r.output = fmt::format("DRY-RUN: not executed. Would {}", what);
  r.summary = fmt::format("dry-run: {}", what);
  r.exitCode = -1;
  return r;
}

json str(std::string_view desc) { return {{"type", "string"}, {"description", desc}}; }
json num(std::string_view desc) { return {{"type", "integer"}, {"description", desc}}; }
json boolean(std::string_view desc) { return {{"type", "boolean"}, {"description", desc}}; }

json strList(std::string_view desc) {
  // The inner double braces matter: a list of key/value pairs becomes a JSON object, while
  // {"type", "string"} alone would become a two-element array.
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", desc}};
}

json objWith(json props, const std::vector<std::string>& required) {
  if (props.is_null()) props = json::object();  // a tool without arguments
  json schema = {
      {"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}};
  // Left out when empty, so that a tool with optional arguments only has no "required" entry.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

}  // namespace tidewell::tools
