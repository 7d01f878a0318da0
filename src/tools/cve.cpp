/*
 * Answers a lookup for one CVE by asking NVD and then the Debian tracker, and joins both replies
 * into one text. Run normalises the identifier, tests its shape and the web policy, and only then
 * sends requests. A failed request becomes a line of the output, so the other service's answer
 * still reaches the caller. NVD's body goes through formatNVD, which needs no Env, and the
 * tracker's page through htmlToText. textOf and listOf turn absent or mistyped fields into empty
 * values, which lets formatNVD walk an incomplete record.
 */
#include "tools/cve.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/html.h"
#include "tools/tool_internal.h"
#include "tools/web.h"

namespace tidewell::tools {
namespace {

// Compiled once, on first use. The number needs at least four digits, so CVE-2024-6387 passes and
// CVE-2024-123 does not. Letters must be upper case, which is why Run converts its input first.
const RE2& cveRe() {
  static const RE2 re("^CVE-\\d{4}-\\d{4,}$");
  return re;
}

// value, or def when value is empty; trailing "/" removed from value.
std::string orDefault(std::string_view value, std::string_view def) {
  // Only an empty value selects def, which is returned unchanged. Trimming lets Run append
  // "?cveId=" or "/" itself: a base ending in "/tracker/" becomes "/tracker", so no slash is
  // doubled.
  if (value.empty()) return std::string(def);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

// The text of key in an object ("" when absent or not a text).
std::string textOf(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The list at key in an object (an empty list when absent or not a list).
const json& listOf(const json& o, const char* key) {
  // Static storage keeps the returned reference valid when the key is missing. Otherwise the
  // reference points into o, which must outlive it.
  static const json empty = json::array();
  if (!o.is_object()) return empty;
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : empty;
}

std::string queryComponent(std::string_view s) {
  std::string out;
  // Bytes above 127 would be negative as a signed char, which isalnum must not receive. A space
  // comes out as %20.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Match {
  std::string text;
  int priority = 0;
};

struct CveArgs {
  std::string cve;

  ArgFields fields() { return {{"cve", &cve}}; }
};

class CveLookupTool : public Tool {
 public:
  std::string Description() const override {
    return "Look up a CVE in NVD (description, CVSS, affected version ranges, references) and "
           "in the Debian Security Tracker (fixed versions per Debian release). Use it to "
           "confirm whether an installed version is affected before acting. Requires "
           "ALLOW_NETWORK and ALLOW_WEB_RESEARCH.";
  }
  std::string Name() const override { return "cve_lookup"; }
  json Schema() const override {
    return obj({{"cve", str("CVE identifier, e.g. CVE-2024-6387")}}, "cve");
  }

  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    CveArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("cve_lookup", d.error());
    // Normalising precedes the pattern test, so " cve-2024-6387 " is accepted and appears as
    // CVE-2024-6387 in the summary and both URLs.
    std::string id = text::ToUpper(text::TrimSpace(a.cve));
    std::string summary = "cve_lookup " + id;
    if (!RE2::FullMatch(id, cveRe())) {
      return fail(summary,
                  Error::Msg(fmt::format("invalid CVE identifier {} (expected CVE-YYYY-NNNN)",
                                         text::Quote(a.cve))));
    }
    if (tidewell::Result<void> c = checkWeb(env, "cve_lookup"); !c.ok()) {
      return fail(summary, c.error());
    }
    std::string out = std::string(untrustedLine) + "\n";
    bool found = false;

    std::string nvdURL = orDefault(env.nvdBase, defaultNVDBase) + "?cveId=" + queryComponent(id);
    tidewell::Result<HttpReply> nvd =
        httpGet(ctx, env, nvdURL, webTimeout, 4194304, "application/json");
    if (!nvd.ok()) {
      out += fmt::format("NVD: error: {}\n", nvd.error().Message());
    } else if (nvd->response.status == 200) {
      // found changes only here, so true in the summary means NVD answered 200 and formatNVD
      // returned a record.
      NvdText t = formatNVD(nvd->body);
      out += t.text;
      found = t.found;
    } else {
      out += fmt::format("NVD: HTTP {} (NVD rate-limits anonymous clients; retry later)\n",
                         nvd->response.status);
    }

    out += "\n=== Debian Security Tracker ===\n";
    // The identifier needs no escaping in the path, because the pattern admits only the letters
    // CVE, digits and hyphens.
    std::string debURL = orDefault(env.debianBase, defaultDebianBase) + "/" + id;
    tidewell::Result<HttpReply> deb = httpGet(ctx, env, debURL, webTimeout, 2097152, "text/html");
    if (!deb.ok()) {
      out += fmt::format("error: {}\n", deb.error().Message());
    } else if (deb->response.status == 404) {
      out += "not found in the Debian tracker\n";
    } else if (deb->response.status == 200) {
      HtmlPage page = htmlToText(deb->body, deb->response.url);
      out += fmt::format("url: {}\n{}\n", deb->response.url, clip(page.text, 6000));
    } else {
      out += fmt::format("HTTP {}\n", deb->response.status);
    }
    out +=
        "\nConfirm the installed version on this system (e.g. dpkg -l, apt-cache policy) before "
        "concluding it is affected.\n";
    ToolResult r;
    r.output = std::move(out);
    // The call succeeds even when both services failed; their error lines in the output show what
    // is missing.
    r.ok = true;
    r.summary = fmt::format("{} (nvd found: {})", summary, found);
    return r;
  }
};

}  // namespace

NvdText formatNVD(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return {fmt::format("NVD: invalid JSON: {}\n", e.what()), false};
  }
  if (!doc.is_object()) return {"NVD: invalid JSON: the reply is not an object\n", false};
  const json& vulns = listOf(doc, "vulnerabilities");
  if (vulns.empty()) return {"NVD: not found\n", false};
  // The conditional yields a temporary, either a copy of the first record or null, and the const
  // reference extends its life to the end of the function. With null, the headings still print,
  // with blank values.
  const json& cve = vulns[0].is_object() && vulns[0].contains("cve") ? vulns[0]["cve"] : json();
  std::string out = fmt::format("=== NVD {} ===\nstatus: {}\npublished: {}\nlast_modified: {}\n",
                                textOf(cve, "id"), textOf(cve, "vulnStatus"),
                                textOf(cve, "published"), textOf(cve, "lastModified"));
  for (const json& d : listOf(cve, "descriptions")) {
    if (textOf(d, "lang") == "en") out += fmt::format("description: {}\n", textOf(d, "value"));
  }
  const json metrics = cve.is_object() && cve.contains("metrics") ? cve["metrics"] : json();
  // This list fixes the output order, newest CVSS version first. Versions without entries are
  // skipped, and only the first entry of each is printed.
  for (const char* name : {"cvssMetricV40", "cvssMetricV31", "cvssMetricV30", "cvssMetricV2"}) {
    const json& entries = listOf(metrics, name);
    if (entries.empty()) continue;
    const json& entry = entries[0];
    const json data = entry.is_object() && entry.contains("cvssData") ? entry["cvssData"] : json();
    double score = data.is_object() && data.contains("baseScore") && data["baseScore"].is_number()
                       ? data["baseScore"].get<double>()
                       : 0.0;
    std::string severity = textOf(data, "baseSeverity");
    // CVSS 2.0 entries carry baseSeverity beside cvssData, not inside it, so the enclosing entry
    // is tried second.
    if (severity.empty()) severity = textOf(entry, "baseSeverity");
    out += fmt::format("cvss {}: {:.1f} {} {}\n", textOf(data, "version"), score, severity,
                       textOf(data, "vectorString"));
  }
  for (const json& w : listOf(cve, "weaknesses")) {
    for (const json& d : listOf(w, "description")) {
      out += fmt::format("weakness: {}\n", textOf(d, "value"));
    }
  }
  std::vector<Match> matches;
  for (const json& config : listOf(cve, "configurations")) {
    for (const json& node : listOf(config, "nodes")) {
      for (const json& m : listOf(node, "cpeMatch")) {
        if (!m.is_object() || !m.value("vulnerable", false)) continue;
        std::string criteria = textOf(m, "criteria");
        std::string text = criteria;
        bool bounded = false;
        // Start bounds precede end bounds, so a match starting at 8.5 inclusive and ending at 9.8
        // exclusive reads " >= 8.5 < 9.8" after its criteria.
        for (auto [key, op] : {std::pair{"versionStartIncluding", " >= "},
                               {"versionStartExcluding", " > "},
                               {"versionEndIncluding", " <= "},
                               {"versionEndExcluding", " < "}}) {
          std::string v = textOf(m, key);
          if (v.empty()) continue;
          text += op + v;
          bounded = true;
        }
        // Entries with a version bound rank 0, unbounded application entries (part "a") 1 and the
        // rest 2. The ranges can be compared with an installed version, so they should survive the
        // cut at 25.
        int priority = bounded ? 0 : text::HasPrefix(criteria, "cpe:2.3:a:") ? 1 : 2;
        matches.push_back({std::move(text), priority});
      }
    }
  }
  // Stability keeps NVD's own order among entries of equal rank.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.priority < b.priority; });
  out += "affected (CPE; version ranges first):\n";
  for (size_t i = 0; i < matches.size() && i < 25; ++i) {
    out += fmt::format("  - {}\n", matches[i].text);
  }
  // With 30 matches, 25 are printed and this line reports 5 more.
  if (matches.size() > 25) {
    out += fmt::format("  ... {} more CPE entries (mostly specific products/firmware)\n",
                       matches.size() - 25);
  }
  if (matches.empty()) out += "  - UNKNOWN (no configuration data yet)\n";
  out += "references:\n";
  const json& refs = listOf(cve, "references");
  for (size_t i = 0; i < refs.size() && i < 25; ++i) {
    std::vector<std::string> tags;
    for (const json& t : listOf(refs[i], "tags")) {
      if (t.is_string()) tags.push_back(t.get<std::string>());
    }
    std::string tagText;
    for (size_t k = 0; k < tags.size(); ++k) tagText += (k > 0 ? ", " : "") + tags[k];
    out +=
        fmt::format("  - {}{}\n", textOf(refs[i], "url"), tags.empty() ? "" : " (" + tagText + ")");
  }
  if (refs.size() > 25) out += fmt::format("  ... {} more\n", refs.size() - 25);
  return {std::move(out), true};
}

std::unique_ptr<Tool> newCveLookupTool() { return std::make_unique<CveLookupTool>(); }

}  // namespace tidewell::tools
