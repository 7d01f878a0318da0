/*
 * Tests the CVE lookup at two levels. The FormatNVDTest cases pass JSON text straight to formatNVD
 * and compare the condensed result, with no server involved. The CveLookupTest cases run the
 * registered tool against a local web server that plays both NVD and the Debian tracker. Each of
 * those registers its handlers, starts the server and calls point to direct the environment at it,
 * before making any tool call. regreSSHion supplies a realistic record to both levels, and
 * nvdReply wraps a record the way formatNVD expects to find it.
 */
#include "tools/cve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tools/file_tools_fixture.h"
#include "tools/testing/web_server.h"
#include "tools/web.h"

namespace tidewell::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WebServer;

// An NVD CVE API 2.0 reply holding one record.
json nvdReply(json cve) {
  return {{"resultsPerPage", 1},
          {"totalResults", 1},
          {"format", "NVD_CVE"},
          {"version", "2.0"},
          {"vulnerabilities", json::array({{{"cve", std::move(cve)}}})}};
}

// Builds one cpeMatch entry. The keys in bounds, such as versionEndExcluding, are merged in beside
// criteria, and vulnerable set to false produces an entry that formatNVD must leave out.
json cpe(std::string criteria, json bounds = json::object(), bool vulnerable = true) {
  json m = {
      {"vulnerable", vulnerable}, {"criteria", std::move(criteria)}, {"matchCriteriaId", "x"}};
  // An argument written as {} arrives as null, not as an empty object, and update throws on
  // anything but an object. The Debian entry in regreSSHion relies on this check.
  if (bounds.is_object()) m.update(bounds);
  return m;
}

// The record is arranged to exercise the formatter's choices. Its cpeMatch list has ranks 2, 1, 0,
// a non-vulnerable entry and another 0, so the output order must differ from the input order. The
// 2.0 metric keeps its severity outside cvssData, one description is not English, and the second
// reference has no tags.
json regreSSHion() {
  return {{"id", "CVE-2024-6387"},
          {"sourceIdentifier", "secalert@redhat.com"},
          {"published", "2024-07-01T13:15:01.683"},
          {"lastModified", "2024-11-21T09:49:29.740"},
          {"vulnStatus", "Modified"},
          {"descriptions",
           {{{"lang", "en"}, {"value", "A security regression was found in OpenSSH's server."}},
            {{"lang", "es"}, {"value", "Se encontró una regresión."}}}},
          {"metrics",
           {{"cvssMetricV2",
             {{{"source", "nvd@nist.gov"},
               {"cvssData",
                {{"version", "2.0"},
                 {"vectorString", "AV:N/AC:H/Au:N/C:C/I:C/A:C"},
                 {"baseScore", 7.6}}},
               {"baseSeverity", "HIGH"}}}},
            {"cvssMetricV31",
             {{{"source", "secalert@redhat.com"},
               {"cvssData",
                {{"version", "3.1"},
                 {"vectorString", "CVSS:3.1/AV:N/AC:H/PR:N/UI:N/S:U/C:H/I:H/A:H"},
                 {"baseScore", 8.1},
                 {"baseSeverity", "HIGH"}}}}}}}},
          {"weaknesses",
           {{{"source", "secalert@redhat.com"},
             {"type", "Primary"},
             {"description", {{{"lang", "en"}, {"value", "CWE-364"}}}}}}},
          {"configurations",
           {{{"nodes",
              {{{"operator", "OR"},
                {"negate", false},
                {"cpeMatch",
                 {cpe("cpe:2.3:o:netapp:ontap:-:*:*:*:*:*:*:*"),
                  cpe("cpe:2.3:a:openbsd:openssh:9.8:-:*:*:*:*:*:*"),
                  cpe("cpe:2.3:a:openbsd:openssh:*:*:*:*:*:*:*:*",
                      {{"versionStartIncluding", "8.5"}, {"versionEndExcluding", "9.8"}}),
                  cpe("cpe:2.3:o:debian:debian_linux:12.0:*:*:*:*:*:*:*", {}, false),
                  cpe("cpe:2.3:a:openbsd:openssh:*:*:*:*:*:*:*:*",
                      {{"versionEndExcluding", "4.4"}})}}}}}}}},
          {"references",
           {{{"url", "https://www.openssh.com/txt/release-9.8"},
             {"source", "x"},
             {"tags", {"Release Notes", "Vendor Advisory"}}},
            {{"url", "https://www.qualys.com/2024/07/01/cve-2024-6387/regresshion.txt"},
             {"source", "x"}}}}};
}

