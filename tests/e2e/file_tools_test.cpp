// The file tools end to end: the real tidewell binary against the scriptable model server edits
// a configuration file outside its project with a validator, then restores it from the policy
// backup with copy_file; the console, agent.log and the files show each step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_project.h"
#include "tests/support/temp_dir.h"

namespace tidewell::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The value after "backup: " on the first such line of text, or "".
std::string backupNamedIn(const std::string& text) {
  size_t at = text.find("\nbackup: ");
  if (at == std::string::npos) return "";
  at += 9;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(FileToolsEndToEndTest, EditsWithAValidatorAndRestoresFromTheBackup) {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "project";
  const std::filesystem::path conf = dir.Write("etc/app.conf", "name=app\nport=80\n");
  const std::string original = "name=app\nport=80\n";
  ordered_json edit = {
      {"tool_calls",
       {{{"name", "edit_file"},
         {"arguments",
          {{"path", conf.string()},
           {"old_string", "port=80"},
           {"new_string", "port=8080"},
           {"validate", {{"command", "grep"}, {"args", {"-qx", "port=[0-9]*", "{file}"}}}},
           {"reason", "move to 8080"}}}}}}};
  // Answered only after a pause, so that the replies that need the backup's name are queued
  // before the next request comes.
  ordered_json look = {
      {"delay_ms", 1500},
      {"tool_calls", {{{"name", "stat"}, {"arguments", {{"path", conf.string()}}}}}}};
  ScratchProject p(ordered_json{{"replies", {edit, look}}},
                   {.agentMD = "# Host\n\n```policy\nEXECUTION_MODE=guarded\nMAX_STEPS=6\n"
                               "ALLOW_OUTSIDE_PROJECT_READ=true\nALLOW_OUTSIDE_PROJECT_WRITE=true\n"
                               "BACKUP_BEFORE_SYSTEM_EDIT=true\n```\n",
                    .root = root});
  p.Write("puerto.md", "Cambia el puerto de app.conf y luego restáuralo.\n");
  ModelServer& server = p.server();

  std::unique_ptr<StartedProgram> program = p.Start();
  ASSERT_TRUE(server.WaitForChatRequests(2, std::chrono::seconds(30)));
  const std::string edited = p.LastMessage(2);
  const std::string backup = backupNamedIn(edited);
  ASSERT_THAT(backup, StartsWith(conf.string() + ".tidewell.")) << edited;
  ASSERT_TRUE(server
                  .Add({{"tool_calls",
                         {{{"name", "copy_file"},
                           {"arguments",
                            {{"src", backup},
                             {"dst", conf.string()},
                             {"overwrite", true},
                             {"reason", "restore"}}}}}}})
                  .ok());
  ASSERT_TRUE(server.Add(ordered_json("Puerto restaurado.\nTASK_STATUS: DONE")).ok());
  ProgramResult run = program->Wait();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(server.ChatRequestCount(), 4u);

  // What the model saw: the validated edit with its diff and rollback, the file as edited,
  // and the restore, which backed up the edited file in turn.
  EXPECT_THAT(edited, HasSubstr(conf.string() + ": replaced (19 bytes)\nvalidation passed: grep\n"
                                                "change:\n"));
  EXPECT_THAT(edited, HasSubstr("-port=80\n+port=8080\n"));
  EXPECT_THAT(edited, HasSubstr("\nrollback: copy_file src=" + backup + " dst=" + conf.string() +
                                " overwrite=true"));
  EXPECT_THAT(p.LastMessage(3), HasSubstr("exists: true\ntype: file\n"));
  EXPECT_THAT(p.LastMessage(3), HasSubstr("\nsize: 19\n"));
  const std::string restored = p.LastMessage(4);
  EXPECT_THAT(restored, HasSubstr("copied " + backup + " to " + conf.string()));
  const std::string second = backupNamedIn(restored);
  ASSERT_THAT(second, StartsWith(conf.string() + ".tidewell.")) << restored;
  EXPECT_NE(second, backup);

  // The files: the original back in place, each backup holding what it replaced.
  EXPECT_EQ(ReadFile(conf), original);
  EXPECT_EQ(ReadFile(backup), original);
  EXPECT_EQ(ReadFile(second), "name=app\nport=8080\n");

  // The console and the audit log.
  EXPECT_THAT(run.out, HasSubstr("  → edit_file: " + conf.string() + "\n    ← ok: replaced " +
                                 conf.string() + " (19 bytes)\n      backup: " + backup + "\n"));
  EXPECT_THAT(run.out,
              HasSubstr("  → copy_file: " + backup + " -> " + conf.string() + "\n    ← ok: copy " +
                        backup + " -> " + conf.string() + "\n      backup: " + second + "\n"));
  const std::string log = p.Log();
  EXPECT_THAT(log, HasSubstr("action=\"tool:edit_file\" detail=\"replaced " + conf.string() +
                             " (19 bytes)\" result=\"ok\""));
  EXPECT_THAT(log, HasSubstr("backups=\"" + backup + "\" reason=\"move to 8080\" diff="));
  EXPECT_THAT(log, HasSubstr("action=\"tool:copy_file\" detail=\"copy " + backup + " -> " +
                             conf.string() + "\" result=\"ok\""));
  EXPECT_THAT(log, HasSubstr("files_changed=\"" + conf.string() + "\" backups=\"" + second +
                             "\" reason=\"restore\""));
}

}  // namespace
}  // namespace tidewell::testing
