// Feeds arbitrary reply bodies, with arbitrary statuses, to the completion decoder and to the
// classification of error replies, and checks what they promise: no crash, no exception, a
// decoded reply usable as it stands, and one class for every error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "fuzz/fuzz_support.h"
#include "llm/client.h"
#include "llm/reply_internal.h"

// The first two bytes choose the status (100 to 599) and how the body is cut into blocks; the
// rest is the body.
using tidewell::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tidewell;
  if (size < 2) return 0;
  int status = 100 + (data[0] | (data[1] << 8)) % 500;
  size_t cut = 1 + data[1] % 64;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  // A 200 reply goes through the decoder, in blocks as the transport hands them over.
  std::vector<std::string> blocks;
  for (size_t i = 0; i < body.size(); i += cut) blocks.push_back(body.substr(i, cut));
  Result<llm::ChatResponse> decoded = llm::decodeCompletion(std::move(blocks), "u");
  if (decoded.ok()) {
    Require(!decoded->message.role.empty());
    Require(text::IsValidUTF8(decoded->message.content));
    for (const llm::ToolCall& c : decoded->message.toolCalls) Require(c.id != "0");
  } else {
    Require(!decoded.error().Message().empty());
    std::ignore = llm::Classify(decoded.error());  // an error in a 200 is classified as well
  }

  // Any other status is an HTTPError read for its error object and classified.
  llm::HTTPError h{"u", status, llm::snippet(body)};
  llm::ReadErrorObject(body, h);
  Require(h.message.size() <= 4096 && h.code.size() <= 4096);
  Error err = Error::Make(ErrorKind::Http, "http").With(std::move(h));
  llm::ErrorClass c = llm::Classify(err);
  Require(c != llm::ErrorClass::ContextOverflow || (status >= 400 && status <= 500));
  return 0;
}