TEST(FormatNVDTest, CondensesTheRecord) {
  NvdText t = formatNVD(nvdReply(regreSSHion()).dump());
  EXPECT_TRUE(t.found);
  // The whole text is compared, so any change to wording or order in formatNVD shows up here. The
  // two openssh ranges move ahead of the plain 9.8 entry, and the netapp entry, first in the
  // input, comes last. The Spanish description and the Debian entry are absent.
  EXPECT_EQ(t.text,
            "=== NVD CVE-2024-6387 ===\n"
            "status: Modified\n"
            "published: 2024-07-01T13:15:01.683\n"
            "last_modified: 2024-11-21T09:49:29.740\n"
            "description: A security regression was found in OpenSSH's server.\n"
            "cvss 3.1: 8.1 HIGH CVSS:3.1/AV:N/AC:H/PR:N/UI:N/S:U/C:H/I:H/A:H\n"
            "cvss 2.0: 7.6 HIGH AV:N/AC:H/Au:N/C:C/I:C/A:C\n"
            "weakness: CWE-364\n"
            "affected (CPE; version ranges first):\n"
            "  - cpe:2.3:a:openbsd:openssh:*:*:*:*:*:*:*:* >= 8.5 < 9.8\n"
            "  - cpe:2.3:a:openbsd:openssh:*:*:*:*:*:*:*:* < 4.4\n"
            "  - cpe:2.3:a:openbsd:openssh:9.8:-:*:*:*:*:*:*\n"
            "  - cpe:2.3:o:netapp:ontap:-:*:*:*:*:*:*:*\n"
            "references:\n"
            "  - https://www.openssh.com/txt/release-9.8 (Release Notes, Vendor Advisory)\n"
            "  - https://www.qualys.com/2024/07/01/cve-2024-6387/regresshion.txt\n");
}

TEST(FormatNVDTest, VersionFourRejectedManyMatchesAndBadReplies) {
  // The record starts without configurations or references, which brings out the UNKNOWN line and
  // an empty reference list. The integer score 9 must print as 9.0.
  json cve = json::parse(R"({
    "id": "CVE-2023-0001", "vulnStatus": "Rejected",
    "descriptions": [{"lang": "en", "value": "** REJECT ** Not used."}],
    "metrics": {"cvssMetricV40": [{"cvssData": {"version": "4.0", "baseScore": 9,
        "baseSeverity": "CRITICAL", "vectorString": "CVSS:4.0/AV:N"}}]}})");
  NvdText rejected = formatNVD(nvdReply(cve).dump());
  EXPECT_THAT(rejected.text, HasSubstr("status: Rejected\n"));
  EXPECT_THAT(rejected.text, HasSubstr("cvss 4.0: 9.0 CRITICAL CVSS:4.0/AV:N\n"));
  EXPECT_THAT(rejected.text,
              HasSubstr("affected (CPE; version ranges first):\n  - UNKNOWN (no configuration "
                        "data yet)\nreferences:\n"));

  json many = json::array();
  // These 27 unbounded hardware entries rank 2, and the 3 ranges added after them rank 0, which
  // makes 30. The ranges are printed first, p0 to p21 fill the other 22 of the 25 places, and p22
  // to p26 become the "5 more".
  for (int i = 0; i < 27; ++i) many.push_back(cpe(fmt::format("cpe:2.3:h:v:p{}:*", i)));
  for (int i = 0; i < 3; ++i) {
    many.push_back(cpe(fmt::format("cpe:2.3:a:v:r{}:*", i), {{"versionEndIncluding", "1"}}));
  }
  json refs = json::array();
  // One reference beyond the limit of 25: numbers 0 to 24 are listed and the last is only counted.
  for (int i = 0; i < 26; ++i) refs.push_back({{"url", fmt::format("https://r.example/{}", i)}});
  cve["configurations"] = {{{"nodes", {{{"cpeMatch", many}}}}}};
  cve["references"] = refs;
  NvdText t = formatNVD(nvdReply(cve).dump());
  EXPECT_THAT(t.text, HasSubstr("version ranges first):\n  - cpe:2.3:a:v:r0:* <= 1\n  - "
                                "cpe:2.3:a:v:r1:* <= 1\n  - cpe:2.3:a:v:r2:* <= 1\n  - "
                                "cpe:2.3:h:v:p0:*\n"));
  EXPECT_THAT(t.text, HasSubstr("  - cpe:2.3:h:v:p21:*\n  ... 5 more CPE entries (mostly "
                                "specific products/firmware)\nreferences:\n"));
  EXPECT_THAT(t.text, HasSubstr("  - https://r.example/24\n  ... 1 more\n"));

  EXPECT_EQ(formatNVD(R"({"vulnerabilities":[]})").text, "NVD: not found\n");
  // An HTML page in place of JSON must give an error text and found false, not an exception that
  // leaves formatNVD.
  NvdText bad = formatNVD("<html>rate limited</html>");
  EXPECT_FALSE(bad.found);
  EXPECT_THAT(bad.text, StartsWith("NVD: invalid JSON: "));
}

class CveLookupTest : public FileToolsTest {
 protected:
  void SetUp() override {
    FileToolsTest::SetUp();
    // The lookup needs both permissions, so they are the default for this fixture; the refusal
    // test replaces this policy with a narrower one.
    usePolicy(PolicyOf("ALLOW_NETWORK=true\nALLOW_WEB_RESEARCH=true\n"));
  }
  void point(WebServer& srv) {
    // Both bases end in a slash on purpose. The handlers are registered for paths without a
    // doubled or trailing slash, so requests match only if the tool trims the base.
    env_.nvdBase = srv.URL("/rest/json/cves/2.0/");
    env_.debianBase = srv.URL("/tracker/");
    // The registry is built again from the changed env_, so this must follow the two assignments
    // above.
    registry_.emplace(NewRegistry(env_));
  }
  WebServer srv_;
};

