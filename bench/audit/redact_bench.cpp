// Logger::Redact on 10 MiB of tool output with 20 registered secrets, next to the two obvious
// alternatives: one RE2 alternation of all secrets, and one ReplaceAll pass per secret.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audit/logger.h"
#include "base/text.h"

namespace {

using tidewell::audit::Logger;

constexpr size_t textSize = 10 * 1024 * 1024;
constexpr size_t secretEvery = 8 * 1024;  // about 1280 occurrences in the text

struct Secret {
  std::string secret;
  std::string masked;
};

std::string randomToken(std::mt19937& rng, size_t len) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < len; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
  return s;
}

// Ten API keys sharing "sk-", five tokens sharing "ghp_", five passwords.
const std::vector<Secret>& secrets() {
  static const std::vector<Secret> all = [] {
    std::mt19937 rng(1);
    std::vector<Secret> v;
    for (int i = 0; i < 10; ++i) v.push_back({"sk-" + randomToken(rng, 45), "sk-abc...xyz"});
    for (int i = 0; i < 5; ++i) v.push_back({"ghp_" + randomToken(rng, 36), "ghp_...xyz"});
    for (int i = 0; i < 5; ++i) v.push_back({"P@ss-" + randomToken(rng, 9), "***"});
    return v;
  }();
  return all;
}

// Log-like lines: words, paths, hex ids, key=value pairs, and now and then a secret.
std::string toolOutput(bool withSecrets) {
  static const char* words[] = {"systemd",
                                "started",
                                "session",
                                "of",
                                "user",
                                "root",
                                "kernel:",
                                "eth0:",
                                "link",
                                "is",
                                "up",
                                "sshd[812]:",
                                "accepted",
                                "key",
                                "for",
                                "from",
                                "port",
                                "ssh2",
                                "sk",
                                "skipping",
                                "gh",
                                "PATH",
                                "/usr/lib/x86_64-linux-gnu/libssl.so.3",
                                "status=0/SUCCESS"};
  std::mt19937 rng(2);
  std::string text;
  text.reserve(textSize + 256);
  size_t nextSecret = secretEvery;
  while (text.size() < textSize) {
    text += words[rng() % std::size(words)];
    text += rng() % 7 == 0 ? "\n" : " ";
    if (rng() % 11 == 0) text += "id=" + randomToken(rng, 16) + " ";
    if (withSecrets && text.size() >= nextSecret) {
      text += "token=" + secrets()[rng() % secrets().size()].secret + " ";
      nextSecret += secretEvery;
    }
  }
  text.resize(textSize);
  return text;
}

std::unique_ptr<Logger> redactor() {
  static std::ostringstream console;
  std::unique_ptr<Logger> logger = std::move(Logger::New(console, "", false)).value();
  for (const Secret& s : secrets()) logger->AddSecret(s.secret, s.masked);
  return logger;
}

void runRedact(benchmark::State& state, const std::string& text) {
  std::unique_ptr<Logger> logger = redactor();
  for (auto _ : state) benchmark::DoNotOptimize(logger->Redact(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RedactWithSecrets(benchmark::State& state) {
  static const std::string text = toolOutput(true);
  runRedact(state, text);
}

void BM_RedactWithoutSecrets(benchmark::State& state) {
  static const std::string text = toolOutput(false);
  runRedact(state, text);
}

// Every position starts like ten of the secrets, so each one is compared at each position.
void BM_RedactAdversarial(benchmark::State& state) {
  static const std::string text = [] {
    std::string t;
    while (t.size() < textSize) t += "sk-";
    t.resize(textSize);
    return t;
  }();
  runRedact(state, text);
}

// One alternation of all secrets, each in its own group so that its mask can be chosen; RE2's
// leftmost-first alternation gives the same answer as the redactor.
void BM_RE2Alternation(benchmark::State& state) {
  static const std::string text = toolOutput(true);
  std::string pattern;
  for (const Secret& s : secrets()) {
    pattern += (pattern.empty() ? "(" : "|(") + RE2::QuoteMeta(s.secret) + ")";
  }
  RE2 re(pattern);
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups) + 1);
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (re.Match(text, pos, text.size(), RE2::UNANCHORED, match.data(), groups + 1)) {
      size_t start = static_cast<size_t>(match[0].data() - text.data());
      out.append(text, pos, start - pos);
      int g = 1;
      while (match[static_cast<size_t>(g)].data() == nullptr) ++g;
      out += secrets()[static_cast<size_t>(g - 1)].masked;
      pos = start + match[0].size();
    }
    out.append(text, pos);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One full pass over the text per secret: what the redactor avoids.
void BM_ReplaceAllPerSecret(benchmark::State& state) {
  static const std::string text = toolOutput(true);
  for (auto _ : state) {
    std::string out = text;
    for (const Secret& s : secrets()) out = tidewell::text::ReplaceAll(out, s.secret, s.masked);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_RedactWithSecrets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactWithoutSecrets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactAdversarial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RE2Alternation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceAllPerSecret)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
