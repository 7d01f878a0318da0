/*
 * Keeps the system message and the history behind one lock, with a running token estimate and a
 * revision per message. The history, its revisions and historyTokens must change together under
 * the same lock, which is how the editing methods work. Revisions come from one counter that Clear
 * and Replace do not reset, so a number given once does not return for another message.
 * RecordUsage learns a factor that Usage applies to the raw estimate. Split only proposes a cut;
 * the caller shortens the history with Replace.
 */
#include "ctxmgr/manager.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "base/text.h"

namespace tidewell::ctxmgr {
namespace {

constexpr int perMessageTokens = 4;
constexpr double minFactor = 0.25;
constexpr double maxFactor = 2.0;

// Estimates add up in 64 bits and saturate, so no history, however large, wraps around.
int saturate(int64_t n) { return static_cast<int>(std::min<int64_t>(n, INT_MAX)); }

int64_t messageTokens(const llm::Message& m) {
  int64_t n = EstimateTokens(m.content) + perMessageTokens;
  for (const llm::ToolCall& call : m.toolCalls) {
    n += EstimateTokens(call.function.name) + EstimateTokens(call.function.arguments);
  }
  return n;
}

int64_t historyTokens(const std::vector<llm::Message>& msgs) {
  int64_t n = 0;
  for (const llm::Message& m : msgs) n += messageTokens(m);
  return n;
}

// The system message counts like any other message; history is the sum over the history.
int rawEstimate(const std::string& system, int64_t history, int overhead) {
  return saturate(EstimateTokens(system) + perMessageTokens + history + overhead);
}

bool isCutPoint(const llm::Message& m) {
  return m.role == "assistant" || (m.role == "user" && !IsToolResult(m));
}

}  // namespace

int EstimateTokens(std::string_view s) {
  // Counts bytes, not characters: "abcd" gives (4 + 2) / 3 = 2, and "é", two bytes in UTF-8, gives
  // 1.
  return saturate((static_cast<int64_t>(s.size()) + 2) / 3);
}

int EstimateMessages(const std::vector<llm::Message>& msgs) {
  return saturate(historyTokens(msgs));
}

bool IsToolResult(const llm::Message& m) {
  return m.role == "tool" || (m.role == "user" && text::HasPrefix(m.content, "TOOL_RESULTS"));
}

Manager::Manager(std::string systemPrompt, int contextSize)
    : state_(Fields{.system = {.role = "system", .content = std::move(systemPrompt)},
                    .history = {},
                    .systemRevision = 0,
                    .revisions = {},
                    .nextRevision = 1,
                    .contextSize = contextSize}) {}

void Manager::SetSystem(std::string systemPrompt) {
  auto s = state_.lock();
  s->system.content = std::move(systemPrompt);
  s->systemRevision = s->nextRevision++;
}

void Manager::Add(llm::Message message) {
  auto s = state_.lock();
  // Counted before the move below, which may leave the message empty.
  s->historyTokens += messageTokens(message);
  s->history.push_back(std::move(message));
  s->revisions.push_back(s->nextRevision++);
}

void Manager::Add(std::vector<llm::Message> messages) {
  // Held for the whole list, so other callers see either none of these messages or all of them.
  auto s = state_.lock();
  for (llm::Message& m : messages) {
    s->historyTokens += messageTokens(m);
    s->history.push_back(std::move(m));
    s->revisions.push_back(s->nextRevision++);
  }
}

std::vector<llm::Message> Manager::Messages() const {
  auto s = state_.lock();
  std::vector<llm::Message> out;
  out.reserve(s->history.size() + 1);
  out.push_back(s->system);
  out.insert(out.end(), s->history.begin(), s->history.end());
  return out;
}

std::vector<llm::Message> Manager::History() const { return state_.lock()->history; }

std::vector<llm::Message> Manager::Tail(size_t n) const {
  auto s = state_.lock();
  // The subtraction is unsigned and would wrap when n exceeds the size, so that case starts at 0:
  // Tail(5) of three messages gives all three.
  size_t from = s->history.size() > n ? s->history.size() - n : 0;
  return {s->history.begin() + static_cast<std::ptrdiff_t>(from), s->history.end()};
}

void Manager::Visit(const std::function<void(uint64_t, const llm::Message&)>& visit) const {
  auto s = state_.lock();
  visit(s->systemRevision, s->system);
  for (size_t i = 0; i < s->history.size(); ++i) visit(s->revisions[i], s->history[i]);
}

size_t Manager::VisitChanged(
    std::span<const uint64_t> known,
    const std::function<void(size_t, uint64_t, const llm::Message&)>& visit) const {
  auto s = state_.lock();
  if (known.empty() || known[0] != s->systemRevision) visit(0, s->systemRevision, s->system);
  for (size_t i = 0; i < s->history.size(); ++i) {
    // The bounds test must come first, or known would be read past its end. With known {5, 1},
    // system revision 5 and history revisions 1 and 2, only the message at index 2 is visited.
    if (i + 1 >= known.size() || known[i + 1] != s->revisions[i]) {
      visit(i + 1, s->revisions[i], s->history[i]);
    }
  }
  // Messages dropped from the end are not visited; a count below known.size() is how the caller
  // learns of them.
  return s->history.size() + 1;
}

int Manager::Len() const { return saturate(static_cast<int64_t>(state_.lock()->history.size())); }

void Manager::Truncate(int n) {
  auto s = state_.lock();
  // Returning when n covers the history also keeps resize from growing it with blank messages.
  if (n < 0 || static_cast<size_t>(n) >= s->history.size()) return;
  // The estimates must come off while the dropped messages still exist, so before the resize.
  for (size_t i = static_cast<size_t>(n); i < s->history.size(); ++i) {
    s->historyTokens -= messageTokens(s->history[i]);
  }
  s->history.resize(static_cast<size_t>(n));
  s->revisions.resize(static_cast<size_t>(n));
}

void Manager::Clear() {
  auto s = state_.lock();
  s->history.clear();
  s->revisions.clear();
  // The prompt, overhead, calibration and nextRevision stay as they are.
  s->historyTokens = 0;
}

void Manager::Replace(std::vector<llm::Message> messages) {
  auto s = state_.lock();
  s->history = std::move(messages);
  s->historyTokens = historyTokens(s->history);
  s->revisions.resize(s->history.size());
  // Messages are not compared with the old ones: even one with the same content gets a new
  // revision.
  for (uint64_t& r : s->revisions) r = s->nextRevision++;
}

void Manager::SetOverhead(int tokens) { state_.lock()->overhead = tokens; }
void Manager::SetContextSize(int tokens) { state_.lock()->contextSize = tokens; }
int Manager::ContextSize() const { return state_.lock()->contextSize; }
int Manager::LastReported() const { return state_.lock()->lastReported; }

int Manager::RawEstimate() const {
  auto s = state_.lock();
  return rawEstimate(s->system.content, s->historyTokens, s->overhead);
}

UsageEstimate Manager::Usage() const {
  auto s = state_.lock();
  int raw = rawEstimate(s->system.content, s->historyTokens, s->overhead);
  if (s->factor <= 0) return {.tokens = raw, .calibrated = false};
  // The product can reach twice INT_MAX, so it goes through 64 bits before it is capped.
  return {.tokens = saturate(static_cast<int64_t>(raw * s->factor)), .calibrated = true};
}

void Manager::RecordUsage(const llm::Usage& usage, int sentEstimate) {
  // Servers that report no usage leave the estimate uncalibrated.
  if (usage.promptTokens < 1 || sentEstimate < 1) return;
  auto s = state_.lock();
  s->lastReported = usage.promptTokens;
  // Usage multiplies the raw estimate, so sentEstimate has to be a raw one too; an already
  // calibrated figure would give a factor relative to itself. A report of 3000 against 1000 stores
  // 3000 in lastReported but a factor of 2.0.
  double factor = static_cast<double>(usage.promptTokens) / sentEstimate;
  s->factor = std::clamp(factor, minFactor, maxFactor);
}

int Manager::ElideToolOutputs(int keep) {
  auto s = state_.lock();
  std::vector<size_t> results;
  for (size_t i = 0; i < s->history.size(); ++i) {
    if (IsToolResult(s->history[i])) results.push_back(i);
  }
  // A negative keep counts as 0, and a keep beyond the number of results spares them all. Of three
  // results, keep 1 leaves k = 0 and 1 to elide, and keep 9 leaves none.
  size_t spared = std::min(results.size(), static_cast<size_t>(std::max(keep, 0)));
  int changed = 0;
  for (size_t k = 0; k + spared < results.size(); ++k) {
    llm::Message& m = s->history[results[k]];
    // An elided "tool" message keeps its role and is found again on the next pass; skipping it
    // keeps its revision and the returned count right. An elided text-protocol result no longer
    // starts with "TOOL_RESULTS", so it is not found again.
    if (m.content == elisionMarker) continue;
    // The old estimate comes off before the content changes and the new one goes on after. A
    // 1000-byte result without tool calls falls from 338 tokens to 28.
    s->historyTokens -= messageTokens(m);
    m.content = elisionMarker;
    s->historyTokens += messageTokens(m);
    s->revisions[results[k]] = s->nextRevision++;
    ++changed;
  }
  return changed;
}

SplitResult Manager::Split(int keepTokens) const {
  auto s = state_.lock();
  const std::vector<llm::Message>& h = s->history;
  // Walk from the end, so each tail's estimate is one addition; the earliest fitting cut point
  // wins, and the last cut point stands in when none fits.
  size_t cut = 0;
  size_t lastCandidate = 0;
  int64_t tail = 0;
  // Runs from the last index down to 1, and not at all for fewer than two messages. Position 0 is
  // left out because a cut there would leave nothing to summarize, which also frees 0 to mean
  // "none found" in cut and lastCandidate.
  for (size_t i = h.size(); i-- > 1;) {
    // Added before the cut point test, because messages that cannot be cut at still count in the
    // tail.
    tail += messageTokens(h[i]);
    if (!isCutPoint(h[i])) continue;
    if (lastCandidate == 0) lastCandidate = i;
    // The tail grows as i falls, so a later assignment is an earlier cut that still fits.
    if (tail <= keepTokens) cut = i;
  }
  if (lastCandidate == 0) return {};
  if (cut == 0) cut = lastCandidate;
  // Both parts are copies taken at this moment; a message added after this call is in neither of
  // them.
  return {.old = {h.begin(), h.begin() + static_cast<std::ptrdiff_t>(cut)},
          .kept = {h.begin() + static_cast<std::ptrdiff_t>(cut), h.end()},
          .ok = true};
}

}  // namespace tidewell::ctxmgr
