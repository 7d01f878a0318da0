/*
 * Runs scripted tools through a real Registry and a real logger, then checks the three places
 * where a call leaves traces: the returned ToolResult, the argument texts the tool received, and
 * the lines of agent.log in a temporary directory. A test in the fixture first adds its tools,
 * then builds the registry from them, then executes calls by name. The later tests need no
 * registry: they pin down the helpers that tools share for decoding arguments, shaping results,
 * clipping text, building schemas and reading the clock. Expected texts are mostly spelled out in
 * full, so a change of wording or field order fails here.
 */
#include "tools/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include "audit/logger.h"
#include "base/json.h"
#include "base/text.h"
#include "tests/support/temp_dir.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

using RunFn = std::function<ToolResult(const Context&, const Env&, std::string_view)>;

// A tool whose behaviour the test scripts; it records the argument text of every call.
class FakeTool : public Tool {
 public:
  FakeTool(std::string name, RunFn run, json schema = obj(json::object()),
           std::string description = "a fake tool")
      : name_(std::move(name)),
        run_(std::move(run)),
        schema_(std::move(schema)),
        description_(std::move(description)) {}

  std::string Description() const override { return description_; }
  std::string Name() const override { return name_; }
  ToolResult Run(const Context& ctx, const Env& env, std::string_view args) const override {
    // The view is only good for the duration of the call, so the text is copied into the record.
    calls->push_back(std::string(args));
    return run_(ctx, env, args);
  }
  json Schema() const override { return schema_; }

  // Shared, so a test can still read the record after the tool itself has moved into the registry.
  // The pointer also lets the const Run append to the vector it points at.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

 private:
  std::string name_;
  RunFn run_;
  json schema_;
  std::string description_;
};

// A successful result. The flag has to be set by hand because a default ToolResult counts as
// failed; the exit code keeps its default, which the audit record shows as 0.
ToolResult okResult(std::string output, std::string summary) {
  ToolResult r;
  r.ok = true;
  r.output = std::move(output);
  r.summary = std::move(summary);
  return r;
}

// Gives each test its own log file, environment and list of tools. Add tools first and call
// build() after that, since the registry takes its tools only at construction.
class RegistryTest : public ::testing::Test {
 protected:
  // The logger has to be in env_ before build(), because the Registry constructor aborts on an
  // environment without one. A failed assertion here keeps the test body from running with a null
  // logger.
  void SetUp() override {
    tidewell::Result<std::unique_ptr<audit::Logger>> made =
        audit::Logger::New(console_, dir_.path() / "agent.log", true);
    ASSERT_TRUE(made.ok());
    log_ = std::move(made).value();
    env_.log = log_.get();
  }

  // Adds a tool and returns the record of its calls.
  std::shared_ptr<std::vector<std::string>> add(std::string name, RunFn run,
                                                json schema = obj(json::object()),
                                                std::string description = "a fake tool") {
    auto tool = std::make_unique<FakeTool>(std::move(name), std::move(run), std::move(schema),
                                           std::move(description));
    // Taken before the move below, after which the local pointer no longer owns a tool to ask.
    std::shared_ptr<std::vector<std::string>> calls = tool->calls;
    tools_.push_back(std::move(tool));
    return calls;
  }

  // Moves the tools out of the fixture, so call it once per test. The registry keeps a pointer to
  // env_ and not a copy; the fixture outlives the local registry, and a later change to env_ is
  // seen by the next call.
  Registry build() { return Registry(env_, std::move(tools_)); }

  std::string logText() { return ReadFile(dir_.path() / "agent.log"); }

  // The key/value part of every ACTION record, without the time stamp.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    std::istringstream in(logText());
    std::string line;
    while (std::getline(in, line)) {
      // The marker is 8 bytes long with its two spaces, hence the offset of 8 below. Debug lines,
      // error lines and the stack lines of an exception lack it and are skipped.
      size_t at = line.find(" ACTION ");
      if (at != std::string::npos) out.push_back(line.substr(at + 8));
    }
    return out;
  }

  // Members are destroyed in reverse order: the logger goes before the console stream it was given
  // and before the directory that holds its file. Keep dir_ and console_ ahead of log_.
  TempDir dir_;
  std::ostringstream console_;
  std::unique_ptr<audit::Logger> log_;
  Env env_;
  std::vector<std::unique_ptr<Tool>> tools_;
};

