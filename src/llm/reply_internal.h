#pragma once

// Decoding of completion replies, shared inside llm by the client and its tests.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "llm/chat.h"

namespace tidewell::llm {

// The most bytes of a body that error messages show.
inline constexpr size_t snippetBytes = 300;

// The body with surrounding white space removed and, when longer than 300 bytes, cut back to a
// character boundary at or before byte 300 and followed by "...", so that error replies stay
// short in messages and logs. The body may be given in blocks.
std::string snippet(std::string_view body);
std::string snippet(const std::vector<std::string>& blocks);

// The steps after a 200 reply: decode the body (given in blocks, each given back as soon as it
// has been read), refuse error replies and empty choice lists, and build the response from the
// first choice. shown is the URL for messages. None of these failures is worth a retry.
Result<ChatResponse> decodeCompletion(std::vector<std::string> blocks, const std::string& shown);

}  // namespace tidewell::llm
