/*
 * Checks the secret store and the ask_secret tool against a real audit logger that writes into a
 * temporary directory. The base fixture builds the logger first and then a store bound to it, so
 * redaction can be observed after each Set. Rewritten shell scripts are compared as text and also
 * run with bash, which shows that the quoting works and not only that it looks right. A derived
 * fixture points an Env at the same logger and store and scripts the operator's replies, so a call
 * can be followed from its JSON arguments to the stored value.
 */
#include "tools/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "audit/logger.h"
#include "tests/support/temp_dir.h"
#include "tools/ask_secret.h"
#include "tools/runner.h"

namespace tidewell::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tidewell::testing::TempDir;
using namespace std::chrono_literals;

// Members are destroyed in reverse order of declaration, so the store goes before the logger it
// points to, and the logger goes before the console stream and directory it was made with. Keep
// that order when adding members.
class SecretsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs with a null store.
  void SetUp() override {
    tidewell::Result<std::unique_ptr<audit::Logger>> made =
        audit::Logger::New(console_, dir_.path() / "agent.log", false);
    ASSERT_TRUE(made.ok());
    log_ = std::move(made).value();
    store_ = std::make_unique<SecretStore>(log_.get());
  }

  // Returns void because ASSERT_TRUE needs it; a failure ends this helper only, and the calling
  // test goes on.
  void set(std::string_view name, std::string_view value) {
    ASSERT_TRUE(store_->Set(name, value).ok());
  }

  // Runs the rewritten script with bash and its secret entries; returns standard output.
  std::string runRewritten(std::string_view script) {
    tidewell::Result<ShellScriptEnv> rewritten = store_->ShellEnv(script);
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a string. The
    // early return below keeps a failed result from being dereferenced.
    EXPECT_TRUE(rewritten.ok()) << rewritten.error().Message();
    if (!rewritten.ok()) return "";
    // The script runs inside the temporary directory, so a file created by a substitution hidden
    // in a value would land where the test looks for it.
    CommandSpec spec{.name = "bash",
                     .args = {"-c", rewritten->script},
                     .dir = dir_.path().string(),
                     .timeout = 30s,
                     .tmpDir = "",
                     .env = rewritten->env};
    CommandResult r = RunCommand(Context::Background(), spec);
    // Standard error goes into the failure message, since a quoting mistake usually shows up there
    // as a bash syntax error.
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    return r.stdoutText;
  }

  TempDir dir_;
  std::ostringstream console_;
  std::unique_ptr<audit::Logger> log_;
  std::unique_ptr<SecretStore> store_;
};

// Lengths 40 and 41 stand on both sides of maxSecretName. The name with a trailing newline must
// fail too, which a check that stops at the end of a line would miss.
TEST(SecretNameTest, NamesAndPlaceholders) {
  EXPECT_EQ(Placeholder("db_pw"), "{{secret:db_pw}}");
  EXPECT_TRUE(ValidSecretName("postgres_admin"));
  EXPECT_TRUE(ValidSecretName(std::string(40, 'a')));
  EXPECT_FALSE(ValidSecretName(std::string(41, 'a')));
  EXPECT_FALSE(ValidSecretName(""));
  EXPECT_FALSE(ValidSecretName("db-pw"));
  EXPECT_FALSE(ValidSecretName("pw\n"));
}

TEST_F(SecretsTest, StoreKeepsNamesSortedAndRefusesBadNames) {
  set("zeta", "value-one");
  set("Alpha", "value-two");
  set("beta", "value-three");
  // Byte order puts capitals before small letters ('A' is 65, 'b' is 98), so "Alpha" comes first
  // although "zeta" was stored before it.
  EXPECT_THAT(store_->Names(), ElementsAre("Alpha", "beta", "zeta"));
  EXPECT_TRUE(store_->Has("beta"));
  EXPECT_FALSE(store_->Has("gamma"));
  tidewell::Result<void> bad = store_->Set("no-dash", "value");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "name must match [A-Za-z0-9_]{1,40}");
  // The failed Set must leave no entry behind under the refused name.
  EXPECT_FALSE(store_->Has("no-dash"));
}

