// Feeds arbitrary bytes to the contexto.mem loader as the file's content and checks what it
// promises start-up: no crash, no exception, a usable state, and that whatever it accepted is
// written back in a form that loads to the same state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/fuzz_support.h"
#include "memory/state.h"

using tidewell::fuzz::Require;

namespace {

namespace memory = tidewell::memory;

// Save writes EncodeState of the (trimmed, redacted) state; loading that must give it back.
// Only a plain-text summary can hold bytes that are not UTF-8; the encoder writes U+FFFD for
// them, so such a summary comes back as some valid text instead.
void checkRoundTrip(const memory::State& st) {
  std::string encoded = memory::EncodeState(st);
  Require(!encoded.empty() && encoded.back() == '\n');
  tidewell::Result<memory::State> again = memory::DecodeState(encoded);
  Require(again.ok());
  memory::State expected = st;
  if (!tidewell::text::IsValidUTF8(st.summary)) {
    Require(tidewell::text::IsValidUTF8(again->summary));
    expected.summary = again->summary;
  }
  Require(*again == expected);
}

// The bounds a save applies: list lengths, and contents clipped without splitting a character.
void checkBounds(memory::State st) {
  st.trim();
  Require(st.recent.size() <= memory::maxRecentMessages);
  Require(st.journal.size() <= memory::maxJournal);
  for (const tidewell::llm::Message& m : st.recent) {
    std::string clipped = tidewell::text::ClipBytesNoting(m.content, memory::maxPersistedChars,
                                                          "\n[... ", " bytes not persisted ...]");
    if (m.content.size() <= memory::maxPersistedChars) {
      Require(clipped == m.content);
      continue;
    }
    size_t kept = clipped.rfind("\n[... ");
    Require(kept != std::string::npos && kept <= memory::maxPersistedChars &&
            kept + 3 >= memory::maxPersistedChars);
    Require(clipped.compare(0, kept, m.content, 0, kept) == 0);
    Require(tidewell::text::IsValidUTF8(clipped));
  }
}

}  // namespace

// Timestamps are written in local time: a zone with an offset and daylight saving time makes the
// round trip cover offsets other than "Z".
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  memory::ParsedState parsed = memory::ParseStateText(content);
  std::string_view trimmed = tidewell::text::TrimSpace(content);
  if (!parsed.damage.empty()) {
    // A damaged file gives a fresh state (the loader moves the file aside).
    Require(parsed.st == memory::NewState() && parsed.warning.empty());
    return 0;
  }
  if (!parsed.warning.empty()) {
    Require(!trimmed.empty() && trimmed.front() != '{' && parsed.st.summary == trimmed);
  } else {
    Require(trimmed.empty() || trimmed.front() == '{');
  }
  Require(parsed.st.version <= memory::StateVersion);
  checkRoundTrip(parsed.st);
  checkBounds(parsed.st);
  return 0;
}
