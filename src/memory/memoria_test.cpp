#include "memory/memoria.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tidewell::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tidewell::testing::ReadFile;
using tidewell::testing::TempDir;

// The file that start-up creates in a new project.
const std::string kFreshFile =
    "# memoria.md\n\nConocimiento persistente descubierto por tidewell.\n";

const std::string kDb01 =
    kFreshFile + "\n## Hosts\n\n### db01\n\n- IP: 10.10.10.15\n- Puerto: 5432\n";

struct UpsertCase {
  std::string name;
  std::string before;
  std::string section;
  std::string entry;
  std::vector<std::string> facts;
  bool replace;
  std::string after;
  UpsertResult want;
};

std::vector<UpsertCase> upsertCases() {
  const std::string longLabel(70, 'x');
  return {
      {"NewEntryInFreshFile",
       kFreshFile,
       "Hosts",
       "db01",
       {"IP: 10.10.10.15", "Puerto: 5432"},
       false,
       kDb01,
       {.created = true, .added = {"IP: 10.10.10.15", "Puerto: 5432"}}},
      {"SameLabelReplacesLineInPlace",
       kDb01,
       "Hosts",
       "db01",
       {"ip: 10.10.10.20"},
       false,
       kFreshFile + "\n## Hosts\n\n### db01\n\n- ip: 10.10.10.20\n- Puerto: 5432\n",
       {.updated = {"ip: 10.10.10.20"}}},
      {"LowerCaseSectionWithHashesFindsSection",
       kDb01,
       "## hosts",
       "DB01",
       {"SO: Debian 12"},
       false,
       kDb01 + "- SO: Debian 12\n",
       {.added = {"SO: Debian 12"}}},
      {"EachFactSeesTheOnesBefore",
       "",
       "Red",
       "gw",
       {"IP: 10.0.0.1", "ip: 10.0.0.2"},
       false,
       "## Red\n\n### gw\n\n- ip: 10.0.0.2\n",
       {.created = true, .added = {"IP: 10.0.0.1"}, .updated = {"ip: 10.0.0.2"}}},
      {"LongLabelIsNoLabel",
       "## S\n\n### e\n\n- " + longLabel + ": a\n",
       "S",
       "e",
       {longLabel + ": b"},
       false,
       "## S\n\n### e\n\n- " + longLabel + ": a\n- " + longLabel + ": b\n",
       {.added = {longLabel + ": b"}}},
      {"UrlsHaveNoLabel",
       "",
       "Docs",
       "web",
       {"https://a.example/x", "https://b.example/y"},
       false,
       "## Docs\n\n### web\n\n- https://a.example/x\n- https://b.example/y\n",
       {.created = true, .added = {"https://a.example/x", "https://b.example/y"}}},
      {"FactsAreCleaned",
       "",
       " # Sec\n",
       "ent",
       {"  a\nb  ", " ", ""},
       false,
       "## Sec\n\n### ent\n\n- a b\n",
       {.created = true, .added = {"a b"}}},
      {"ReplaceDropsEveryLine",
       kDb01 + "prose\n",
       "Hosts",
       "db01",
       {"IP: 10.10.10.15"},
       true,
       kFreshFile + "\n## Hosts\n\n### db01\n\n- IP: 10.10.10.15\n",
       {.added = {"IP: 10.10.10.15"}}},
      {"EmptyEntryCountsAsCreated",
       "## Hosts\n\n### web\n\n### db01\n",
       "hosts",
       "web",
       {"IP: 1.2.3.4"},
       false,
       "## Hosts\n\n### web\n\n- IP: 1.2.3.4\n\n### db01\n",
       {.created = true, .added = {"IP: 1.2.3.4"}}},
      {"UnicodeTitlesFoldCase",
       "## ÓRDENES\n\n### Único\n\n- a\n",
       "órdenes",
       "único",
       {"b"},
       false,
       "## ÓRDENES\n\n### Único\n\n- a\n- b\n",
       {.added = {"b"}}},
      {"FileIsNormalised",
       "\n\n  pre\n\n\n## A\n\n\nintro\n\n### e\n\n\n- x\n\n\n",
       "A",
       "e",
       {"y"},
       false,
       "  pre\n\n## A\n\nintro\n\n### e\n\n- x\n- y\n",
       {.added = {"y"}}},
      {"FencedAndIndentedHeadingsAreText",
       "## S\n\n### e\n\n```\n## not a section\n### nor an entry\n```\n  ## indented\n",
       "S",
       "e",
       {"k: v"},
       false,
       "## S\n\n### e\n\n```\n## not a section\n### nor an entry\n```\n  ## indented\n- k: v\n",
       {.added = {"k: v"}}},
      {"CrlfFileIsWrittenWithLineFeeds",
       "# m\r\n\r\n## Hosts\r\n\r\n### db01\r\n\r\n- IP: 1.2.3.4\r\n",
       "hosts",
       "db01",
       {"ip: 1.2.3.4", "Puerto: 22"},
       false,
       "# m\n\n## Hosts\n\n### db01\n\n- IP: 1.2.3.4\n- Puerto: 22\n",
       {.added = {"Puerto: 22"}, .existing = {"ip: 1.2.3.4"}}},
      {"EntryHeadingBeforeAnySectionIsPreamble",
       "### loose\n",
       "S",
       "e",
       {"f"},
       false,
       "### loose\n\n## S\n\n### e\n\n- f\n",
       {.created = true, .added = {"f"}}},
  };
}

