#pragma once

// A clock and an audit sink for tests of the conversation loop.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/conversation.h"

namespace tidewell::agent::testing {

// A clock that stands still until a test moves it.
class FakeClock : public Clock {
 public:
  timeutil::TimePoint Now() const override { return wall; }
  std::chrono::steady_clock::time_point Steady() const override { return steady; }

  timeutil::TimePoint wall{std::chrono::seconds(1700000000)};
  std::chrono::steady_clock::time_point steady{};
};

// Records every action and warning; masks each occurrence of `secret` as "***".
class FakeAudit : public AuditSink {
 public:
  void Action(const std::vector<audit::Field>& fields) override { actions.push_back(fields); }
  void Info(std::string_view line) override { infos.emplace_back(line); }
  void Warn(std::string_view line) override { warnings.emplace_back(line); }
  bool DebugEnabled() const override { return false; }
  void Debug(std::string_view) override {}
  std::string Redact(std::string_view text) override {
    std::string out(text);
    if (secret.empty()) return out;
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
    return out;
  }
  std::shared_ptr<const void> RedactionState() override {
    if (state_ == nullptr || *state_ != secret) {
      state_ = std::make_shared<const std::string>(secret);
    }
    return state_;
  }

  std::vector<std::vector<audit::Field>> actions;
  std::vector<std::string> infos;
  std::vector<std::string> warnings;
  std::string secret;

 private:
  std::shared_ptr<const std::string> state_;  // the secret the last token stood for
};

}  // namespace tidewell::agent::testing
