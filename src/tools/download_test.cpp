/*
 * Drives the download tool against test servers and checks its answer, the file on disk and the
 * requests that reached the server. The fixture's routes stand for the outcomes of a transfer: a
 * good file, a declared size over the limit, a size that is not declared, a connection that drops,
 * and checksum lists in several formats. A raw socket server adds a body cut short and one that
 * stalls. The checksum parser and the URL-to-name function are also called directly, without a
 * server.
 */
#include "tools/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/hash.h"
#include "fsutil/project_dir.h"
#include "tests/support/raw_server.h"
#include "tools/file_tools_fixture.h"
#include "tools/testing/web_server.h"

namespace tidewell::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WebServer;
using tidewell::testing::RawServer;

// With its newline this is 22 bytes, a number the expected outputs below spell out, so a new text
// needs new numbers there.
const std::string kBody = "release tarball bytes\n";

class DownloadTest : public FileToolsTest {
 protected:
  void SetUp() override {
    FileToolsTest::SetUp();
    // The limit of 1000 bytes lies between the 22 of kBody and the 1001 that /big and /chunked
    // send, which pass it by a single byte.
    usePolicy(PolicyOf("ALLOW_NETWORK=true\nALLOW_DOWNLOADS=true\nMAX_DOWNLOAD_SIZE=1000\n"));
    srv_.server.Get("/pkg/tool-1.0.tar.gz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/gzip");
    });
    srv_.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1001, 'b'), "application/octet-stream");
    });
    srv_.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // A chunked answer declares no length, so the limit can only be noticed by counting bytes as
      // they arrive.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         std::string part(1001, 'c');
                                         sink.write(part.data(), part.size());
                                         sink.done();
                                         return true;
                                       });
    });
    srv_.server.Get("/dropped", [](const httplib::Request&, httplib::Response& res) {
      // 500 bytes are declared but 7 sent: the first call writes "partial" at offset 0, the next
      // comes with offset 7 and returns false.
      res.set_content_provider(500, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // the connection ends early
                                 sink.write("partial", 7);
                                 return true;
                               });
    });
    srv_.server.Get("/SHA256SUMS", [](const httplib::Request& req, httplib::Response& res) {
      std::string digest = hash::Sha256Hex(kBody);
      // The v parameter picks the list's format; without it the value is empty, no branch matches
      // and the answer is 404.
      std::string list = req.has_param("v") ? req.get_param_value("v") : "";
      // The entry for another file comes first with a digest of zeros, so taking the first line
      // would fail. The wanted one has the binary mark * and a ./ prefix, both of which the name
      // match has to see past.
      if (list == "gnu") {
        res.set_content(
            std::string(64, '0') + "  other.tar.gz\n" + digest + " *./tool-1.0.tar.gz\n",
            "text/plain");
      } else if (list == "bsd") {
        res.set_content("SHA512 (x) = 00\nSHA256 (dist/tool-1.0.tar.gz) = " + digest + "\n",
                        "text/plain");
      } else if (list == "lone") {
        res.set_content(digest + "\n", "text/plain");
      } else if (list == "two") {
        // Two digests with no names leave no way to tell which is meant, so this list must count
        // as not naming the file.
        res.set_content(digest + "\n" + digest + "\n", "text/plain");
      } else if (list == "case") {
        // Differs from the requested name in case alone, which must not match.
        res.set_content(digest + "  TOOL-1.0.tar.gz\n", "text/plain");
      } else {
        res.status = 404;
      }
    });
    srv_.Start();
  }
  // Names of everything in the default download directory, leftover temporary files included. A
  // missing directory gives the same empty list as an empty one. The iteration order is
  // unspecified; callers expect one name at most.
  std::vector<std::string> downloads() {
    std::vector<std::string> names;
    fs::path dir = root_ / ".agent/downloads";
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  }
  WebServer srv_;
};

