// The knowledge tools (remember, forget, register_tool, find_program) run through the registry
// against a real Guard, logger and knowledge store on memoria.md files as operators leave them.

#include "tools/knowledge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "audit/logger.h"
#include "base/json.h"
#include "memory/memoria.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tests/support/policy_of.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/registry.h"
#include "tools/secrets.h"
#include "tools/testing/tool_env.h"

namespace tidewell::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tidewell::testing::PolicyOf;
using tidewell::testing::ReadFile;
using tidewell::testing::ScopedEnv;
using tidewell::testing::TempDir;

// The file that start-up creates in a new project.
const std::string kFresh = "# memoria.md\n\nConocimiento persistente descubierto por tidewell.\n";

// Runs each tool through call() from the base fixture, on a store whose memoria.md the tests write
// and read back directly. Because they go to the file and not through the store, the tests check
// what lands on disk rather than what the store believes.
class KnowledgeToolsTest : public testing::ToolProjectTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a called function ends just that function, so the macro is needed to
    // stop here before root_ and env_ are used half set up.
    ASSERT_NO_FATAL_FAILURE(ToolProjectTest::SetUp());
    store_ = std::make_unique<memory::Store>(root_ / "memoria.md");
    // env_ gets a bare pointer while store_ keeps ownership, so store_ has to stay alive for as
    // long as tools are called.
    env_.memory = store_.get();
    // A fixed clock makes the Registrada line that register_tool writes predictable:
    // 2026-03-04T05:06:07Z in the first registration.
    env_.now = [] { return timeutil::ParseRFC3339("2026-03-04T05:06:07Z").value(); };
    // The default policy does not grant ALLOW_SELF_TOOL_CREATION, so the tests that need
    // register_tool to work switch the policy themselves.
    usePolicy(policy::Default());
  }

  // The path is relative to the temporary directory, whose project subdirectory is root_; this is
  // the same file that memory() reads.
  void writeMemory(const std::string& content) { dir_.Write("project/memoria.md", content); }
  std::string memory() { return ReadFile(root_ / "memoria.md"); }
  std::string memoryPath() { return (root_ / "memoria.md").string(); }

  std::unique_ptr<memory::Store> store_;
};

// One call with the file before and after it. The strings are compared exactly, so a change in
// wording, blank lines or the order of reported facts fails the case.
struct KnowledgeCase {
  std::string name;
  // Empty means that there is no file at all before the call, not an empty one: the loop then
  // skips writing it.
  std::string before;
  std::string tool;
  json args;
  std::string output;
  std::string summary;
  std::string after;  // the file afterwards, byte for byte
  bool changed;       // the result names memoria.md as changed
};

// A file as an operator edits it: a preamble of their own, a fenced example holding heading-like
// lines, an indented heading, stray blank lines and labels in their own letter case.
const std::string kHandEdited =
    "# memoria.md\n"
    "\n"
    "Notas del operador.\n"
    "\n"
    "\n"
    "## Hosts\n"
    "\n"
    "### db01\n"
    "- ip: 10.10.10.15\n"
    "- puerto: 5432\n"
    "```\n"
    "## not a section\n"
    "### nor an entry\n"
    "```\n"
    "  ## indented, still part of db01\n"
    "\n"
    "\n"
    "### web01\n"
    "- IP: 10.10.10.20\n";