TEST(StoreTest, Upsert) {
  for (const UpsertCase& c : upsertCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store store(dir.Write("memoria.md", c.before));
    Result<UpsertResult> r = store.Upsert(c.section, c.entry, c.facts, c.replace);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(ReadFile(store.Path()), c.after);
    EXPECT_EQ(r->created, c.want.created);
    EXPECT_EQ(r->added, c.want.added);
    EXPECT_EQ(r->updated, c.want.updated);
    EXPECT_EQ(r->existing, c.want.existing);
    EXPECT_TRUE(r->Changed());
  }
}

TEST(StoreTest, DuplicateFactLeavesFileUntouched) {
  TempDir dir;
  // Not in normalised form: any rewrite would show.
  const std::string before = "## Hosts\n### db01\n- IP: 10.10.10.15\n\n\n";
  Store store(dir.Write("memoria.md", before));
  Result<UpsertResult> r = store.Upsert("hosts", "db01", {"ip: 10.10.10.15"}, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Changed());
  EXPECT_THAT(r->existing, ElementsAre("ip: 10.10.10.15"));
  EXPECT_EQ(ReadFile(store.Path()), before);
}

TEST(StoreTest, CreatesMissingFileWithOwnerOnlyMode) {
  TempDir dir;
  Store store(dir.path() / "memoria.md");
  Result<std::string> empty = store.Read();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(store.Upsert("S", "e", {"f"}, false).ok());
  struct stat st {};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.Read().value(), "## S\n\n### e\n\n- f\n");
}

TEST(StoreTest, ForgetEntryOrSection) {
  const std::string before = "pre\n## A\n### one\n- 1\n### two\n- 2\n## B\nintro\n### three\n";
  struct Case {
    std::string section, entry;
    bool removed;
    std::string after;
  };
  const Case cases[] = {
      {"a", "TWO", true, "pre\n\n## A\n\n### one\n\n- 1\n\n## B\n\nintro\n\n### three\n"},
      {"## B", "", true, "pre\n\n## A\n\n### one\n\n- 1\n\n### two\n\n- 2\n"},
      {"A", "three", false, before},
      {"C", "", false, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section + "/" + c.entry);
    TempDir dir;
    Store store(dir.Write("memoria.md", before));
    Result<bool> r = store.Forget(c.section, c.entry);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.removed);
    EXPECT_EQ(ReadFile(store.Path()), c.after);
  }
}

TEST(StoreTest, RefusesMissingNamesAndFacts) {
  TempDir dir;
  Store store(dir.path() / "memoria.md");
  Result<UpsertResult> noEntry = store.Upsert("Hosts", " ## ", {"f"}, false);
  ASSERT_FALSE(noEntry.ok());
  EXPECT_EQ(noEntry.error().Message(), "section and entry are required");
  Result<UpsertResult> noFacts = store.Upsert("Hosts", "db01", {" ", ""}, false);
  ASSERT_FALSE(noFacts.ok());
  EXPECT_EQ(noFacts.error().Message(), "at least one fact is required");
  EXPECT_FALSE(std::filesystem::exists(store.Path()));
}

TEST(StoreTest, ReadAndWriteFailuresNameTheFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "memoria.md");
  Store unreadable(dir.path() / "memoria.md");
  std::string p = unreadable.Path().string();
  Result<std::string> r = unreadable.Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to read " + p + ": " + p + " is not a regular file");
  EXPECT_FALSE(unreadable.Forget("A", "").ok());

  Store unwritable(dir.path() / "missing" / "memoria.md");
  Result<UpsertResult> w = unwritable.Upsert("A", "b", {"c"}, false);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(ErrorKind::NotFound));
  EXPECT_THAT(w.error().Message(),
              ::testing::StartsWith("failed to write " + unwritable.Path().string() + ": "));
}

TEST(StoreTest, ConcurrentUpsertsLoseNothing) {
  TempDir dir;
  Store store(dir.path() / "memoria.md");
  constexpr int kThreads = 8;
  constexpr int kFacts = 10;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&store, t] {
        for (int i = 0; i < kFacts; ++i) {
          EXPECT_TRUE(store.Upsert("S", "e", {fmt::format("k{}-{}: v", t, i)}, false).ok());
        }
      });
    }
  }
  std::string content = store.Read().value();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFacts; ++i) {
      EXPECT_NE(content.find(fmt::format("- k{}-{}: v\n", t, i)), std::string::npos);
    }
  }
}

TEST(LooksSecretTest, CredentialsButNotReferences) {
  struct Case {
    std::string fact;
    bool secret;
  };
  const Case cases[] = {
      {"token=abc123", true},
      {"API token = abc123", true},
      {"clave: hunter2", true},
      {"Contraseña: x", true},
      {"CONTRASEÑA: x", true},
      {"-----BEGIN RSA PRIVATE KEY----- MIIE", true},
      {"pwd xyz", true},
      {"api-key:zzz", true},
      {"token=abc123 stored in the vault", false},
      {"clave: en el keyring de root", false},
      {"Password: secret-tool lookup service x", false},
      {"contraseña almacenada en /root/.pgpass", false},
      {"IP: 10.10.10.15", false},
      {"pwdx is a tool", false},
      {"token", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksSecret(c.fact), c.secret) << c.fact;
  }
}

}  // namespace
}  // namespace tidewell::memory