TEST_F(CveLookupTest, AsksBothServicesAndFramesTheAnswer) {
  // Only the one known identifier gets a record. Any other gets 403, which lets the same server
  // also show how a refused NVD request is reported.
  srv_.server.Get("/rest/json/cves/2.0", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("cveId") == "CVE-2024-6387") {
      res.set_content(nvdReply(regreSSHion()).dump(), "application/json");
    } else {
      res.status = 403;
    }
  });
  srv_.server.Get(R"(/tracker/(.*))", [](const httplib::Request& req, httplib::Response& res) {
    // matches[1] is the part of the path after "/tracker/", that is, the identifier the tool
    // appended.
    if (req.matches[1] != "CVE-2024-6387") {
      res.status = 404;
      return;
    }
    res.set_content(
        "<html><head><title>CVE-2024-6387</title></head><body><table><tr><td>Source "
        "Package</td><td>Release</td><td>Version</td><td>Status</td></tr><tr><td><a "
        "href=\"/tracker/source-package/openssh\">openssh</a></td><td>bookworm</td><td>1:9.2p1-"
        "2+deb12u3</td><td>fixed</td></tr></table></body></html>",
        "text/html");
  });
  srv_.Start();
  point(srv_);

  // The padded, lower-case input has to reach both handlers as CVE-2024-6387, since each compares
  // the identifier exactly.
  ToolResult r = call("cve_lookup", {{"cve", " cve-2024-6387 "}});
  ASSERT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.summary, "cve_lookup CVE-2024-6387 (nvd found: true)");
  EXPECT_THAT(r.output, StartsWith(std::string(untrustedLine) + "\n=== NVD CVE-2024-6387 ===\n"));
  EXPECT_THAT(
      r.output,
      HasSubstr("\n=== Debian Security Tracker ===\nurl: " + srv_.URL("/tracker/CVE-2024-6387") +
                "\nSource Package | Release | Version | Status\n\nopenssh [1] | bookworm | "
                "1:9.2p1-2+deb12u3 | fixed\n"));
  EXPECT_THAT(r.output, HasSubstr("\nConfirm the installed version on this system (e.g. dpkg -l, "
                                  "apt-cache policy) before concluding it is affected.\n"));

  ToolResult other = call("cve_lookup", {{"cve", "CVE-2021-44228"}});
  // The result is still ok when NVD answers 403 and the tracker 404; only the summary and the two
  // message lines tell that nothing was found.
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.summary, "cve_lookup CVE-2021-44228 (nvd found: false)");
  EXPECT_THAT(other.output,
              HasSubstr("NVD: HTTP 403 (NVD rate-limits anonymous clients; retry later)\n\n=== "
                        "Debian Security Tracker ===\nnot found in the Debian tracker\n"));
}

TEST_F(CveLookupTest, BadIdentifiersAndRefusalsSendNothing) {
  // The catch-all handler answers any path, so a request sent by mistake would be recorded and the
  // check of Seen at the end would fail.
  srv_.server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  srv_.Start();
  point(srv_);
  // These break the pattern in turn by a two-digit year, a three-digit number, a missing prefix
  // and trailing text. The last one shows that the whole input must match, not just its start.
  for (const char* id : {"CVE-24-6387", "CVE-2024-123", "2024-6387", "CVE-2024-6387; rm"}) {
    ToolResult r = call("cve_lookup", {{"cve", id}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output,
              fmt::format("error: invalid CVE identifier \"{}\" (expected CVE-YYYY-NNNN)", id));
  }
  // The identifier is valid this time, so the refusal comes from the policy, which now lacks
  // ALLOW_WEB_RESEARCH.
  usePolicy(PolicyOf("ALLOW_NETWORK=true\n"));
  point(srv_);
  ToolResult denied = call("cve_lookup", {{"cve", "CVE-2024-6387"}});
  EXPECT_TRUE(denied.denied);
  EXPECT_TRUE(srv_.Seen().empty());
}

TEST_F(CveLookupTest, AnUnreachableServiceIsReportedAndTheOtherStillAsked) {
  srv_.server.Get(R"(/tracker/(.*))",
                  [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  srv_.Start();
  point(srv_);
  // Replaces only the NVD base that point has just set, with a local port where no server is
  // expected to listen. The registry is then rebuilt, as in point, while the tracker base still
  // leads to the test server.
  env_.nvdBase = "http://127.0.0.1:1/nvd";
  registry_.emplace(NewRegistry(env_));
  ToolResult r = call("cve_lookup", {{"cve", "CVE-2024-6387"}});
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.output,
              HasSubstr("\nNVD: error: GET http://127.0.0.1:1/nvd?cveId=CVE-2024-6387: "));
  // The tracker's 503 proves that it was asked after the NVD request had failed.
  EXPECT_THAT(r.output, HasSubstr("=== Debian Security Tracker ===\nHTTP 503\n"));
}

}  // namespace
}  // namespace tidewell::tools
