#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tidewell {

using json = nlohmann::json;                  // objects with keys in ascending order
using ordered_json = nlohmann::ordered_json;  // objects with keys in insertion order

// The one encoder for JSON that the model, a file or a test sees. Compact without spaces when
// indent < 0, else indented by that many spaces with ": " after keys. `<` `>` `&` are written
// as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, control characters other than
// \n \r \t as \u00XX, and invalid UTF-8 is replaced by U+FFFD. Never throws.
std::string EncodeJSON(const json& value, int indent = -1);
std::string EncodeJSON(const ordered_json& value, int indent = -1);

// Appends EncodeJSON(value) (compact) to out, for texts composed of several parts without
// building one JSON value of them all. Never throws.
void AppendJSON(std::string& out, const json& value);
void AppendJSON(std::string& out, const ordered_json& value);
// Appends text as one JSON string, quotes included, escaped as EncodeJSON escapes strings.
void AppendJSONString(std::string& out, std::string_view text);

// Parses JSON text; the error names the parser's complaint. Never throws.
Result<json> ParseJSON(std::string_view text);
Result<ordered_json> ParseOrderedJSON(std::string_view text);

}  // namespace tidewell