// A script that ignores its arguments and returns a copy of r on every call. The lambda holds its
// own copy, so temporaries such as answer({}) are fine.
RunFn answer(const ToolResult& r) {
  return [r](const Context&, const Env&, std::string_view) { return r; };
}

// Tools are added in an order that differs from the expected one. Byte order puts capitals first,
// so "Beta" precedes "alpha", and the names, the listing and the native declarations must all
// agree on it.
TEST_F(RegistryTest, ListsToolsInByteOrder) {
  add("zeta", answer({}), obj({{"path", str("file <b> & co")}}, "path"), "Last one.");
  add("alpha", answer({}), obj(json::object()), "First one.");
  add("Beta", answer({}), obj({{"n", num("count")}, {"all", boolean("every")}}), "Upper.");
  Registry registry = build();

  EXPECT_THAT(registry.Names(), ElementsAre("Beta", "alpha", "zeta"));
  EXPECT_EQ(registry.Describe(),
            "- Beta: Upper.\n  arguments schema: {\"additionalProperties\":false,\"properties\":"
            "{\"all\":{\"description\":\"every\",\"type\":\"boolean\"},\"n\":{\"description\":"
            "\"count\",\"type\":\"integer\"}},\"type\":\"object\"}\n"
            "- alpha: First one.\n  arguments schema: {\"additionalProperties\":false,"
            "\"properties\":{},\"type\":\"object\"}\n"
            "- zeta: Last one.\n  arguments schema: {\"additionalProperties\":false,\"properties\":"
            "{\"path\":{\"description\":\"file \\u003cb\\u003e \\u0026 co\",\"type\":\"string\"}},"
            "\"required\":[\"path\"],\"type\":\"object\"}\n");

  std::vector<llm::Tool> specs = registry.Specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[2].type, "function");
  EXPECT_EQ(specs[2].function.name, "zeta");
  EXPECT_EQ(specs[2].function.description, "Last one.");
  // Compared as a JSON value, not as text: the declaration carries the plain characters, and
  // escaping happens only on encoding.
  EXPECT_EQ(specs[2].function.parameters, obj({{"path", str("file <b> & co")}}, "path"));
  EXPECT_EQ(specs[0].function.name, "Beta");
}

// An unknown name returns before the debug line and the audit record are written, so the log stays
// empty. The tab in the name tells the two texts apart: the output quotes it as \t, while the
// summary carries the raw name.
TEST_F(RegistryTest, UnknownToolListsEveryNameAndLogsNothing) {
  add("write_file", answer({}));
  add("exec", answer({}));
  Registry registry = build();
  ToolResult r = registry.Execute(Context::Background(), "t.md", "run\tit", "{}");
  EXPECT_EQ(r.output, "error: unknown tool \"run\\tit\"; available tools: exec, write_file");
  EXPECT_EQ(r.summary, "unknown tool run\tit");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(logText(), "");
}

TEST_F(RegistryTest, ArgumentTextIsTrimmedAndMustBeAJSONObject) {
  std::shared_ptr<std::vector<std::string>> calls = add("probe", answer(okResult("fine", "probe")));
  Registry registry = build();
  // Blank text stands for a call without arguments: after trimming, Execute replaces it with "{}",
  // and that is what the tool receives.
  for (std::string_view blank : {"", "  \n\t "}) {
    EXPECT_TRUE(registry.Execute(Context::Background(), "t", "probe", blank).ok);
  }
  EXPECT_TRUE(registry.Execute(Context::Background(), "t", "probe", " {\"a\": [1]}\n").ok);
  EXPECT_THAT(*calls, ElementsAre("{}", "{}", "{\"a\": [1]}"));

  // 302 bytes, so the error message shows the first 200 followed by dots.
  std::string longArray = "[" + std::string(300, '1') + "]";
  // Two checks are covered. An array, a string, a number and null fail on the first byte, which
  // must be an opening brace; the cut-off object and the two objects in a row pass that test but
  // are not one complete JSON value. Outer blanks are gone from the text shown.
  const std::pair<std::string, std::string> refused[] = {
      {"[1, 2]", "[1, 2]"},
      {" \"text\" ", "\"text\""},
      {"42", "42"},
      {"null", "null"},
      {"{\"a\":", "{\"a\":"},
      {"{} {}", "{} {}"},
      {longArray, longArray.substr(0, 200) + "..."},
  };
  for (const auto& [args, shown] : refused) {
    SCOPED_TRACE(args);
    ToolResult r = registry.Execute(Context::Background(), "t", "probe", args);
    EXPECT_EQ(r.output, "error: arguments for probe must be a JSON object, got: " + shown);
    EXPECT_EQ(r.summary, "invalid arguments");
    EXPECT_EQ(r.exitCode, -1);
  }
  // Still the three calls from above: a refused argument text never reaches the tool.
  EXPECT_EQ(calls->size(), 3u);
  EXPECT_THAT(actions().size(), 3u);  // only the calls that ran are audited
}

