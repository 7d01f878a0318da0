#pragma once

// Tool calls that a model writes into the text of its reply, for servers without native tool
// calling: JSON call objects inside <tool_call> tags or fenced ``` blocks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tidewell::toolcall {

// One call taken from a reply.
struct Call {
  std::string id{};         // "text-1", "text-2", ... across the whole reply
  std::string name{};       // the tool name
  std::string arguments{};  // the JSON text of the argument object, as the model wrote it

  bool operator==(const Call&) const = default;
};

// What a reply holds. found == false: no call at all, the reply is a final answer. Otherwise
// either calls holds at least one call and error is empty, or error describes the first
// malformed candidate ("tool call 2 is malformed: ...") and calls is empty: one bad block
// invalidates the whole reply.
struct Parsed {
  std::vector<Call> calls{};
  bool found = false;
  std::optional<Error> error{};
};

// Finds the calls in a reply. Candidates are the bodies of <tool_call> tags first, then fenced
// blocks whose language word is "tool" or "tool_call", or "json"/none when the body looks like
// a call (blocks in other languages are skipped whole); a reply that is nothing but one call
// object counts too. Each candidate is a call object {"tool" (or "name"): ..., "arguments": ...}
// or a list of them; arguments may be an object, null/absent ("{}") or a string holding an
// object, and are kept as written. Pure, linear in the length of the reply; never throws.
Parsed Parse(std::string_view content);

}  // namespace tidewell::toolcall