TEST_F(SecretsTest, ExpandReplacesKnownAndNamesEachUnknownOccurrence) {
  set("pw", "hunter2!");
  struct Case {
    std::string text;
    std::string want;  // empty: a failure with wantErr
    std::string wantErr;
  };
  // Text that only resembles a placeholder (a dash in the name, no name, 41 characters) passes
  // through as it is and is no error. With three braces the inner two belong to the placeholder
  // and the outer ones stay. In the last case pw is known, so only x, x and y are reported, in
  // order of appearance.
  const Case cases[] = {
      {"plain text", "plain text", ""},
      {"--password={{secret:pw}}", "--password=hunter2!", ""},
      {"{{secret:pw}}{{secret:pw}}", "hunter2!hunter2!", ""},
      {"{{secret:bad-name}} {{secret:}}", "{{secret:bad-name}} {{secret:}}", ""},
      {"{{secret:" + std::string(41, 'a') + "}}", "{{secret:" + std::string(41, 'a') + "}}", ""},
      {"{{{secret:pw}}}", "{hunter2!}", ""},
      {"{{secret:x}} {{secret:pw}} {{secret:x}} {{secret:y}}", "",
       "unknown secret(s) x, x, y; ask the operator with ask_secret first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tidewell::Result<std::string> got = store_->Expand(c.text);
    // An expected error marks a failure case; the value check below would dereference a failed
    // result.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The free functions accept a null store: text without placeholders comes back as it was, while
// any valid placeholder counts as unknown.
TEST(SecretsWithoutStoreTest, PlainTextPassesAndPlaceholdersAreUnknown) {
  tidewell::Result<std::string> plain = Expand(nullptr, "ls -l");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "ls -l");
  tidewell::Result<std::string> withPlaceholder = Expand(nullptr, "x {{secret:pw}}");
  ASSERT_FALSE(withPlaceholder.ok());
  EXPECT_THAT(withPlaceholder.error().Message(), HasSubstr("unknown secret(s) pw;"));

  tidewell::Result<ShellScriptEnv> script = ShellEnv(nullptr, "echo 'a' \"b\"");
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->script, "echo 'a' \"b\"");
  EXPECT_THAT(script->env, IsEmpty());
  EXPECT_FALSE(ShellEnv(nullptr, "echo {{secret:pw}}").ok());
}

TEST_F(SecretsTest, ShellEnvWrapsEachReferenceForItsQuoting) {
  set("pw", "s3cret");
  set("user", "admin");
  // Each script uses only pw, so one expected environment entry serves all the cases.
  struct Case {
    std::string script;
    std::string want;
  };
  const std::string ref = "${TIDEWELL_SECRET_pw}";
  // The wrapping depends on where the placeholder stands. Bare, it gains double quotes; inside
  // double quotes or an unquoted here-document it becomes the plain reference; inside single
  // quotes the quote is closed, a double-quoted reference added and the quote reopened, giving
  // ''"${...}"''. A command substitution starts a fresh context even within double quotes. A
  // backslash before a bare placeholder escapes its first brace and leaves it alone, but within
  // single quotes the backslash is an ordinary character and the placeholder is replaced.
  const Case cases[] = {
      {"echo {{secret:pw}} \"{{secret:pw}}\" '{{secret:pw}}'",
       "echo \"" + ref + "\" \"" + ref + "\" ''\"" + ref + "\"''"},
      {"echo \"$(cat {{secret:pw}})\"", "echo \"$(cat \"" + ref + "\")\""},
      {"echo `echo {{secret:pw}}`", "echo `echo \"" + ref + "\"`"},
      {"echo \\{{secret:pw}} '\\{{secret:pw}}'", "echo \\{{secret:pw}} '\\'\"" + ref + "\"''"},
      {"(echo {{secret:pw}})", "(echo \"" + ref + "\")"},
      // Quotes in a comment do not open anything.
      {"# don't\necho {{secret:pw}}", "# don't\necho \"" + ref + "\""},
      // "<<" inside arithmetic is a shift, not a here-document.
      {"echo $((1<<2)) {{secret:pw}}", "echo $((1<<2)) \"" + ref + "\""},
      {"cat <<EOF\nit's {{secret:pw}}\nEOF\necho {{secret:pw}}",
       "cat <<EOF\nit's " + ref + "\nEOF\necho \"" + ref + "\""},
      {"cat <<-END >f\n\tpw={{secret:pw}} \"x\n\tEND\necho '{{secret:pw}}'",
       "cat <<-END >f\n\tpw=" + ref + " \"x\n\tEND\necho ''\"" + ref + "\"''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    tidewell::Result<ShellScriptEnv> got = store_->ShellEnv(c.script);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->script, c.want);
    // One entry even where pw occurs three times, and none for user, which is stored but not used
    // by the script.
    EXPECT_THAT(got->env, ElementsAre("TIDEWELL_SECRET_pw=s3cret"));
  }
}

TEST_F(SecretsTest, ShellEnvEntriesFollowFirstUseAndUnknownNamesFail) {
  set("pw", "s3cret");
  set("user", "admin");
  tidewell::Result<ShellScriptEnv> got =
      store_->ShellEnv("x {{secret:user}} {{secret:pw}} {{secret:user}}");
  ASSERT_TRUE(got.ok());
  // The order is that of the script, not of storing (pw was set first) nor of the names, and the
  // second use of user adds no entry.
  EXPECT_THAT(got->env, ElementsAre("TIDEWELL_SECRET_user=admin", "TIDEWELL_SECRET_pw=s3cret"));
  EXPECT_THAT(got->script, Not(HasSubstr("s3cret")));

  tidewell::Result<ShellScriptEnv> unknown =
      store_->ShellEnv("echo {{secret:nope}} '{{secret:pw}}' {{secret:nope}}");
  ASSERT_FALSE(unknown.ok());
  // The known pw is left out of the message, and nope is named twice because it occurs twice.
  EXPECT_EQ(unknown.error().Message(),
            "unknown secret(s) nope, nope; ask the operator with ask_secret first");
}

// The shell expands nothing in the body of a here-document whose delimiter is quoted, so a
// reference placed there would arrive as literal text; the rewrite has to fail instead.
TEST_F(SecretsTest, QuotedHereDocumentCannotCarryASecret) {
  set("pw", "s3cret");
  // Single quotes, double quotes and a backslash are three ways to quote the delimiter, and each
  // switches expansion off.
  for (std::string_view script :
       {"cat <<'EOF'\n{{secret:pw}}\nEOF", "cat <<\"EOF\"\n{{secret:pw}}\nEOF",
        "cat <<\\EOF\n{{secret:pw}}\nEOF"}) {
    SCOPED_TRACE(script);
    tidewell::Result<ShellScriptEnv> got = store_->ShellEnv(script);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr("here-document with a quoted delimiter"));
  }
  // A quoted here-document without a placeholder is fine, and so is one after it.
  tidewell::Result<ShellScriptEnv> after =
      store_->ShellEnv("cat <<'EOF'\n$HOME\nEOF\necho {{secret:pw}}");
  ASSERT_TRUE(after.ok());
  // The body with $HOME is unchanged, and after the closing EOF the placeholder is wrapped as in
  // ordinary unquoted text.
  EXPECT_EQ(after->script, "cat <<'EOF'\n$HOME\nEOF\necho \"${TIDEWELL_SECRET_pw}\"");
}

// The rewritten scripts really run: in every quoting context the value arrives exactly once, as
// one word, with its spaces, quotes, globs and substitutions taken literally.
TEST_F(SecretsTest, RewrittenScriptsDeliverTheValueAsOneWord) {
  // Holds what a shell would act on if the value were unquoted or evaluated twice: a double space,
  // both kinds of quote, two forms of command substitution, a glob and a backslash.
  const std::string value = "a  b'c\"d $(touch pwned) `touch pwned2` * \\n";
  set("pw", value);
  // The brackets show lost or added blanks at the ends. The final newline comes from the printf
  // format, or from the line itself in the here-document case.
  const std::string want = "[" + value + "]\n";
  const std::string scripts[] = {
      "printf '[%s]\\n' {{secret:pw}}",
      "printf '[%s]\\n' \"{{secret:pw}}\"",
      "printf '[%s]\\n' '{{secret:pw}}'",
      "printf '[%s]\\n' \"$(printf '%s' {{secret:pw}})\"",
      "printf '[%s]\\n' \"$(printf '%s' \"{{secret:pw}}\")\"",
      "x=`printf '%s' {{secret:pw}}`; printf '[%s]\\n' \"$x\"",
      "# it's a comment\nprintf '[%s]\\n' {{secret:pw}}",
      "cat <<EOF\n[{{secret:pw}}]\nEOF",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    EXPECT_EQ(runRewritten(script), want);
  }
  // These files would exist only if one of the substitutions inside the value had been run.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned2"));
  // The placeholder also has to join with the text around it. printf repeats its format for each
  // argument, so exactly two "|" prove that the script passed two words.
  EXPECT_EQ(runRewritten("printf '%s|' x{{secret:pw}}y 'q{{secret:pw}}q'"),
            "x" + value + "y|q" + value + "q|");
}

TEST_F(SecretsTest, EveryStoredValueIsMaskedByTheLog) {
  set("db", "first-password");
  // The redactor puts the placeholder where the value stood, so a log line still tells which
  // secret was used.
  EXPECT_EQ(log_->Redact("pw=first-password."), "pw={{secret:db}}.");
  set("db", "second-password");  // a refresh: the earlier value stays masked
  EXPECT_EQ(log_->Redact("first-password second-password"), "{{secret:db}} {{secret:db}}");
  set("pin", "123");  // too short for the redactor
  // Three bytes are below the redactor's minimum of 4, so the text stays readable, yet the store
  // keeps the value and expands it.
  EXPECT_EQ(log_->Redact("pin 123"), "pin 123");
  tidewell::Result<std::string> expanded = store_->Expand("{{secret:pin}}");
  ASSERT_TRUE(expanded.ok());
  EXPECT_EQ(*expanded, "123");
}

// Writes to one name while reading another still touch the same map, so this relies on the store's
// lock; a thread sanitizer build makes it stricter.
TEST_F(SecretsTest, StoringWhileAnotherThreadExpands) {
  set("a", "alpha-value");
  // A jthread joins when destroyed, so even if an ASSERT below leaves the test early, the writer
  // ends before the fixture's store does.
  std::jthread writer([this] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(store_->Set("b", "value-" + std::to_string(i)).ok());
  });
  for (int i = 0; i < 200; ++i) {
    tidewell::Result<std::string> got = store_->Expand("{{secret:a}}");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "alpha-value");
  }
  // Without this join the final read could see an earlier value than the last one written.
  writer.join();
  tidewell::Result<std::string> last = store_->Expand("{{secret:b}}");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, "value-199");
}

