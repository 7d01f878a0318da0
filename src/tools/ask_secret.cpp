/*
 * Turns a request for a secret into a placeholder through a row of checks, each returning before
 * the next is tried: arguments, name, store, already known, operator present, non-empty answer.
 * The operator is disturbed only once all the earlier ones pass, and a refusal at any of them
 * leaves an earlier value under that name as it was. The value stays in one local of Run and is
 * handed on only to Set; the reply is built from the name and the byte count.
 */
#include "tools/ask_secret.h"

#include <fmt/format.h>

#include "base/text.h"
#include "tools/secrets.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

struct AskSecretArgs {
  std::string name;
  std::string prompt;
  bool refresh = false;

  // Pairs each JSON key with the address of a member, so the result is usable only while this
  // object lives and stays where it is.
  ArgFields fields() { return {{"name", &name}, {"prompt", &prompt}, {"refresh", &refresh}}; }
};

// Takes the size, not the value, so the reply cannot contain it. The size is in bytes: a 3-byte
// secret gets the warning, a 4-byte one does not.
ToolResult stored(std::string_view summary, std::string_view name, size_t valueBytes) {
  ToolResult r;
  r.ok = true;
  r.summary = fmt::format("{} (stored)", summary);
  r.output = fmt::format(
      "stored for this session as {}. Use it literally in exec args, shell scripts or file "
      "contents; it is substituted only at execution time and masked in all outputs. Prefer "
      "passing secrets through environment variables or files with restrictive permissions: "
      "command-line arguments are visible to other local users in the process list.{}",
      Placeholder(name),
      valueBytes < 4 ? "\nwarning: very short secret; it may not be masked reliably in outputs"
                     : "");
  return r;
}

class AskSecretTool : public Tool {
 public:
  std::string Description() const override {
    // A plain literal, not a format string, so the doubled braces reach the model as written.
    return "Ask the operator for a password or other secret, typed without echo (interactive "
           "--cli sessions only). You never see the value: you get the placeholder "
           "{{secret:name}} to use in exec args, shell scripts (passed as an environment "
           "variable) or file contents. Secrets live only for this session.";
  }
  std::string Name() const override { return "ask_secret"; }
  json Schema() const override {
    return obj(
        {
            {"name", str("identifier, letters/digits/underscore, e.g. postgres_admin")},
            {"prompt", str("question shown to the operator, e.g. \"Password of PostgreSQL user "
                           "admin on db01\"")},
            {"refresh", boolean("ask again even if the secret is already known")},
        },
        "name", "prompt");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    AskSecretArgs args;
    if (tidewell::Result<void> d = decode(raw, args); !d.ok()) return fail(Name(), d.error());
    std::string summary = "ask_secret " + args.name;
    if (!ValidSecretName(args.name)) {
      return fail(summary, Error::Msg("name must match [A-Za-z0-9_]{1,40}"));
    }
    if (env.secrets == nullptr) return fail(summary, Error::Msg("secret store not available"));
    // Tested before the prompt, so a known secret is still confirmed in a session without an
    // operator. With refresh set, the call goes on to ask and Set receives the new value.
    if (env.secrets->Has(args.name) && !args.refresh) {
      ToolResult r;
      r.ok = true;
      r.summary = summary + " (already known)";
      r.output = "already available as " + Placeholder(args.name);
      return r;
    }
    if (!env.prompt) {
      return fail(summary, Error::Msg("no interactive operator (task mode): secrets cannot be "
                                      "requested; report the blocker and, if useful, record in "
                                      "memoria.md where the credential is stored"));
    }
    tidewell::Result<std::string> value =
        env.prompt(ctx, fmt::format("\n[tidewell] {}: ", text::TrimSpace(args.prompt)));
    if (!value.ok()) return fail(summary, value.error());
    // Leaving here before Set means a cancelled refresh does not replace the known value with an
    // empty one.
    if (value->empty()) {
      return fail(summary, Error::Msg("the operator entered an empty value (cancelled)"));
    }
    // Set registers the value with the redactor before anything can use it.
    if (tidewell::Result<void> s = env.secrets->Set(args.name, *value); !s.ok()) {
      // No placeholder is announced for a value the store did not accept.
      return fail(summary, s.error());
    }
    return stored(summary, args.name, value->size());
  }
};

}  // namespace

std::unique_ptr<Tool> newAskSecretTool() { return std::make_unique<AskSecretTool>(); }

}  // namespace tidewell::tools