std::vector<KnowledgeCase> knowledgeCases() {
  return {
      {"NewEntryInFreshFile",
       kFresh,
       "remember",
       {{"section", "Hosts"}, {"entry", "db01"}, {"facts", {"IP: 10.10.10.15", "Puerto: 5432"}}},
       "new entry created\nadded: IP: 10.10.10.15\nadded: Puerto: 5432\n",
       "remember Hosts/db01",
       kFresh + "\n## Hosts\n\n### db01\n\n- IP: 10.10.10.15\n- Puerto: 5432\n",
       true},
      {"MissingFileIsCreated",
       "",
       "remember",
       {{"section", "Sistema"}, {"entry", "kernel"}, {"facts", {"Version: 6.1"}}},
       "new entry created\nadded: Version: 6.1\n",
       "remember Sistema/kernel",
       "## Sistema\n\n### kernel\n\n- Version: 6.1\n",
       true},
      {"HandEditedFileKeepsFenceAndIndentedHeading",
       kHandEdited,
       "remember",
       {{"section", "HOSTS"}, {"entry", "DB01"}, {"facts", {"IP: 10.10.10.16", "SO: Debian 12"}}},
       "added: SO: Debian 12\nupdated: IP: 10.10.10.16\n",
       "remember HOSTS/DB01",
       "# memoria.md\n\nNotas del operador.\n\n## Hosts\n\n### db01\n\n- IP: 10.10.10.16\n"
       "- puerto: 5432\n```\n## not a section\n### nor an entry\n```\n"
       "  ## indented, still part of db01\n\n\n- SO: Debian 12\n\n### web01\n\n- IP: 10.10.10.20\n",
       true},
      {"EverythingPresentLeavesFileUntouched",
       kHandEdited,
       "remember",
       {{"section", "hosts"}, {"entry", "web01"}, {"facts", {"ip: 10.10.10.20"}}},
       "nothing changed: all facts were already stored",
       "remember hosts/web01 (unchanged)",
       kHandEdited,
       false},
      {"ReplaceWithSameFactsRewritesEntry",
       kHandEdited,
       "remember",
       {{"section", "Hosts"},
        {"entry", "db01"},
        {"facts", {"ip: 10.10.10.15", "puerto: 5432"}},
        {"replace", true}},
       "added: ip: 10.10.10.15\nadded: puerto: 5432\n",
       "remember Hosts/db01",
       "# memoria.md\n\nNotas del operador.\n\n## Hosts\n\n### db01\n\n- ip: 10.10.10.15\n"
       "- puerto: 5432\n\n### web01\n\n- IP: 10.10.10.20\n",
       true},
      {"CrlfFileBecomesLineFeeds",
       "# memoria.md\r\n\r\n## Hosts\r\n\r\n### db01\r\n\r\n- IP: 10.0.0.1\r\n",
       "remember",
       {{"section", "Hosts"}, {"entry", "db01"}, {"facts", {"Rol: base de datos"}}},
       "added: Rol: base de datos\n",
       "remember Hosts/db01",
       "# memoria.md\n\n## Hosts\n\n### db01\n\n- IP: 10.0.0.1\n- Rol: base de datos\n",
       true},
      {"ForgetEntryInOtherLetterCase",
       kHandEdited,
       "forget",
       {{"section", "hosts"}, {"entry", "DB01"}, {"reason", "retirado"}},
       "removed",
       "forget hosts/DB01",
       "# memoria.md\n\nNotas del operador.\n\n## Hosts\n\n### web01\n\n- IP: 10.10.10.20\n",
       true},
      {"ForgetWholeSection",
       kHandEdited,
       "forget",
       {{"section", "Hosts"}},
       "removed",
       "forget Hosts/",
       "# memoria.md\n\nNotas del operador.\n",
       true},
      {"ForgetOfAnEntryInsideAFenceFindsNothing",
       kHandEdited,
       "forget",
       {{"section", "Hosts"}, {"entry", "nor an entry"}},
       "not found; nothing removed",
       "forget Hosts/nor an entry (not found)",
       kHandEdited,
       false},
      {"ForgetOfAMissingSectionFindsNothing",
       kHandEdited,
       "forget",
       {{"section", "not a section"}},
       "not found; nothing removed",
       "forget not a section/ (not found)",
       kHandEdited,
       false},
  };
}

TEST_F(KnowledgeToolsTest, RememberAndForgetOnRealFiles) {
  for (const KnowledgeCase& c : knowledgeCases()) {
    SCOPED_TRACE(c.name);
    // The cases share one project directory, so the previous case's file must go first; otherwise
    // the case that starts without a file would find one. Removing a file that is absent is not an
    // error.
    fs::remove(root_ / "memoria.md");
    if (!c.before.empty()) writeMemory(c.before);
    // The same store serves all cases while the file is swapped beneath it, so the expected
    // results hold only if a call works from the file's present content.
    ToolResult r = call(c.tool, c.args);
    // Success is expected even where nothing was found or changed: a forget without a match
    // reports it in its output and summary, not as a failure.
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(memory(), c.after);
    if (c.changed) {
      EXPECT_THAT(r.filesChanged, ElementsAre(store_->Path().string()));
    } else {
      // Naming the file here would announce a rewrite that did not happen.
      EXPECT_THAT(r.filesChanged, IsEmpty());
    }
  }
}

