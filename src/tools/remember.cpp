/*
 * Decodes the arguments of one tool call, screens the facts for credentials and merges them into
 * the memory store, then reports what changed. The order of the steps matters: the credential
 * check sees the facts as they were given, masking of registered secrets comes next, and both the
 * dry-run text and the store receive only the masked copies. Every exit yields a ToolResult, and
 * its summary names section and entry for the records while details of a change go to the output.
 */
#include <fmt/format.h>

#include "audit/logger.h"
#include "base/text.h"
#include "memory/memoria.h"
#include "tools/knowledge.h"
#include "tools/knowledge_internal.h"
#include "tools/tool_internal.h"

namespace tidewell::tools {
namespace {

// Both flags default to false, so a call that leaves them out merges into the entry and has
// credential-like facts refused.
struct RememberArgs {
  std::string section;
  std::string entry;
  std::vector<std::string> facts;
  bool replace = false;
  bool sensitive = false;

  // The list holds pointers into this object, so it may be used only while the object lives and
  // stays in place. The keys must match those in Schema.
  ArgFields fields() {
    return {{"section", &section},
            {"entry", &entry},
            {"facts", &facts},
            {"replace", &replace},
            {"sensitive", &sensitive}};
  }
};

// Without a logger there are no registered secrets to mask, and the text comes back as an
// unchanged copy.
std::string redact(const Env& env, std::string_view s) {
  return env.log != nullptr ? env.log->Redact(s) : std::string(s);
}

// The refusal of a fact that looks like a credential. The model reads the beginning of the fact
// so it can tell which one was refused; the summary, which the audit record and the journal
// keep, does not carry it, and the audit key "sensitive" keeps the arguments out of the debug
// line.
ToolResult refuseSecret(const Env& env, const std::string& summary, std::string_view fact) {
  // The whole fact is redacted before it is clipped: cutting first could split a registered
  // secret, and the remaining piece would no longer match its mask.
  ToolResult r = fail(
      summary, Error::Msg(fmt::format("fact {} looks like a credential; store a reference to where "
                                      "it is kept, or set sensitive=true if keeping it is "
                                      "strictly necessary",
                                      text::Quote(clip(redact(env, fact), 40)))));
  // Overwrites the summary that fail set, so that it holds section and entry plus a fixed phrase,
  // nothing of the fact.
  r.summary = summary + ": refused a fact that looks like a credential";
  addAudit(r, "sensitive", "refused");
  return r;
}

std::string changeReport(const memory::UpsertResult& u) {
  std::string out;
  if (u.created) out += "new entry created\n";
  for (const std::string& f : u.added) out += fmt::format("added: {}\n", f);
  for (const std::string& f : u.updated) out += fmt::format("updated: {}\n", f);
  for (const std::string& f : u.existing) out += fmt::format("already present: {}\n", f);
  return out;
}

class RememberTool : public Tool {
 public:
  std::string Description() const override {
    return "Save durable knowledge to memoria.md (not a log): hosts, IPs, ports, config paths, "
           "how to restart a service, OS/kernel, special dependencies, tools created, important "
           "decisions. Facts as \"Label: value\" update the same label instead of duplicating. "
           "Do not store passwords: store where they are kept (e.g. \"Password: secret-tool "
           "lookup service x\"); set sensitive=true only if keeping the secret itself is "
           "strictly necessary.";
  }
  std::string Name() const override { return "remember"; }
  json Schema() const override {
    return obj(
        {
            {"section",
             str("top-level group, e.g. Hosts, Servicios, Sistema, Herramientas, Decisiones")},
            {"entry", str("item inside the section, e.g. db01, nginx, kernel")},
            {"facts", strList("facts, preferably \"Label: value\", e.g. [\"IP: 10.10.10.15\", "
                              "\"Puerto: 5432\"]")},
            {"replace", boolean("replace the whole entry instead of merging")},
            {"sensitive", boolean("confirm that storing a credential is strictly necessary")},
        },
        "section", "entry", "facts");
  }

  ToolResult Run(const Context& /*ctx*/, const Env& env, std::string_view raw) const override {
    RememberArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail(Name(), d.error());
    // Tested ahead of the dry-run branch, so a dry run also fails when there is no store.
    if (env.memory == nullptr) return fail(Name(), Error::Msg("memory store not available"));
    std::string summary = fmt::format("remember {}/{}", a.section, a.entry);
    if (!a.sensitive) {
      // All facts are checked before anything is stored: with three facts of which the last is
      // refused, the first two are not saved either.
      for (const std::string& fact : a.facts) {
        if (memory::LooksSecret(fact)) return refuseSecret(env, summary, fact);
      }
    }
    // A secret registered in this run is stored as its mask, even when sensitive is set.
    std::vector<std::string> facts;
    facts.reserve(a.facts.size());
    for (const std::string& fact : a.facts) facts.push_back(redact(env, fact));
    if (env.dryRun) {
      ToolResult r = dryRun(fmt::format("store in memoria.md under {}/{}: {}", a.section, a.entry,
                                        fmt::join(facts, "; ")));
      // The summary goes to the audit record and the journal: no credential in it.
      if (a.sensitive) {
        // Replaces the summary from dryRun, whose text is built from the facts.
        r.summary = fmt::format("dry-run: {} (sensitive facts not shown)", summary);
        addAudit(r, "sensitive", "true");
      }
      return r;
    }
    tidewell::Result<memory::UpsertResult> u =
        env.memory->Upsert(a.section, a.entry, facts, a.replace);
    if (!u.ok()) return fail(summary, u.error());
    ToolResult r;
    r.ok = true;
    r.summary = summary;
    // A replace call counts as a change even when the upsert reports none, so it still marks the
    // knowledge as changed.
    if (u->Changed() || a.replace) {
      markKnowledgeChanged(env, r);
      r.output = changeReport(*u);
    } else {
      r.output = "nothing changed: all facts were already stored";
      r.summary += " (unchanged)";
    }
    if (a.sensitive) addAudit(r, "sensitive", "true");
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newRememberTool() { return std::make_unique<RememberTool>(); }

}  // namespace tidewell::tools