// ask_secret with a scripted prompter that records the prompts it was given.
class AskSecretTest : public SecretsTest {
 protected:
  // The base SetUp must come first, because the environment takes raw pointers to the logger and
  // store it creates.
  void SetUp() override {
    SecretsTest::SetUp();
    env_.log = log_.get();
    env_.secrets = store_.get();
  }

  // Scripts the operator: each prompt gets this reply until answer is called again. The reply is
  // captured by value, so callers may pass a temporary, and prompts_ keeps growing across calls.
  void answer(const tidewell::Result<std::string>& reply) {
    env_.prompt = [this, reply](const Context&, std::string_view prompt) {
      prompts_.emplace_back(prompt);
      return reply;
    };
  }

  ToolResult ask(std::string_view args) { return tool_->Run(Context::Background(), env_, args); }

  // Only borrows the logger and store, which belong to the base fixture and so outlive it.
  Env env_;
  std::unique_ptr<Tool> tool_ = newAskSecretTool();
  std::vector<std::string> prompts_;
};

TEST_F(AskSecretTest, StoresTheTypedValueAndAnswersWithThePlaceholder) {
  answer(std::string("Tr0ub4dor&3"));
  ToolResult r = ask(R"({"name":"db01_admin","prompt":"  Password of admin on db01 \n"})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.summary, "ask_secret db01_admin (stored)");
  EXPECT_EQ(r.output,
            "stored for this session as {{secret:db01_admin}}. Use it literally in exec args, "
            "shell scripts or file contents; it is substituted only at execution time and masked "
            "in all outputs. Prefer passing secrets through environment variables or files with "
            "restrictive permissions: command-line arguments are visible to other local users in "
            "the process list.");
  EXPECT_EQ(r.exitCode, 0);
  // The blanks and the newline around the prompt argument are trimmed before it is framed with the
  // program's tag and a closing colon.
  EXPECT_THAT(prompts_, ElementsAre("\n[tidewell] Password of admin on db01: "));
  EXPECT_TRUE(store_->Has("db01_admin"));
  EXPECT_EQ(log_->Redact("Tr0ub4dor&3"), "{{secret:db01_admin}}");

  // Known and not refreshed: the operator is not asked again.
  ToolResult again = ask(R"({"name":"db01_admin","prompt":"again?"})");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.output, "already available as {{secret:db01_admin}}");
  EXPECT_EQ(again.summary, "ask_secret db01_admin (already known)");
  // Still one prompt: the second call was answered from the store.
  EXPECT_EQ(prompts_.size(), 1u);

  // A different reply, so that the expansion below can tell the refreshed value from the first
  // one.
  answer(std::string("new-value-1"));
  ToolResult refreshed = ask(R"({"name":"db01_admin","prompt":"again?","refresh":true})");
  EXPECT_TRUE(refreshed.ok);
  tidewell::Result<std::string> expanded = store_->Expand("{{secret:db01_admin}}");
  ASSERT_TRUE(expanded.ok());
  EXPECT_EQ(*expanded, "new-value-1");
}