TEST_F(DownloadTest, SavesAVerifiedFileUnderDownloads) {
  std::string url = srv_.URL("/pkg/tool-1.0.tar.gz");
  ToolResult r =
      call("download", {{"url", url}, {"sha256", hash::Sha256Hex(kBody)}, {"reason", "r"}});
  ASSERT_TRUE(r.ok) << r.output;
  std::string dest = (root_ / ".agent/downloads/tool-1.0.tar.gz").string();
  EXPECT_EQ(r.output, "saved: " + dest + "\nsize: 22 bytes\ncontent_type: application/gzip\n" +
                          "sha256: " + hash::Sha256Hex(kBody) + "\nchecksum: verified (sha256)");
  EXPECT_EQ(r.summary, "download " + url + " -> " + dest + " (22 bytes, verified)");
  EXPECT_EQ(r.filesChanged, std::vector<std::string>{dest});
  EXPECT_EQ(ReadFile(dest), kBody);
  // Exactly mode 0644; the mask leaves set-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(downloads(), std::vector<std::string>{"tool-1.0.tar.gz"});

  ToolResult again = call("download", {{"url", url}});
  EXPECT_THAT(again.output, HasSubstr("exists; set overwrite=true to replace it"));
  ToolResult sha512 =
      call("download", {{"url", url}, {"overwrite", true}, {"sha512", hash::Sha512Hex(kBody)}});
  EXPECT_TRUE(sha512.ok) << sha512.output;
  EXPECT_THAT(sha512.output,
              HasSubstr("sha512: " + hash::Sha512Hex(kBody) + "\nchecksum: verified (sha512)"));
  env_.dryRun = true;
  registry_.emplace(NewRegistry(env_));
  size_t asked = srv_.Seen().size();
  ToolResult dry =
      call("download",
           {{"url", url}, {"dest", "dry.tgz"}, {"checksum_url", srv_.URL("/SHA256SUMS?v=gnu")}});
  EXPECT_EQ(dry.output, "DRY-RUN: not executed. Would download " + url + " to " +
                            (root_ / "dry.tgz").string() + " (limit 1000 bytes, checksum: none)");
  EXPECT_EQ(srv_.Seen().size(), asked);  // not even the checksum list
  EXPECT_FALSE(fs::exists(root_ / "dry.tgz"));
  env_.dryRun = false;
  registry_.emplace(NewRegistry(env_));
  // Without a digest the file is still saved but marked as unverified. The summary carries the
  // first word of the checksum line, "verified" earlier and "NOT" here.
  ToolResult unverified = call("download", {{"url", url}, {"dest", "plain.tgz"}});
  EXPECT_THAT(unverified.output, HasSubstr("checksum: NOT VERIFIED (no checksum provided"));
  EXPECT_THAT(unverified.summary, HasSubstr("(22 bytes, NOT)"));
}

// Through the project's directory the default destination is made and written without
// following a link: one planted in place of .agent/downloads is refused, naming it, and what it
// points to stays empty, even where the policy would allow writing there.
TEST_F(DownloadTest, NeverSavesThroughALinkInPlaceOfDownloads) {
  usePolicy(
      PolicyOf("ALLOW_NETWORK=true\nALLOW_DOWNLOADS=true\nALLOW_OUTSIDE_PROJECT_WRITE=true\n"));
  tidewell::Result<std::shared_ptr<const fsutil::ProjectDir>> dir = fsutil::ProjectDir::Open(root_);
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  env_.projectDir = dir->get();
  registry_.emplace(NewRegistry(env_));
  std::string url = srv_.URL("/pkg/tool-1.0.tar.gz");
  // A save into the real directory works, so the refusal further down can only come from the link.
  ToolResult saved = call("download", {{"url", url}});
  ASSERT_TRUE(saved.ok) << saved.output;
  EXPECT_EQ(downloads(), std::vector<std::string>{"tool-1.0.tar.gz"});

  fs::remove_all(root_ / ".agent/downloads");
  fs::path elsewhere = root_.parent_path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, root_ / ".agent/downloads");
  ToolResult refused = call("download", {{"url", url}});
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.output,
              HasSubstr((root_ / ".agent/downloads").string() + " is a symbolic link"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // dir owns the object and is destroyed when the test body ends, before the fixture is torn down,
  // so env_ must not keep its plain pointer to it.
  env_.projectDir = nullptr;
}

