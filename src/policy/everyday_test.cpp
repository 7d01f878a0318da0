// Guarded mode must stay useful: the read-only commands an administrator types every day are
// admitted, each with no more than the capabilities it needs, through the same checks the exec
// and shell tools make.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "policy/guard.h"
#include "policy/testing/everyday_table.h"
#include "tests/support/temp_dir.h"

namespace tidewell::policy {
namespace {

using everyday::Down;
using everyday::Everyday;
using everyday::kEveryday;
using everyday::kHarmlessConstructs;
using everyday::Net;
using everyday::None;
using everyday::Read;
using everyday::WriteEverydayProject;

class EverydayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    dir_->Write("agent.md", "x\n");
    dir_->Write("init.conf", "x\n");
    WriteEverydayProject(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static Guard guardFor(unsigned needs) {
    std::string body = "```policy\n";
    if ((needs & Read) != 0) body += "ALLOW_OUTSIDE_PROJECT_READ=true\n";
    if ((needs & Net) != 0) body += "ALLOW_NETWORK=true\n";
    if ((needs & Down) != 0) body += "ALLOW_DOWNLOADS=true\n";
    body += "```\n";
    Result<Policy> p = Parse(body);
    EXPECT_TRUE(p.ok());
    Result<Guard> g = NewGuard(p.ok() ? *p : Default(), dir_->path().string(), "agent.md");
    EXPECT_TRUE(g.ok());
    return std::move(g).value();
  }

  static std::string rooted(std::string s) {
    for (size_t at; (at = s.find("{root}")) != std::string::npos;) {
      s.replace(at, 6, dir_->path().string());
    }
    return s;
  }

  // "" when the shell tool's check admits the script, else why not.
  static std::string refusal(const Everyday& e) {
    Guard g = guardFor(e.needs);
    ToolCheck t = g.CheckShellCall(rooted(e.script), "");
    return t.verdict.allowed() ? "" : t.verdict.status.error().Message();
  }

  static testing::TempDir* dir_;
};

testing::TempDir* EverydayTest::dir_ = nullptr;

TEST_F(EverydayTest, EverydayCommandsAreAdmittedWithTheCapabilitiesTheyNeed) {
  EXPECT_GE(kEveryday.size(), 150u);
  for (const Everyday& e : kEveryday) {
    EXPECT_EQ(refusal(e), "") << e.script;
  }
}

// The same commands given to the exec tool as a program and its arguments, where they are
// single commands without shell syntax.
TEST_F(EverydayTest, ExecToolAdmitsTheSimpleOnes) {
  for (const Everyday& e : kEveryday) {
    if (e.script.find_first_of("|<>&;'\"$*=[") != std::string::npos) continue;
    std::vector<std::string> words;
    for (size_t at = 0; at < e.script.size();) {
      size_t end = std::min(e.script.find(' ', at), e.script.size());
      words.push_back(e.script.substr(at, end - at));
      at = end + 1;
    }
    Guard g = guardFor(e.needs);
    ToolCheck t = g.CheckExecCall(words[0], {words.begin() + 1, words.end()}, "");
    EXPECT_TRUE(t.verdict.allowed())
        << e.script << ": " << (t.verdict.allowed() ? "" : t.verdict.status.error().Message());
  }
}

// Each needs exactly its capability: without it the command is refused.
TEST_F(EverydayTest, OutsideReadsAndNetworkNeedTheirCapability) {
  for (const Everyday& e : kEveryday) {
    if (e.needs == None) continue;
    Everyday without = e;
    without.needs = None;
    EXPECT_NE(refusal(without), "") << e.script;
  }
}

class EverydayConstructTest : public EverydayTest,
                              public ::testing::WithParamInterface<Everyday> {};

TEST_P(EverydayConstructTest, IsAdmitted) { EXPECT_EQ(refusal(GetParam()), ""); }

INSTANTIATE_TEST_SUITE_P(Constructs, EverydayConstructTest,
                         ::testing::ValuesIn(kHarmlessConstructs));

}  // namespace
}  // namespace tidewell::policy