TEST_F(RegistryTest, ArgumentTextOfExactlyFortyMiBIsAccepted) {
  std::shared_ptr<std::vector<std::string>> calls = add("big", answer(okResult("", "big")));
  Registry registry = build();
  // {"a":"xxx...x"} of exactly maxArgsBytes bytes, then one byte more.
  std::string exact = "{\"a\":\"" + std::string(maxArgsBytes - 8, 'x') + "\"}";
  // The frame around the x's takes 8 bytes, 6 before and 2 after, so maxArgsBytes - 8 letters hit
  // the limit exactly and one more letter gives 41943041. The literal also catches an unintended
  // change of the constant.
  ASSERT_EQ(exact.size(), 41943040u);
  EXPECT_TRUE(registry.Execute(Context::Background(), "t", "big", exact).ok);
  std::string over = "{\"a\":\"" + std::string(maxArgsBytes - 7, 'x') + "\"}";
  ToolResult r = registry.Execute(Context::Background(), "t", "big", over);
  EXPECT_EQ(r.output, "error: arguments for big are too large (41943041 bytes, max 41943040)");
  EXPECT_EQ(r.summary, "arguments too large");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(calls->size(), 1u);
  // The size is checked before the text is parsed: an oversized text is refused as too large
  // whatever it holds.
  std::string overArray(maxArgsBytes + 1, '[');
  // The result is not valid JSON, so a registry that parsed first would answer "invalid arguments"
  // instead.
  overArray[0] = '{';
  r = registry.Execute(Context::Background(), "t", "big", overArray);
  EXPECT_EQ(r.summary, "arguments too large");
  EXPECT_EQ(calls->size(), 1u);
}

// The audit record's detail is cut to 500 bytes without splitting a character, so the record
// shows the text and not a broken byte escaped as \xNN.
TEST_F(RegistryTest, AuditDetailIsCutAtACharacterBoundary) {
  // The two-byte character occupies bytes 500 and 501, so a plain cut at 500 would keep half of
  // it. The clip steps back to 499 bytes and then adds the dots.
  std::string summary = std::string(499, 's') + "\xc3\xa9" + std::string(10, 't');
  add("wide", answer(okResult("", summary)));
  Registry registry = build();
  // Only the audit record is shortened; the caller gets the summary whole.
  EXPECT_EQ(registry.Execute(Context::Background(), "t", "wide", "{}").summary, summary);
  std::vector<std::string> records = actions();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0], HasSubstr(" detail=\"" + std::string(499, 's') + "...\" result=\"ok\""));
}