TEST_F(KnowledgeToolsTest, OperatorEditsBetweenCallsAreKept) {
  writeMemory(kFresh);
  ASSERT_TRUE(
      call("remember", {{"section", "Hosts"}, {"entry", "db01"}, {"facts", {"IP: 1.1.1.1"}}}).ok);
  // The operator edits the file by hand while the run goes on.
  std::string edited = memory() + "- nota: migrar en abril\n\n## Decisiones\n\nUsar nftables.\n";
  // The text so far ends with db01's last fact, so the appended "- nota" line becomes part of that
  // entry, and "## Decisiones" then opens a section holding plain prose and no entries.
  writeMemory(edited);
  ToolResult r =
      call("remember", {{"section", "hosts"}, {"entry", "db01"}, {"facts", {"ip: 2.2.2.2"}}});
  EXPECT_EQ(r.output, "updated: ip: 2.2.2.2\n");
  // The IP line is replaced in its place, ahead of the operator's note, and the section after it
  // comes through unchanged.
  EXPECT_EQ(memory(), kFresh +
                          "\n## Hosts\n\n### db01\n\n- ip: 2.2.2.2\n- nota: migrar en abril\n\n"
                          "## Decisiones\n\nUsar nftables.\n");
  // An empty entry selects the whole section, just as leaving the argument out does, and the
  // section name is matched without regard to case.
  r = call("forget", {{"section", "decisiones"}, {"entry", ""}});
  EXPECT_EQ(r.output, "removed");
  // The blank line that separated the removed section goes with it, so the file ends with a single
  // line feed.
  EXPECT_EQ(memory(),
            kFresh + "\n## Hosts\n\n### db01\n\n- ip: 2.2.2.2\n- nota: migrar en abril\n");
}

TEST_F(KnowledgeToolsTest, ForgetRecordsItsReason) {
  writeMemory("## Hosts\n\n### db01\n\n- IP: 1.1.1.1\n");
  ToolResult r = call("forget", {{"section", "Hosts"}, {"entry", "db01"}, {"reason", "apagado"}});
  // The reason travels in the result's audit fields, not in the output, and must also reach the
  // agent log, where its value is quoted.
  EXPECT_EQ(r.audit, (std::vector<audit::Field>{{"reason", "apagado"}}));
  EXPECT_THAT(agentLog(), HasSubstr("reason=\"apagado\""));
}