TEST_F(DownloadTest, FailuresLeaveNothingAtTheDestination) {
  struct Case {
    std::string path;
    json extra;
    std::string want;
  };
  // The cases share one project and none may create a file, so something left by one would also
  // fail those after it. Two size cases are caught from the declared length, 1001 over 1000 and 22
  // over the call's own max_bytes of 10; /chunked is caught while the body arrives.
  const Case cases[] = {
      {"/pkg/tool-1.0.tar.gz",
       {{"sha256", std::string(64, 'a')}},
       "error: CHECKSUM MISMATCH: expected sha256 " + std::string(64, 'a') + ", got " +
           hash::Sha256Hex(kBody) + "; the file was discarded"},
      {"/big", json::object(),
       "error: file is 1001 bytes, above the limit of 1000 (MAX_DOWNLOAD_SIZE)"},
      {"/pkg/tool-1.0.tar.gz",
       {{"max_bytes", 10}},
       "error: file is 22 bytes, above the limit of 10 (MAX_DOWNLOAD_SIZE)"},
      {"/chunked", json::object(),
       "error: download exceeded the limit of 1000 bytes (MAX_DOWNLOAD_SIZE); aborted"},
      {"/dropped", json::object(), "error: download interrupted after 7 bytes: "},
      {"/missing", json::object(), "error: GET " + srv_.URL("/missing") + ": HTTP 404"},
      {"/pkg/tool-1.0.tar.gz",
       {{"checksum_url", srv_.URL("/SHA256SUMS?v=two")}},
       "error: tool-1.0.tar.gz not listed in " + srv_.URL("/SHA256SUMS?v=two")},
      {"/pkg/tool-1.0.tar.gz",
       {{"checksum_url", srv_.URL("/SHA256SUMS?v=case")}},
       "error: tool-1.0.tar.gz not listed in " + srv_.URL("/SHA256SUMS?v=case")},
      {"/pkg/tool-1.0.tar.gz",
       {{"checksum_url", srv_.URL("/SHA256SUMS")}},
       "error: checksum file returned HTTP 404"},
      {"/pkg/tool-1.0.tar.gz",
       {{"checksum_url", srv_.URL("/SHA256SUMS?v=gnu")}, {"sha256", std::string(64, 'a')}},
       "error: the given digest does not match the one in checksum_url"},
      {"/pkg/tool-1.0.tar.gz", {{"sha256", "abc"}}, "error: invalid sha256 digest \"abc\""},
      {"/pkg/tool-1.0.tar.gz",
       {{"sha256", std::string(64, 'a')}, {"sha512", "b"}},
       "error: give sha256 or sha512, not both"},
  };
  for (const Case& c : cases) {
    json args = c.extra;
    args["url"] = srv_.URL(c.path);
    ToolResult r = call("download", args);
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_THAT(r.output, StartsWith(c.want)) << args.dump();
    EXPECT_TRUE(downloads().empty()) << args.dump();  // no file, no temporary file
  }
}

TEST_F(DownloadTest, ChecksumListsInEachFormat) {
  for (const char* v : {"gnu", "bsd", "lone"}) {
    // The trailing slash makes dest a directory, and the name is taken from the URL. One directory
    // per format means no run meets the file of the one before.
    ToolResult r =
        call("download", {{"url", srv_.URL("/pkg/tool-1.0.tar.gz")},
                          {"dest", std::string("out/") + v + "/"},
                          {"checksum_url", srv_.URL(std::string("/SHA256SUMS?v=") + v)}});
    ASSERT_TRUE(r.ok) << v << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr("checksum: verified (sha256)"));
    EXPECT_EQ(ReadFile(root_ / "out" / v / "tool-1.0.tar.gz"), kBody);
  }
}