// Covers the three result words: ok, error and denied. It also fixes the field order: the
// registry's own fields, then those the tool supplied, then the output last.
TEST_F(RegistryTest, AuditRecordAndDebugLine) {
  ToolResult wrote = okResult("done", "wrote 2 files");
  wrote.filesChanged = {"/etc/a", "/etc/b"};
  wrote.backups = {"/etc/a.bak"};
  wrote.audit = {{"command", "ls \"x\""}, {"retries", "1"}};
  add("write", answer(wrote));
  // Neither ok nor denied is set, so the record must say "error". Its empty lists of files and
  // backups must leave those keys out altogether.
  ToolResult plain;
  plain.summary = "nothing";
  plain.exitCode = 7;
  add("plain", answer(plain));
  ToolResult denied = fail("rm /", Error::Make(ErrorKind::PolicyDenied, "denied by policy: no"));
  add("deny", answer(denied));
  Registry registry = build();

  ToolResult r = registry.Execute(Context::Background(), "task1.md", "write", "{\"x\":1}");
  EXPECT_EQ(r.output, "done");
  EXPECT_EQ(r.filesChanged, wrote.filesChanged);
  registry.Execute(Context::Background(), "task1.md", "plain", "");
  // Set after build() on purpose: the registry reads the flag through its pointer on each call, so
  // only the third record carries dry_run.
  env_.dryRun = true;
  registry.Execute(Context::Background(), "cli", "deny", "{}");

  std::vector<std::string> records = actions();
  ASSERT_EQ(records.size(), 3u);
  // The time varies from run to run, so records are matched by pattern. The raw string needs its
  // own delimiter because the pattern itself contains a parenthesis followed by a quote, which
  // would end a plain one.
  const std::string elapsed = R"re( elapsed="(0s|\d+ms)")re";
  EXPECT_TRUE(RE2::FullMatch(records[0],
                             "task=\"task1.md\" action=\"tool:write\" detail=\"wrote 2 files\" "
                             "result=\"ok\" exit_code=\"0\"" +
                                 elapsed +
                                 " files_changed=\"/etc/a,/etc/b\" backups=\"/etc/a.bak\" "
                                 "command=\"ls \\\\\"x\\\\\"\" retries=\"1\" output=\"done\""))
      << records[0];
  EXPECT_TRUE(RE2::FullMatch(records[1],
                             "task=\"task1.md\" action=\"tool:plain\" "
                             "detail=\"nothing\" result=\"error\" exit_code=\"7\"" +
                                 elapsed + " output=\"\""))
      << records[1];
  EXPECT_TRUE(RE2::FullMatch(records[2],
                             "task=\"cli\" action=\"tool:deny\" detail=\"rm /: "
                             "denied by policy: no\" result=\"denied\" "
                             "exit_code=\"-1\"" +
                                 elapsed +
                                 " dry_run=\"true\" output=\"error: denied by policy: no\""))
      << records[2];
  // The debug line shows the trimmed arguments as the tool got them. For the second tool below,
  // called with empty text, that is "{}".
  EXPECT_TRUE(RE2::PartialMatch(logText(), R"( DEBUG tool write args=\{"x":1\} -> ok=true )"
                                           R"(denied=false exit=0 \((0s|\d+ms)\)\n)"))
      << logText();
  EXPECT_TRUE(RE2::PartialMatch(logText(), R"( DEBUG tool plain args=\{\} -> ok=false )"
                                           R"(denied=false exit=7 )"));
}

TEST_F(RegistryTest, AuditRecordKeepsTheHeadAndTailOfALongOutputAndNoneOfASensitiveOne) {
  // 11 bytes, 3000 letters and 13 bytes (the accented letter counts two) make 3024. With 1024 kept
  // at each end, the note must report 976 bytes omitted.
  std::string text = "first line\n" + std::string(3000, 'x') + "\n\u00e9 last line";
  add("long", answer(okResult(text, "long")));
  // This password is never registered as a secret with the logger, so masking cannot hide it. Only
  // the "sensitive" audit key keeps the output out of the record.
  ToolResult sensitive = okResult("remembered pw=hunter2-secret", "remembered");
  sensitive.audit = {{"sensitive", "true"}};
  add("remember", answer(sensitive));
  Registry registry = build();
  registry.Execute(Context::Background(), "t", "long", "{}");
  registry.Execute(Context::Background(), "t", "remember", "{}");
  std::vector<std::string> records = actions();
  ASSERT_EQ(records.size(), 2u);
  // The first line and its newline take 11 of the 1024 bytes of the head; the last line with its
  // newline takes 13 of the tail. Newlines show up as \n because a record stays on one line.
  std::string head = "first line\\n" + std::string(1024 - 11, 'x');
  std::string tail = std::string(1024 - 13, 'x') + "\\n\u00e9 last line";
  EXPECT_THAT(records[0],
              HasSubstr(" output=\"" + head + "\\n[... " + std::to_string(text.size() - 2048) +
                        " bytes omitted ...]\\n" + tail + "\""));
  EXPECT_THAT(records[1], HasSubstr(" output=\"(withheld: may hold a credential)\""));
  EXPECT_THAT(records[1], Not(HasSubstr("hunter2")));
}

TEST_F(RegistryTest, SecretsAreMaskedAndDetailIsClipped) {
  log_->AddSecret("hunter2-secret", "{{secret:pw}}");
  std::string longSummary = "used hunter2-secret " + std::string(600, 's');
  add("login", answer(okResult("the password is hunter2-secret.", longSummary)));
  Registry registry = build();

  ToolResult r = registry.Execute(Context::Background(), "t", "login", "{}");
  EXPECT_EQ(r.output, "the password is {{secret:pw}}.");
  EXPECT_EQ(r.summary, "used {{secret:pw}} " + std::string(600, 's'));
  std::vector<std::string> records = actions();
  ASSERT_EQ(records.size(), 1u);
  // Masking must come before clipping. The masked prefix is 19 bytes, which leaves room for 481
  // letters; clipping first would count the 20-byte original and leave 480. A cut through the
  // middle of a secret would also leave a piece that masking no longer recognises.
  std::string detail = clip("used {{secret:pw}} " + std::string(600, 's'), 500);
  EXPECT_THAT(records[0], HasSubstr(" detail=\"" + detail + "\" result=\"ok\""));
  EXPECT_THAT(logText(), ::testing::Not(HasSubstr("hunter2-secret")));
}

