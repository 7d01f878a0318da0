#pragma once

// Pieces of the diff writer and patch reader shared inside this component and with its tests.

#include <string_view>
#include <vector>

namespace tidewell::patch {

// The lines of text, each keeping its newline; an empty text has none, and a last line without
// a newline is a line of its own.
std::vector<std::string_view> splitKeep(std::string_view text);

// The first position at or after minPos where want matches lines exactly, trying hint, hint+1,
// hint-1, hint+2, hint-2, ...; -1 when there is none. An empty want is found at hint held to
// [minPos, lines.size()].
long findBlock(const std::vector<std::string_view>& lines,
               const std::vector<std::string_view>& want, long hint, long minPos);

}  // namespace tidewell::patch