TEST_F(KnowledgeToolsTest, SecretLookingFactIsRefusedAndLeftOutOfTheLog) {
  writeMemory(kFresh);
  // The fact is 47 characters long, so the error shows its first 40, up to "staple-a", followed by
  // "...".
  const std::string fact = "Password: correct-horse-battery-staple-and-more";
  // The harmless fact comes first on purpose: a tool that stored facts one by one would have
  // written it before meeting the refused one.
  ToolResult r = call("remember",
                      {{"section", "Hosts"}, {"entry", "db01"}, {"facts", {"IP: 10.0.0.1", fact}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output,
            "error: fact \"Password: correct-horse-battery-staple-a...\" looks like a credential; "
            "store a reference to where it is kept, or set sensitive=true if keeping it is "
            "strictly necessary");
  EXPECT_EQ(r.summary, "remember Hosts/db01: refused a fact that looks like a credential");
  EXPECT_EQ(memory(), kFresh);  // not even the harmless fact before it
  // The audit field tells the two outcomes apart: "refused" here, "true" when the caller insisted
  // and the fact was stored.
  EXPECT_EQ(r.audit, (std::vector<audit::Field>{{"sensitive", "refused"}}));
  EXPECT_THAT(agentLog(), HasSubstr("tool remember args=(withheld: may hold a credential)"));
  // Searching for a fragment also catches a shortened copy, which a search for the whole password
  // would miss.
  EXPECT_THAT(agentLog(), Not(HasSubstr("correct-horse")));

  // A reference to where the password is kept is no credential.
  r = call("remember", {{"section", "Hosts"},
                        {"entry", "db01"},
                        {"facts", {"Password: secret-tool lookup service db01"}}});
  // The label is the same as in the refused fact and sensitive is not set, so the value must have
  // decided the outcome, not the label alone.
  EXPECT_TRUE(r.ok) << r.output;
}

TEST_F(KnowledgeToolsTest, SensitiveFactIsStoredButNotLogged) {
  writeMemory(kFresh);
  ToolResult r = call("remember", {{"section", "Hosts"},
                                   {"entry", "db01"},
                                   {"facts", {"Token: tok-4711-abcdef"}},
                                   {"sensitive", true}});
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.audit, (std::vector<audit::Field>{{"sensitive", "true"}}));
  EXPECT_EQ(memory(), kFresh + "\n## Hosts\n\n### db01\n\n- Token: tok-4711-abcdef\n");
  // One copy of the log serves the checks below: the call must still be recorded, with its
  // sensitive mark, while its arguments are withheld.
  std::string log = agentLog();
  EXPECT_THAT(log, HasSubstr("action=\"tool:remember\""));
  EXPECT_THAT(log, HasSubstr("sensitive=\"true\""));
  EXPECT_THAT(log, HasSubstr("tool remember args=(withheld: may hold a credential)"));
  EXPECT_THAT(log, Not(HasSubstr("tok-4711")));

  // The dry run uses a different token, so the last log check cannot be confused with the call
  // that was really carried out.
  env_.dryRun = true;
  r = call("remember", {{"section", "Hosts"},
                        {"entry", "db02"},
                        {"facts", {"Token: tok-4712-abcdef"}},
                        {"sensitive", true}});
  EXPECT_EQ(r.output,
            "DRY-RUN: not executed. Would store in memoria.md under Hosts/db02: Token: "
            "tok-4712-abcdef");
  // The output repeats the fact to the caller, but the summary leaves it out.
  EXPECT_EQ(r.summary, "dry-run: remember Hosts/db02 (sensitive facts not shown)");
  EXPECT_THAT(agentLog(), Not(HasSubstr("tok-4712")));
}

TEST_F(KnowledgeToolsTest, SessionSecretIsStoredMasked) {
  writeMemory(kFresh);
  ASSERT_TRUE(secrets_->Set("db_admin", "Sup3rS3cretValue").ok());
  // The mask is taken from the logger instead of being spelled out, so the test does not depend on
  // what a mask looks like.
  const std::string masked = log_->Redact("Sup3rS3cretValue");
  // Without this check an unmasked value would slip through: the expected file text below would
  // then contain the secret itself and match a file that leaked it.
  ASSERT_NE(masked, "Sup3rS3cretValue");
  ToolResult r = call("remember", {{"section", "Hosts"},
                                   {"entry", "db01"},
                                   {"facts", {"Clave: Sup3rS3cretValue", "Usuario: admin"}},
                                   {"sensitive", true}});
  ASSERT_TRUE(r.ok) << r.output;
  // Setting sensitive lifts the refusal but not the masking. Only the secret's own characters are
  // replaced; the label and the other fact stay as given.
  EXPECT_EQ(memory(),
            kFresh + "\n## Hosts\n\n### db01\n\n- Clave: " + masked + "\n- Usuario: admin\n");
  EXPECT_THAT(ReadFile(root_ / "memoria.md"), Not(HasSubstr("Sup3rS3cretValue")));
}

TEST_F(KnowledgeToolsTest, DryRunDescribesAndWritesNothing) {
  writeMemory(kHandEdited);
  env_.dryRun = true;
  ToolResult r =
      call("remember",
           {{"section", "Hosts"}, {"entry", "db01"}, {"facts", {"IP: 10.0.0.9", "Rol: db"}}});
  EXPECT_EQ(r.output,
            "DRY-RUN: not executed. Would store in memoria.md under Hosts/db01: IP: 10.0.0.9; "
            "Rol: db");
  // A dry run reports exit code -1, unlike the 0 of a call that was carried out.
  EXPECT_EQ(r.exitCode, -1);
  r = call("forget", {{"section", "Hosts"}, {"entry", "db01"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.output, "DRY-RUN: not executed. Would forget Hosts/db01");
  EXPECT_EQ(r.summary, "dry-run: forget Hosts/db01");
  EXPECT_THAT(r.filesChanged, IsEmpty());
  // Comparing with the untidied text shows that the file was not even rewritten in normal form.
  EXPECT_EQ(memory(), kHandEdited);
}

TEST_F(KnowledgeToolsTest, WithoutAStoreNothingIsWritten) {
  // Only the pointer the tools see is cleared; store_ still exists, so the error must come from
  // the tools' own check of it.
  env_.memory = nullptr;
  for (const char* tool : {"remember", "forget"}) {
    SCOPED_TRACE(tool);
    ToolResult r = call(tool, {{"section", "S"}, {"entry", "e"}, {"facts", {"a"}}});
    // The first call passes facts to both tools. For forget its result is thrown away and replaced
    // by a call with just the section and entry, which is the one checked below.
    if (std::string_view(tool) == "forget") {
      r = call(tool, {{"section", "S"}, {"entry", "e"}});
    }
    EXPECT_EQ(r.output, "error: memory store not available");
    EXPECT_EQ(r.summary, std::string(tool) + ": memory store not available");
  }
  EXPECT_FALSE(fs::exists(root_ / "memoria.md"));
}

TEST_F(KnowledgeToolsTest, RegisterToolNeedsTheCapabilityBeforeAnythingElse) {
  // The path names a script that does not exist, so two things are wrong at once and the answer
  // shows which is checked first: the capability.
  ToolResult r = call(
      "register_tool",
      {{"name", "check_cert"}, {"path", "tools/missing.sh"}, {"description", "d"}, {"usage", "u"}});
  EXPECT_TRUE(r.denied);
  EXPECT_EQ(r.output,
            "error: denied by policy: register_tool requires ALLOW_SELF_TOOL_CREATION=true");

  // Now only the missing script is left to fail, so the same arguments get past the policy and end
  // in an ordinary error, not a denial.
  usePolicy(PolicyOf("ALLOW_SELF_TOOL_CREATION=true\n"));
  r = call(
      "register_tool",
      {{"name", "check_cert"}, {"path", "tools/missing.sh"}, {"description", "d"}, {"usage", "u"}});
  EXPECT_FALSE(r.denied);
  // A relative path is resolved against the project root, as the full path in the message shows.
  EXPECT_EQ(r.output, "error: tool not found: stat " + (root_ / "tools/missing.sh").string() +
                          ": no such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "memoria.md"));
}

TEST_F(KnowledgeToolsTest, RegisterToolDocumentsAndUpdatesInPlace) {
  usePolicy(PolicyOf("ALLOW_SELF_TOOL_CREATION=true\n"));
  writeMemory(kFresh);
  fs::path script = dir_.Write("project/tools/check_cert.sh", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  ToolResult r = call("register_tool", {{"name", "check_cert"},
                                        {"path", "tools/check_cert.sh"},
                                        {"description", "comprueba certificados"},
                                        {"usage", "tools/check_cert.sh <host> <port>"}});
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.output, "registered in memoria.md under Herramientas/check_cert");
  EXPECT_EQ(r.summary, "register_tool check_cert");
  EXPECT_THAT(r.filesChanged, ElementsAre(store_->Path().string()));
  // The part that both registrations share. The script is given first as a relative and later as
  // an absolute path, yet Ruta holds the absolute path both times.
  const std::string head = kFresh +
                           "\n## Herramientas\n\n### check_cert\n\n- Ruta: " + script.string() +
                           "\n- Descripción: comprueba certificados\n";
  // Ejecutable follows the file's mode, 0755 at this point, and Registrada comes from the
  // fixture's clock.
  EXPECT_EQ(memory(), head +
                          "- Uso: tools/check_cert.sh <host> <port>\n- Ejecutable: true\n"
                          "- Registrada: 2026-03-04T05:06:07Z\n");

  // Registered again, later, no longer executable and with a language: each line in place.
  ::chmod(script.c_str(), 0644);
  // Moving the clock makes an updated Registrada line distinguishable from one left over from the
  // first registration.
  env_.now = [] { return timeutil::ParseRFC3339("2026-03-05T00:00:00Z").value(); };
  r = call("register_tool", {{"name", "check_cert"},
                             {"path", script.string()},
                             {"description", "comprueba certificados"},
                             {"usage", "sh tools/check_cert.sh <host> <port>"},
                             {"language", "Shell"}});
  ASSERT_TRUE(r.ok) << r.output;
  // Uso, Ejecutable and Registrada change where they stand; Lenguaje had no line before, so it is
  // appended after them.
  EXPECT_EQ(memory(), head +
                          "- Uso: sh tools/check_cert.sh <host> <port>\n- Ejecutable: false\n"
                          "- Registrada: 2026-03-05T00:00:00Z\n- Lenguaje: Shell\n");

  env_.dryRun = true;
  r = call(
      "register_tool",
      {{"name", "check_cert"}, {"path", script.string()}, {"description", "x"}, {"usage", "y"}});
  EXPECT_EQ(r.output, "DRY-RUN: not executed. Would register tool check_cert in memoria.md");
}

TEST_F(KnowledgeToolsTest, FindProgramLooksAlongPathAndHintsAtPackages) {
  // Three executable scripts and a pacman without execute permission make up all that the search
  // can find.
  fs::path bin = dir_.path() / "bin";
  for (const char* name : {"apt-cache", "dnf", "nft"}) {
    ::chmod(dir_.Write(std::string("bin/") + name, "#!/bin/sh\n").c_str(), 0755);
  }
  ::chmod(dir_.Write("bin/pacman", "not executable\n").c_str(), 0644);
  // PATH holds this directory alone, so programs installed on the machine running the test cannot
  // change the result.
  ScopedEnv path("PATH", bin.string());

  ToolResult r = call("find_program", {{"names", {"nft", "dig"}}});
  // A missing program is an answer, not a failure: dig is absent, yet the call succeeds with exit
  // code 0.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.summary, "find_program: 1/2 found");
  // Hints appear only for package tools that can be run: apt-cache and dnf get a line each, while
  // pacman, present but with mode 0644, gets none.
  EXPECT_EQ(r.output, "nft: " + (bin / "nft").string() +
                          "\n"
                          "dig: NOT FOUND\n"
                          "\n"
                          "To find the package that provides a missing program:\n"
                          "  apt-cache search <name>   (or install apt-file for exact file "
                          "search)\n"
                          "  dnf provides '*/bin/<name>'\n"
                          "Prefer distribution packages over upstream builds (§42, §45).\n");

  // A name with a slash is a path; all found: no hints.
  r = call("find_program", {{"names", {(bin / "dnf").string()}}});
  EXPECT_EQ(r.output, (bin / "dnf").string() + ": " + (bin / "dnf").string() + "\n");
  EXPECT_EQ(r.summary, "find_program: 1/1 found");

  // An empty list is rejected rather than reported as 0/0 found.
  r = call("find_program", {{"names", json::array()}});
  EXPECT_EQ(r.output, "error: names is required");
  EXPECT_EQ(r.summary, "find_program: names is required");
}

TEST_F(KnowledgeToolsTest, RegistryOffersTheFiveTools) {
  std::vector<std::string> names = registry_->Names();
  for (const char* name : {"system_info", "remember", "forget", "register_tool", "find_program"}) {
    // Contains leaves room for other tools in the registry; only the absence of one of these
    // fails.
    EXPECT_THAT(names, ::testing::Contains(name));
  }
  // The schema is compared as text: compact JSON with its keys in alphabetical order. A tool
  // without arguments still states that it accepts no additional ones.
  EXPECT_THAT(registry_->Describe(),
              HasSubstr("- system_info: Report OS, kernel, architecture, hostname, CPU, memory, "
                        "uptime, privileges (uid/euid, sudo/doas), init system, package managers, "
                        "mounted filesystems and network interfaces. Read-only.\n  arguments "
                        "schema: {\"additionalProperties\":false,\"properties\":{},"
                        "\"type\":\"object\"}\n"));
  EXPECT_THAT(registry_->Describe(),
              HasSubstr("\"usage\":{\"description\":\"how to run it, e.g. tools/check_cert.sh "
                        "\\u003chost\\u003e \\u003cport\\u003e\",\"type\":\"string\"}},"
                        "\"required\":[\"name\",\"path\",\"description\",\"usage\"],"
                        "\"type\":\"object\"}"));
  // The schema's ban on additional properties is enforced at the call: an unknown field is an
  // error that names the field, not something silently ignored.
  ToolResult r = call("system_info", {{"verbose", true}});
  EXPECT_THAT(r.output, HasSubstr("error: invalid arguments: unknown field \"verbose\""));
}

}  // namespace
}  // namespace tidewell::tools