// A value of 3 bytes is accepted, but the answer ends with a warning, since the redactor ignores
// values that short.
TEST_F(AskSecretTest, ShortSecretIsStoredWithAWarning) {
  answer(std::string("abc"));
  ToolResult r = ask(R"({"name":"pin","prompt":"PIN"})");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.output.ends_with(
      "process list.\nwarning: very short secret; it may not be masked reliably in outputs"));
  tidewell::Result<std::string> expanded = store_->Expand("{{secret:pin}}");
  ASSERT_TRUE(expanded.ok());
  EXPECT_EQ(*expanded, "abc");
}

TEST_F(AskSecretTest, Failures) {
  struct Case {
    std::string args;
    bool withPrompter;
    tidewell::Result<std::string> reply;
    std::string output;
    std::string summary;
  };
  const std::string taskMode =
      "no interactive operator (task mode): secrets cannot be requested; report the blocker and, "
      "if useful, record in memoria.md where the credential is stored";
  // In order: a refused name, no prompter, an empty reply, an error from the prompter, and an
  // argument the tool does not know. The last summary lacks the secret's name because the
  // arguments as a whole were refused.
  const Case cases[] = {
      {R"({"name":"a-b","prompt":"x"})", true, std::string("v"),
       "error: name must match [A-Za-z0-9_]{1,40}",
       "ask_secret a-b: name must match [A-Za-z0-9_]{1,40}"},
      {R"({"name":"pw","prompt":"x"})", false, std::string("v"), "error: " + taskMode,
       "ask_secret pw: " + taskMode},
      {R"({"name":"pw","prompt":"x"})", true, std::string(""),
       "error: the operator entered an empty value (cancelled)",
       "ask_secret pw: the operator entered an empty value (cancelled)"},
      {R"({"name":"pw","prompt":"x"})", true, Error::Msg("interrupted"), "error: interrupted",
       "ask_secret pw: interrupted"},
      {R"({"name":"pw","prompt":"x","extra":1})", true, std::string("v"),
       "error: invalid arguments: unknown field \"extra\"",
       "ask_secret: invalid arguments: unknown field \"extra\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Cleared for each case, or the prompter of an earlier case would hide the missing one.
    env_.prompt = nullptr;
    if (c.withPrompter) answer(c.reply);
    ToolResult r = ask(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.exitCode, -1);
  }
  // None of the failures above may leave a value under pw.
  EXPECT_FALSE(store_->Has("pw"));

  // The prompter of the last case is still installed, so the missing store alone causes this
  // failure.
  env_.secrets = nullptr;
  ToolResult noStore = ask(R"({"name":"pw","prompt":"x"})");
  EXPECT_EQ(noStore.output, "error: secret store not available");
}

// Compares the schema byte for byte, with object keys in alphabetical order, so any change to a
// description has to be repeated here. The raw strings join into one line.
TEST_F(AskSecretTest, SchemaAndDescription) {
  EXPECT_EQ(tool_->Name(), "ask_secret");
  EXPECT_EQ(EncodeJSON(tool_->Schema()),
            R"({"additionalProperties":false,"properties":{"name":{"description":"identifier, )"
            R"(letters/digits/underscore, e.g. postgres_admin","type":"string"},"prompt":{)"
            R"("description":"question shown to the operator, e.g. \"Password of PostgreSQL )"
            R"(user admin on db01\"","type":"string"},"refresh":{"description":"ask again even )"
            R"(if the secret is already known","type":"boolean"}},"required":["name","prompt"],)"
            R"("type":"object"})");
}

}  // namespace
}  // namespace tidewell::tools