// A body that ends before its declared length, or stops coming until the time limit passes,
// leaves neither the file nor its temporary file.
TEST_F(DownloadTest, ADroppedOrStalledTransferLeavesNoFile) {
  RawServer raw([](RawServer& self, int fd, const std::string& head) {
    std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    // Sends 100 of the 1000 declared bytes and returns. The space after the path keeps longer
    // paths from matching.
    if (head.find("GET /cut ") == 0) return RawServer::Send(fd, header + std::string(100, 'c'));
    RawServer::Send(fd, header + "first");
    // Keeps the connection open without sending more, so only the client's own time limit can end
    // the transfer.
    self.Stall();
  });
  ToolResult cut = call("download", {{"url", raw.URL("/cut")}});
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.output,
            "error: download interrupted after 100 bytes: transfer closed with 900 bytes "
            "remaining to read");
  EXPECT_TRUE(downloads().empty());
  ToolResult stalled = call("download", {{"url", raw.URL("/stall")}, {"timeout_seconds", 1}});
  EXPECT_FALSE(stalled.ok);
  EXPECT_EQ(stalled.output, "error: download interrupted after 5 bytes: timed out after 1s");
  EXPECT_TRUE(downloads().empty());
}

TEST(FindChecksumTest, NamesDigestsAndLoneLines) {
  // Upper case on purpose: the digest found has to come back in lower case.
  std::string d256(64, 'A'), d512(128, 'b');
  EXPECT_EQ(findChecksum(d512 + "  sub/dir/f.iso\n", "f.iso").algo, "sha512");
  EXPECT_EQ(findChecksum(d256 + " *f.iso", "f.iso").digest, std::string(64, 'a'));
  // f.iso.sig merely begins with the name. With two lines present the rule for a lone digest
  // cannot apply either.
  EXPECT_FALSE(findChecksum(d256 + "  f.iso.sig\n" + d256 + "  g\n", "f.iso").ok);
  EXPECT_TRUE(findChecksum("SHA512 (f.iso) = " + d512, "f.iso").ok);
  // A line of 70000 characters in front keeps the valid entry behind it from being found.
  EXPECT_FALSE(findChecksum(std::string(70000, 'x') + "\n" + d256 + "  f.iso", "f.iso").ok);
  EXPECT_EQ(fileNameFromURL("https://h.example/"), "download");
  EXPECT_EQ(fileNameFromURL("https://h.example"), "download");
  // The query is dropped and %20 decoded to a space; a path that ends in a slash has no last
  // element and gives the default name.
  EXPECT_EQ(fileNameFromURL("https://h.example/a/b%20c.tar?x=1"), "b c.tar");
  EXPECT_EQ(fileNameFromURL("https://h.example/releases/"), "download");
}

TEST_F(DownloadTest, TheGuardRefusesBeforeAnyRequest) {
  ToolResult outside = call(
      "download", {{"url", srv_.URL("/pkg/tool-1.0.tar.gz")}, {"dest", (outside_ / "x").string()}});
  EXPECT_TRUE(outside.denied) << outside.output;
  EXPECT_FALSE(fs::exists(outside_ / "x"));
  usePolicy(PolicyOf("ALLOW_NETWORK=true\n"));
  ToolResult noCap = call("download", {{"url", srv_.URL("/pkg/tool-1.0.tar.gz")}});
  EXPECT_TRUE(noCap.denied);
  EXPECT_THAT(noCap.output, StartsWith("error: denied by policy: "));
  // Neither refused call reached the server, so the check comes before the first request.
  EXPECT_TRUE(srv_.Seen().empty());
}

}  // namespace
}  // namespace tidewell::tools