TEST_F(RegistryTest, ExceptionsEscapingAToolAreCaught) {
  add("boom", [](const Context&, const Env&, std::string_view) -> ToolResult {
    throw std::runtime_error("index 5 out of range");
  });
  // An int has no what(), so the message can name only its type.
  add("odd", [](const Context&, const Env&, std::string_view) -> ToolResult { throw 42; });
  Registry registry = build();

  ToolResult r = registry.Execute(Context::Background(), "t", "boom", "{}");
  EXPECT_EQ(r.output,
            "internal error in tool boom: std::runtime_error: index 5 out of range (reported in "
            "agent.log)");
  EXPECT_EQ(r.summary, "internal error: std::runtime_error: index 5 out of range");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.denied);
  EXPECT_THAT(logText(),
              HasSubstr(" ERROR internal error in tool boom: std::runtime_error: index 5 out of "
                        "range\n  "));  // the stack follows on indented lines

  ToolResult odd = registry.Execute(Context::Background(), "t", "odd", "{}");
  EXPECT_EQ(odd.output,
            "internal error in tool odd: exception of type int (reported in agent.log)");
  // A throwing tool still gets its audit record: run turns the exception into an ordinary failed
  // result, and Execute carries on with it as usual.
  std::vector<std::string> records = actions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0], HasSubstr(" result=\"error\" exit_code=\"-1\""));
}

// --- helpers -----------------------------------------------------------------------------------

struct ValidateArgs {
  std::vector<std::string> command;
  // Pairs each JSON key with a pointer to the member it fills; the member's type decides which
  // JSON type is accepted. The pointers lead into this object, so the list must not outlive it.
  ArgFields fields() { return {{"command", &command}}; }
};

struct SampleArgs {
  std::string command;
  std::vector<std::string> args;
  int64_t timeoutSeconds = 0;
  bool all = false;
  // Optional so that an explicit 0 can be told from a missing key.
  std::optional<int64_t> strip;
  std::optional<ValidateArgs> validate;
  ArgFields fields() {
    // Keys are listed as the JSON spells them, which need not match the member: "timeout_seconds"
    // fills timeoutSeconds. Error messages use the JSON spelling.
    return {{"command", &command}, {"args", &args},   {"timeout_seconds", &timeoutSeconds},
            {"all", &all},         {"strip", &strip}, {"validate", &validate}};
  }
};

TEST(DecodeTest, FillsDeclaredFields) {
  SampleArgs a;
  ASSERT_TRUE(decode(R"({"command":"ls","args":["-l","/"],"timeout_seconds":-3,"all":true,)"
                     R"("strip":0,"validate":{"command":["nginx","-t"]}})",
                     a)
                  .ok());
  EXPECT_EQ(a.command, "ls");
  EXPECT_THAT(a.args, ElementsAre("-l", "/"));
  EXPECT_EQ(a.timeoutSeconds, -3);
  EXPECT_TRUE(a.all);
  // An empty optional does not equal 0, so this holds only if the value was really stored.
  EXPECT_EQ(a.strip, 0);
  ASSERT_TRUE(a.validate.has_value());
  EXPECT_THAT(a.validate->command, ElementsAre("nginx", "-t"));

  SampleArgs empty;
  // A null is accepted for a required-looking string as well as for an optional, and leaves both
  // as if the key were absent.
  ASSERT_TRUE(decode(R"({"command":null,"strip":null})", empty).ok());
  EXPECT_EQ(empty.command, "");
  EXPECT_FALSE(empty.strip.has_value());
  EXPECT_FALSE(empty.validate.has_value());
}

