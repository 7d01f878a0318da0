// The knowledge tools end to end: the real tidewell binary against the scriptable model server;
// what remember and forget change in memoria.md is what the next request's system prompt shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each scripted reply answers one chat request, so an effect shows one request after the reply
// that asked for it: remember is reply 2 and appears in prompt 3, forget is reply 3 and is visible
// in prompt 4.
TEST(KnowledgeEndToEndTest, RememberedFactReachesTheNextPromptAndForgetRemovesIt) {
  ScratchProject p(ParseOrderedJSON(R"({"replies":[
      {"tool_calls":[{"name":"system_info","arguments":{}}]},
      {"tool_calls":[{"name":"remember","arguments":
          {"section":"Hosts","entry":"db01","facts":["IP: 10.10.10.15","Puerto: 5432"]}}]},
      {"tool_calls":[{"name":"forget","arguments":
          {"section":"hosts","entry":"DB01","reason":"retirado"}}]},
      "Inventario hecho.\nTASK_STATUS: DONE"]})")
                       .value(),
                   {.agentMD = "# Host\n\n```policy\nEXECUTION_MODE=guarded\nMAX_STEPS=6\n```\n"});
  p.Write("inventario.md", "Haz el inventario de la máquina.\n");

  ProgramResult run = p.Run();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Three tool calls and the final answer make four requests; the 1-based request numbers below
  // rely on that count.
  ASSERT_EQ(p.server().ChatRequests().size(), 4u);
  auto prompt = [&](size_t n) { return p.Messages(n)[0]["content"].get<std::string>(); };
  const std::string entry = "## Hosts\n\n### db01\n\n- IP: 10.10.10.15\n- Puerto: 5432";
  EXPECT_THAT(prompt(1), Not(HasSubstr("### db01")));
  EXPECT_THAT(p.LastMessage(2), HasSubstr("kernel: "));
  EXPECT_THAT(p.LastMessage(2), HasSubstr("network_interfaces:\n"));
  // Request 2 carries the result of system_info; remember is only the answer to it, so the entry
  // cannot be in this prompt yet.
  EXPECT_THAT(prompt(2), Not(HasSubstr("### db01")));
  EXPECT_THAT(prompt(3), HasSubstr(entry));
  // The forget call writes "hosts" and "DB01" where the stored names are "Hosts" and "db01", so
  // this also checks that letter case does not matter.
  EXPECT_THAT(prompt(4), Not(HasSubstr("### db01")));
  // Removing the last entry leaves its section heading in the file.
  EXPECT_EQ(p.Read("memoria.md"),
            "# memoria.md\n\nConocimiento persistente descubierto por tidewell.\n\n## Hosts\n");
  std::string log = p.Log();
  EXPECT_THAT(log, HasSubstr("action=\"tool:remember\" detail=\"remember Hosts/db01\""));
  EXPECT_THAT(log, HasSubstr("reason=\"retirado\""));
}

}  // namespace
}  // namespace tidewell::testing
