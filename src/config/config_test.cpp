/*
 * Checks the settings grammar by giving whole init.conf texts to Parse and comparing the resulting
 * fields, or the complete error message, with literals. Tables hold one input per row, and each
 * row is parsed on its own, so no state passes between rows. The Load tests go through real files
 * in a temporary directory; since Load and Parse run the same stream parser, they concentrate on
 * opening, reading and the path prefix added to messages. Exact message comparison means that
 * rewording an error in the parser also needs a change here.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace tidewell::config {
namespace {

using std::chrono::seconds;
using tidewell::testing::TempDir;

constexpr std::string_view kMinimal = "API_URL=http://127.0.0.1:8080/v1\nMODEL=m\n";

// `extra` must not set API_URL or MODEL again, because a repeated key is an error even when the
// value is the same.
std::string withMinimal(std::string_view extra) {
  return std::string(kMinimal) + std::string(extra);
}

TEST(ParseTest, ReadsEverySetting) {
  // The split is at the first "=", so the one inside the API key stays in the value. A "#" starts
  // a comment only as the first non-blank character of a line, which is why the model name keeps
  // its own. Both trailing slashes of the URL are stripped, after the carriage return and blanks
  // are gone.
  Result<Config> cfg = Parse(
      "# model server\n"
      "\n"
      "  api_url =  https://llm.example:8443/v1//  \r\n"
      "API_KEY='sk-abc=def'\n"
      "Model = \"qwen # 7b\"\n"
      "CONTEXT_SIZE=+32768\n"
      "REQUEST_TIMEOUT=45\n"
      "tool_calling=JSON\n"
      "SEARCH_URL=http://127.0.0.1:9/search?q={query}&format=json\n"
      "colour=blue\n"
      "Extra=\n"
      "x=1");  // a last line without a line feed counts
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->apiURL, "https://llm.example:8443/v1");
  EXPECT_EQ(cfg->apiKey, "sk-abc=def");
  EXPECT_EQ(cfg->model, "qwen # 7b");
  EXPECT_EQ(cfg->contextSize, 32768);
  EXPECT_EQ(cfg->requestTimeout, seconds(45));
  EXPECT_EQ(cfg->toolCalling, "json");
  EXPECT_EQ(cfg->searchURL, "http://127.0.0.1:9/search?q={query}&format=json");
  // Unrecognised keys do not fail the parse; they are collected upper-cased in file order, even
  // with an empty value as for "Extra=".
  EXPECT_EQ(cfg->unknown, (std::vector<std::string>{"COLOUR", "EXTRA", "X"}));
}

TEST(ParseTest, DefaultsWhenOnlyRequiredKeysAreSet) {
  Result<Config> cfg = Parse(kMinimal);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->apiKey, "");
  EXPECT_EQ(cfg->contextSize, 0);
  EXPECT_EQ(cfg->requestTimeout, DefaultRequestTimeout);
  EXPECT_EQ(cfg->requestTimeout, seconds(300));
  EXPECT_EQ(cfg->toolCalling, "auto");
  EXPECT_EQ(cfg->searchURL, "");
  EXPECT_TRUE(cfg->unknown.empty());
  EXPECT_EQ(cfg->MaskedKey(), "(empty)");
}

TEST(ParseTest, LeadingByteOrderMarkIsIgnored) {
  const std::string bom = "\xEF\xBB\xBF";
  Result<Config> cfg = Parse(bom + "API_URL=http://127.0.0.1:1/v1\nMODEL=m\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->apiURL, "http://127.0.0.1:1/v1");
  EXPECT_TRUE(cfg->unknown.empty());
  // Only at the very start: later on the same bytes stay part of the line.
  Result<Config> later = Parse("API_URL=http://127.0.0.1:1/v1\n" + bom + "MODEL=m\n");
  ASSERT_FALSE(later.ok());
}

struct ValueCase {
  std::string extra;  // lines after the minimal file
  std::string field;  // which field to look at
  std::string want;
};

// Turns the chosen field into text so that one table can cover strings and numbers; the timeout is
// given in seconds. A misspelt field name yields "?", which no row expects, so the row fails
// instead of passing unnoticed.
std::string fieldOf(const Config& cfg, const std::string& field) {
  if (field == "model") return cfg.model;
  if (field == "apiURL") return cfg.apiURL;
  if (field == "apiKey") return cfg.apiKey;
  if (field == "toolCalling") return cfg.toolCalling;
  if (field == "searchURL") return cfg.searchURL;
  if (field == "contextSize") return std::to_string(cfg.contextSize);
  if (field == "requestTimeout") return std::to_string(cfg.requestTimeout.count());
  return "?";
}

TEST(ParseTest, ValueRules) {
  // Zero and empty timeouts both parse to 0, and the setter stores only positive values, so the
  // default of 300 stays. 9223372036 is the largest timeout accepted: the signed 64-bit maximum
  // 9223372036854775807 divided by 1000000000, rounded down.
  const ValueCase kCases[] = {
      {"API_KEY='abc", "apiKey", "'abc"},      // unbalanced quote stays
      {"API_KEY=\"abc'", "apiKey", "\"abc'"},  // mixed quotes stay
      {"API_KEY=\"a\\n\"", "apiKey", "a\\n"},  // nothing is unescaped
      {"API_KEY=\"", "apiKey", "\""},          // one quote is not a pair
      {"API_KEY=a # b", "apiKey", "a # b"},    // no trailing comments
      {"CONTEXT_SIZE=", "contextSize", "0"},
      {"CONTEXT_SIZE=007", "contextSize", "7"},
      {"REQUEST_TIMEOUT=0", "requestTimeout", "300"},
      {"REQUEST_TIMEOUT=", "requestTimeout", "300"},
      {"REQUEST_TIMEOUT=9223372036", "requestTimeout", "9223372036"},
      {"TOOL_CALLING=", "toolCalling", "auto"},
      {"TOOL_CALLING=Native", "toolCalling", "native"},
      {"TOOL_CALLING=\"AUTO\"", "toolCalling", "auto"},
      {"SEARCH_URL=", "searchURL", ""},
      {"SEARCH_URL=https://s.example/?q={query}", "searchURL", "https://s.example/?q={query}"},
  };
  for (const ValueCase& c : kCases) {
    SCOPED_TRACE(c.extra);
    Result<Config> cfg = Parse(withMinimal(c.extra));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(fieldOf(*cfg, c.field), c.want);
  }
}

// The scheme of API_URL may be in any case and is stored as written. SEARCH_URL differs: its
// prefix must be lower case, as a row of the failure table shows.
TEST(ParseTest, UpperCaseSchemeIsAcceptedInAPIURL) {
  Result<Config> cfg = Parse("API_URL=HTTP://Example.com:1234///\nMODEL=m\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->apiURL, "HTTP://Example.com:1234");
}

// Also used for Load, where `message` is only the part that follows the file's path.
struct FailCase {
  std::string input;
  std::string message;
};

TEST(ParseTest, FailuresNameTheLine) {
  const FailCase kCases[] = {
      {"MODEL=m\nAPI_URL\n", "line 2: expected KEY=VALUE"},
      {"# c\n\n   =value\n", "line 3: empty key"},
      {"# c\n\nmodel = a\nAPI_URL=http://h\n\n\nMODEL=b\n",
       "line 7: duplicate key MODEL (first defined on line 3)"},
      {"foo=1\nFoo = 2\n", "line 2: duplicate key FOO (first defined on line 1)"},
      {"CONTEXT_SIZE=abc\n", "line 1: CONTEXT_SIZE: invalid integer \"abc\""},
      {"\nCONTEXT_SIZE=12k\n", "line 2: CONTEXT_SIZE: invalid integer \"12k\""},
      {"CONTEXT_SIZE=+-5\n", "line 1: CONTEXT_SIZE: invalid integer \"+-5\""},
      {"CONTEXT_SIZE= 0x10\n", "line 1: CONTEXT_SIZE: invalid integer \"0x10\""},
      {"CONTEXT_SIZE=99999999999999999999\n",
       "line 1: CONTEXT_SIZE: invalid integer \"99999999999999999999\""},
      {"CONTEXT_SIZE=-5\n", "line 1: CONTEXT_SIZE: must be >= 0, got -5"},
      {"REQUEST_TIMEOUT=-1\n", "line 1: REQUEST_TIMEOUT: must be >= 0, got -1"},
      {"REQUEST_TIMEOUT=1.5\n", "line 1: REQUEST_TIMEOUT: invalid integer \"1.5\""},
      {"REQUEST_TIMEOUT=9223372037\n",
       "line 1: REQUEST_TIMEOUT: must be <= 9223372036, got 9223372037"},
      {"TOOL_CALLING=Magic\n", "line 1: TOOL_CALLING must be auto, native or json, got \"Magic\""},
      {"TOOL_CALLING='text mode'\n",
       "line 1: TOOL_CALLING must be auto, native or json, got \"text mode\""},
      {"SEARCH_URL=https://s.example/?q=x\n", "line 1: SEARCH_URL must contain {query}"},
      {"SEARCH_URL=HTTPS://s.example/?q={query}\n", "line 1: SEARCH_URL must be an http(s) URL"},
      {"SEARCH_URL=ftp://s/{query}\n", "line 1: SEARCH_URL must be an http(s) URL"},
      {"", "API_URL is required"},
      {"# only a comment\n\n   \n# another\n", "API_URL is required"},
      {"API_URL=///\nMODEL=m\n", "API_URL is required"},
      {"API_URL=ftp://h/x\nMODEL=m\n", "API_URL must be an http(s) URL, got \"ftp://h/x\""},
      {"API_URL=localhost:8080\nMODEL=m\n",
       "API_URL must be an http(s) URL, got \"localhost:8080\""},
      {"API_URL=http://\nMODEL=m\n", "API_URL must be an http(s) URL, got \"http:\""},
      {"API_URL=http:/h\nMODEL=m\n", "API_URL must be an http(s) URL, got \"http:/h\""},
      {"API_URL=HTTPS:///h/v1\nMODEL=m\n", "API_URL must be an http(s) URL, got \"HTTPS:///h/v1\""},
      {"API_URL=http://exa mple\nMODEL=m\n",
       "API_URL must be an http(s) URL, got \"http://exa mple\""},
      {"API_URL=http://h\n", "MODEL is required"},
      {"API_URL=http://h\nMODEL=\"\"\n", "MODEL is required"},
      // The first bad line ends parsing; later lines are not looked at.
      {"CONTEXT_SIZE=x\nTOOL_CALLING=y\n", "line 1: CONTEXT_SIZE: invalid integer \"x\""},
  };
  for (const FailCase& c : kCases) {
    SCOPED_TRACE(c.input);
    Result<Config> cfg = Parse(c.input);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Message(), c.message);
  }
}

TEST(ParseTest, LineLengthLimit) {
  // "API_KEY=" (8 bytes) plus the key plus the line feed fills 65536 bytes exactly.
  std::string fits = "API_KEY=" + std::string(65536 - 8 - 1, 'k') + "\n";
  Result<Config> ok = Parse(withMinimal(fits));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->apiKey.size(), 65527u);

  // One more "k" than above makes 8 + 65528 + 1 = 65537 bytes, one over the limit.
  std::string tooLong = "API_KEY=" + std::string(65536 - 8, 'k') + "\n";
  Result<Config> bad = Parse(withMinimal(tooLong));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "read error: line 3 does not fit in 65536 bytes");

  // The same holds for a last line without a line feed.
  Result<Config> last = Parse(withMinimal(tooLong.substr(0, tooLong.size() - 1)));
  // Without its line feed the line is exactly 65536 bytes long, yet it still fails, since room for
  // a line end is always counted.
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().Message(), "read error: line 3 does not fit in 65536 bytes");
}

TEST(ParseTest, LongFileAcrossReadChunks) {
  std::string text(kMinimal);
  for (int i = 0; i < 20000; ++i) text += "key" + std::to_string(i) + " = v\r\n";
  text += "key7=again\n";
  Result<Config> cfg = Parse(text);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "line 20003: duplicate key KEY7 (first defined on line 10)");
  // Cutting off the duplicate again shows that it was the only fault and that the other 20000 keys
  // were all kept.
  text.resize(text.size() - std::string("key7=again\n").size());
  Result<Config> ok = Parse(text);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ(ok->unknown.size(), 20000u);
  EXPECT_EQ(ok->unknown.back(), "KEY19999");
}

TEST(LoadTest, ReadsTheFile) {
  TempDir dir;
  std::filesystem::path path = dir.Write("init.conf", "API_URL=http://h/\nMODEL=m\nAPI_KEY=k\n");
  Result<Config> cfg = Load(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->apiURL, "http://h");
  EXPECT_EQ(cfg->apiKey, "k");
}

TEST(LoadTest, MissingFileIsNotFound) {
  TempDir dir;
  std::filesystem::path path = dir.path() / "init.conf";
  Result<Config> cfg = Load(path);
  ASSERT_FALSE(cfg.ok());
  // The kind has to survive the wrapping with the path, so that a caller can tell an absent file
  // from a bad one.
  EXPECT_TRUE(cfg.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(cfg.error().Message(),
            "failed to open " + path.string() + ": no such file or directory");
}

TEST(LoadTest, FailuresNameTheFileAndLine) {
  TempDir dir;
  const FailCase kCases[] = {
      {"MODEL=m\nAPI_URL=http://h\nnonsense\n", "line 3: expected KEY=VALUE"},
      {"MODEL=m\nmodel=n\n", "line 2: duplicate key MODEL (first defined on line 1)"},
      {"CONTEXT_SIZE=big\n", "line 1: CONTEXT_SIZE: invalid integer \"big\""},
      {"\n\nTOOL_CALLING=xml\n", "line 3: TOOL_CALLING must be auto, native or json, got \"xml\""},
  };
  for (const FailCase& c : kCases) {
    SCOPED_TRACE(c.input);
    std::filesystem::path path = dir.Write("init.conf", c.input);
    Result<Config> cfg = Load(path);
    ASSERT_FALSE(cfg.ok());
    EXPECT_FALSE(cfg.error().Is(ErrorKind::NotFound));
    EXPECT_EQ(cfg.error().Message(), "failed to parse " + path.string() + ": " + c.message);
  }
}

TEST(LoadTest, ReadFailureIsAParseFailure) {
  TempDir dir;
  std::filesystem::path path = dir.path() / "init.conf";
  // A directory can be opened read-only, but reading from it fails. The error therefore arises in
  // the scanner, which adds "read error", and not in the open step.
  std::filesystem::create_directory(path);
  Result<Config> cfg = Load(path);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(),
            "failed to parse " + path.string() + ": read error: is a directory");
}

TEST(MaskSecretTest, Forms) {
  EXPECT_EQ(MaskSecret(""), "(empty)");
  EXPECT_EQ(MaskSecret("abc"), "***");
  EXPECT_EQ(MaskSecret("abcdefghijk"), "***");            // 11 bytes
  // 12 bytes is the shortest secret shown in part: the first six and last three appear, and "ghi"
  // is replaced by the dots.
  EXPECT_EQ(MaskSecret("abcdefghijkl"), "abcdef...jkl");  // 12 bytes
  std::string key40 = "sk-0123456789abcdefghijklmnopqrstuvwxXYZ";
  // Guards the sample itself, so that an edit to the literal cannot quietly change the length
  // being tested.
  ASSERT_EQ(key40.size(), 40u);
  EXPECT_EQ(MaskSecret(key40), "sk-012...XYZ");
  Config cfg;
  cfg.apiKey = key40;
  EXPECT_EQ(cfg.MaskedKey(), "sk-012...XYZ");
}

}  // namespace
}  // namespace tidewell::config