TEST(DecodeTest, RefusesUnknownKeysAndWrongTypes) {
  // Keys are case-sensitive and nothing is converted: "5" is not a number and 1.5 is not rounded.
  // 18446744073709551615 is an integer but exceeds the int64_t maximum of 9223372036854775807, so
  // it gets a range error and not a type error. Nested problems are named by path, as in args[1]
  // or validate.cmd.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"command":"ls","bogus":1})", "unknown field \"bogus\""},
      {R"({"Command":"ls"})", "unknown field \"Command\""},
      {R"({"command":5})", "field \"command\" must be a string, got number"},
      {R"({"timeout_seconds":"5"})", "field \"timeout_seconds\" must be an integer, got string"},
      {R"({"timeout_seconds":1.5})", "field \"timeout_seconds\" must be an integer, got number"},
      {R"({"timeout_seconds":18446744073709551615})", "field \"timeout_seconds\" is out of range"},
      {R"({"all":"yes"})", "field \"all\" must be a boolean, got string"},
      {R"({"args":"ls"})", "field \"args\" must be an array of strings, got string"},
      {R"({"args":["a",2]})", "field \"args[1]\" must be a string, got number"},
      {R"({"validate":[]})", "field \"validate\" must be an object, got array"},
      {R"({"validate":{"cmd":[]}})", "unknown field \"validate.cmd\""},
      {R"([1])", "expected a JSON object, got array"},
  };
  for (const auto& [raw, why] : cases) {
    SCOPED_TRACE(raw);
    SampleArgs a;
    tidewell::Result<void> r = decode(raw, a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "invalid arguments: " + std::string(why));
  }
  SampleArgs a;
  tidewell::Result<void> bad = decode("{\"command\":", a);
  ASSERT_FALSE(bad.ok());
  // Only the start is compared, which leaves the detail that follows it free to change.
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("invalid arguments: invalid JSON: "));
}

TEST(HelpersTest, FailDryRunAndClip) {
  ToolResult plain = fail("exec", Error::Msg("command is required"));
  EXPECT_EQ(plain.output, "error: command is required");
  EXPECT_EQ(plain.summary, "exec: command is required");
  EXPECT_EQ(plain.exitCode, -1);
  EXPECT_FALSE(plain.denied);
  EXPECT_FALSE(plain.ok);
  Error denial = Error::Make(ErrorKind::PolicyDenied, "denied by policy: rm needs ALLOW_DELETE");
  EXPECT_TRUE(fail("rm x", denial).denied);
  // Wrapping an error with more context must not lose the denial, or the audit record would say
  // "error" instead of "denied".
  EXPECT_TRUE(fail("rm x", denial.Wrap("check")).denied);

  // A dry run counts as success, yet its exit code is -1 because no command ran to supply one.
  ToolResult dry = dryRun("run in /srv: ls (risks: [read-only])");
  EXPECT_TRUE(dry.ok);
  EXPECT_EQ(dry.output, "DRY-RUN: not executed. Would run in /srv: ls (risks: [read-only])");
  EXPECT_EQ(dry.summary, "dry-run: run in /srv: ls (risks: [read-only])");
  EXPECT_EQ(dry.exitCode, -1);

  EXPECT_EQ(clip("abc", 3), "abc");
  // The limit counts the bytes kept, not the dots, so the clipped text may be longer than the
  // original.
  EXPECT_EQ(clip("abcd", 3), "abc...");
  EXPECT_EQ(clip("\xc3\xa9t\xc3\xa9", 1), "...");  // never inside a character
  // The five bytes are a two-byte letter, t and another two-byte letter. A limit of 4 falls inside
  // the last one, so 3 bytes stay.
  EXPECT_EQ(clip("\xc3\xa9t\xc3\xa9", 4), "\xc3\xa9t...");
}

TEST(HelpersTest, SchemaBuilders) {
  EXPECT_EQ(EncodeJSON(strList("files")),
            R"({"description":"files","items":{"type":"string"},"type":"array"})");
  // The names after the property list become "required". With none given, as in the last case, the
  // key is left out and not written as an empty array.
  EXPECT_EQ(EncodeJSON(obj({{"a", str("x")}, {"b", num("y")}}, "a", "b")),
            R"({"additionalProperties":false,"properties":{"a":{"description":"x","type":)"
            R"("string"},"b":{"description":"y","type":"integer"}},"required":["a","b"],)"
            R"("type":"object"})");
  EXPECT_EQ(EncodeJSON(obj(json::object())),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

TEST(EnvTest, NowUsesTheInjectedClock) {
  Env env;
  timeutil::TimePoint fixed = timeutil::TimePoint(std::chrono::seconds(1700000000));
  // Before a clock is injected the fixed time must not come back, which shows that the match below
  // is due to env.now.
  EXPECT_NE(now(env), fixed);
  env.now = [fixed] { return fixed; };
  EXPECT_EQ(now(env), fixed);
}

}  // namespace
}  // namespace tidewell::tools
