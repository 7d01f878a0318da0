/*
 * Tests the base library: errors and results, contexts with their deadline timer, text clipping
 * and quoting, time formats, digests, JSON encoding and the signal queue. Most tests compare
 * against fixed tables of input and expected output. The JSON encoder is also checked against a
 * slower reference, which takes the library's own dump and rewrites its escapes, on hand-picked
 * and on generated documents. Two tests touch state of the whole process, the count of pending
 * deadlines and the TZ variable, so one measures differences from a starting count and the other
 * removes its setting at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/result.h"
#include "base/signal_queue.h"
#include "base/text.h"
#include "base/timeutil.h"

namespace tidewell {
namespace {

using namespace std::chrono_literals;

// Has the same text as the sentinel declared inside SentinelsMatchByIdentity, so text alone cannot
// tell the two apart.
inline constexpr Sentinel kTestSentinel{"nothing to do"};

struct HttpLike {
  int status;
};

TEST(ErrorTest, WrapBuildsMessageAndKeepsCauseInspectable) {
  // The detail is attached to the innermost error, below two wraps, so the lookups further down
  // have to walk the whole chain.
  Error base = Error::FromErrno(ENOENT, "open /x").With(HttpLike{503});
  Error wrapped = base.Wrap("failed to read /x").Wrap("load config");
  // Each Wrap puts its text in front, so the outermost context reads first and the system's reason
  // last.
  EXPECT_EQ(wrapped.Message(),
            "load config: failed to read /x: open /x: no such file or directory");
  EXPECT_TRUE(wrapped.Is(ErrorKind::NotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::Cancelled));
  ASSERT_NE(wrapped.Find<HttpLike>(), nullptr);
  EXPECT_EQ(wrapped.Find<HttpLike>()->status, 503);
  // The errno detail from FromErrno is still there although With added a second detail of another
  // type.
  ASSERT_NE(wrapped.Find<ErrnoDetail>(), nullptr);
  EXPECT_EQ(wrapped.Find<ErrnoDetail>()->code, ENOENT);
  EXPECT_EQ(Error::FromErrno(EACCES, "write /y").Message(), "write /y: permission denied");
}

TEST(ErrorTest, SentinelsMatchByIdentity) {
  static constexpr Sentinel other{"nothing to do"};
  Error e = Error::FromSentinel(kTestSentinel).Wrap("compact");
  // Wrapping does not hide the sentinel: the match works through the "compact" frame.
  EXPECT_TRUE(e.Is(kTestSentinel));
  EXPECT_FALSE(e.Is(other));
  EXPECT_EQ(e.Message(), "compact: nothing to do");
}

TEST(ErrorTest, WrapAsKeepsCauseWithItsOwnText) {
  Error e = Error::Cancelled().WrapAs("interrupted during task a.md");
  // Unlike Wrap, WrapAs shows only the new text; the cause no longer appears in the message but
  // still answers Is.
  EXPECT_EQ(e.Message(), "interrupted during task a.md");
  EXPECT_TRUE(e.Is(ErrorKind::Cancelled));
}

TEST(ErrorTest, DetailOnADefaultErrorGetsAFrameOfItsOwn) {
  Error e = Error().With(HttpLike{404});
  ASSERT_NE(e.Find<HttpLike>(), nullptr);
  EXPECT_EQ(e.Find<HttpLike>()->status, 404);
  // The frame made for the detail adds no text and no kind, so a later Wrap puts its "load: "
  // before an empty message.
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(e.Kind(), ErrorKind::Unknown);
  EXPECT_EQ(e.Wrap("load").Message(), "load: ");
}

// Fails on odd input, which lets quarter fail at either of its two steps.
Result<int> half(int v) {
  if (v % 2 != 0) return Error::Msg(fmt::format("{} is odd", v));
  return v / 2;
}

Result<int> quarter(int v) {
  // Each macro either declares the variable or returns the error to the caller, so h is usable on
  // the next line. For 6, h is 3 and the second step fails, which is why the error names 3 and not
  // 6.
  TIDEWELL_ASSIGN_OR_RETURN(int h, half(v));
  TIDEWELL_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Result<void> checkQuarter(int v) {
  // Only the failure matters here: the value of quarter is dropped, and an error gains the
  // formatted prefix.
  TIDEWELL_TRY_WRAP(quarter(v), "quarter of {}", v);
  return {};
}

TEST(ResultTest, MacrosPropagateAndWrap) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().Message(), "3 is odd");
  EXPECT_TRUE(checkQuarter(8).ok());
  EXPECT_EQ(checkQuarter(6).error().Message(), "quarter of 6: 3 is odd");
}

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<int> calls = 0;
  // Registered on the child while only the parent is cancelled, so the count proves that the
  // cancellation travelled down.
  Context::Registration reg = child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Err().ok());
  cancel();
  // A second cancel must change nothing; the count below stays at 1.
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(child.Err().error().Is(ErrorKind::Cancelled));
  // A context made from an ended parent is ended at once.
  auto [late, cancelLate] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  // Registering on an ended context runs the callback at once.
  Context::Registration now = late.OnDone([&] { ++calls; });
  // Read straight after OnDone returns, so the callback must have run by then.
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndWakesSleep) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // Sleeps far longer than the 50 ms timeout: an ok result would mean that the full ten seconds
  // had passed.
  Result<void> slept = ctx.Sleep(10s);
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(slept.error().Is(ErrorKind::DeadlineExceeded));
  // The child asks for an hour but its parent has already ended, so it is done at once and reports
  // the parent's reason.
  auto [child, cancelChild] = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(ErrorKind::DeadlineExceeded));
}

// The deadline thread is woken only for a new earliest deadline; the others must still fire in
// their turn.
TEST(ContextTest, DeadlinesFireWhateverTheOrderTheyWereSetIn) {
  auto [late, cancelLate] = Context::WithTimeout(Context::Background(), 1h);
  // This becomes the new earliest deadline after the one-hour one. The 60 ms deadline set next is
  // not the earliest, so it depends on the timer moving on to it after this one.
  auto [first, cancelFirst] = Context::WithTimeout(Context::Background(), 30ms);
  auto [second, cancelSecond] = Context::WithTimeout(Context::Background(), 60ms);
  // Waits for the later deadline first; the earlier one should have passed by then, and Sleep on
  // an ended context must report the same error.
  for (const Context* c : {&second, &first}) {
    Result<void> slept = c->Sleep(10s);
    ASSERT_FALSE(slept.ok());
    EXPECT_TRUE(slept.error().Is(ErrorKind::DeadlineExceeded));
  }
  EXPECT_FALSE(late.Done());
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 1h);
  auto [child, cancelChild] = Context::WithTimeout(parent, 2h);
  // Equal, not just no later: the child's two hours are cut to the parent's own deadline.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

// A long-lived agent makes a context with a deadline for every command; the ones that end early
// must not stay in the timer until their (far) deadline.
TEST(ContextTest, EndedOrDroppedContextsLeaveTheDeadlineTimer) {
  // The count belongs to no single context, so the checks below use the difference from this
  // starting value.
  const size_t before = internal::PendingDeadlines();
  {
    // Keeps the contexts alive until the block ends, so the count can only fall through the cancel
    // calls and not through destruction.
    std::vector<Context::WithCancelResult> made;
    for (int i = 0; i < 1000; ++i) made.push_back(Context::WithTimeout(Context::Background(), 24h));
    EXPECT_EQ(internal::PendingDeadlines(), before + 1000);
    for (const Context::WithCancelResult& m : made) m.cancel();
    EXPECT_EQ(internal::PendingDeadlines(), before);
  }
  {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    std::vector<Context::WithCancelResult> kids;
    // Each child gets its own deadline, one millisecond after the previous, so the timer holds a
    // hundred distinct times.
    for (int i = 0; i < 100; ++i) kids.push_back(Context::WithTimeout(parent, 24h + i * 1ms));
    EXPECT_EQ(internal::PendingDeadlines(), before + 100);
    cancel();  // ending the parent ends them all
    EXPECT_EQ(internal::PendingDeadlines(), before);
    // The children report the parent's cancellation, although each had a deadline of its own.
    EXPECT_TRUE(kids.back().ctx.Err().error().Is(ErrorKind::Cancelled));
  }
  {
    // No cancel is called in this block; the entries have to go when the vector is destroyed at
    // its end.
    std::vector<Context::WithCancelResult> dropped;
    for (int i = 0; i < 100; ++i)
      dropped.push_back(Context::WithTimeout(Context::Background(), 24h));
    EXPECT_EQ(internal::PendingDeadlines(), before + 100);
  }
  EXPECT_EQ(internal::PendingDeadlines(), before);  // destroyed without a cancel
  // A deadline that fires still ends its context.
  auto [soon, cancelSoon] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(soon.Sleep(10s).error().Is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(internal::PendingDeadlines(), before);
}

TEST(ContextTest, CancelFromAnotherThreadWakesSleeper) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread owns a copy of the cancel function. It may run before or after Sleep begins, and
  // both orders must give Cancelled.
  std::thread t([c = cancel] { c(); });
  Result<void> slept = ctx.Sleep(1h);
  // Joined before the ASSERT, which returns from the test on failure: destroying a joinable thread
  // would terminate the process.
  t.join();
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(slept.error().Is(ErrorKind::Cancelled));
}

TEST(TextTest, QuoteEscapesLikeTheLogFormat) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"l1\nl2\tx\r", R"("l1\nl2\tx\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"bad\xFFz", R"("bad\xffz")"},
      {"\xC2\xA0|\xE2\x80\xA8", R"("\u00a0|\u2028")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::Quote(c.in), c.want) << c.in;
  }
}

TEST(TextTest, ListTextAndRunes) {
  EXPECT_EQ(text::ListText({"a", "b"}), "[a b]");
  EXPECT_EQ(text::ListText({}), "[]");
  // Seven bytes but six characters. The literal is split because a hex escape would take the
  // following "a" as another digit.
  EXPECT_EQ(text::RuneCount("ma\xC3\xB1"
                            "ana"),
            6u);
  EXPECT_EQ(text::RuneCount("\xFF\xFE"), 2u);
  EXPECT_EQ(text::FirstRunes("\xC3\xB1\xC3\xB1x", 2), "\xC3\xB1\xC3\xB1");
  // A cut inside a two-byte sequence steps back to its start.
  EXPECT_EQ(text::PrefixAtRuneBoundary("a\xC3\xB1", 2), 1u);
  EXPECT_EQ(text::SuffixAtRuneBoundary("\xC3\xB1z", 2), 2u);
  // The malformed byte is replaced by the three bytes of U+FFFD.
  EXPECT_EQ(text::ToValidUTF8("a\xFFz"), "a\xEF\xBF\xBDz");
}

// The clipping rules: each keeps a text within its limit as it is and never splits a character.
TEST(TextTest, ClipBytesCutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // The limit covers the kept text and not the dots, so "abcd" cut at 3 gives six bytes.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"\xC3\xA9t\xC3\xA9", 1, "..."},  // the cut would fall inside the first character
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9..."},
      {"\xC3\xA9t\xC3\xA9", 4, "\xC3\xA9t..."},
      {"ab\xF0\x9F\x98\x80", 5, "ab..."},  // inside a four-byte character
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::ClipBytes(c.text, c.n), c.want) << text::Quote(c.text) << " " << c.n;
    // A split character would leave malformed bytes, which this check catches whatever the table
    // expects.
    EXPECT_TRUE(text::IsValidUTF8(text::ClipBytes(c.text, c.n)));
  }
}

TEST(TextTest, ClipBytesNotingCountsWhatWasLeftOut) {
  struct Case {
    std::string name;
    std::string text;
    size_t n;
    std::string want;
  };
  const std::string ascii(5000, 'a');
  // 5000 bytes with a two-byte character at offsets 3999 and 4000. A limit of 4000 would split it,
  // so 3999 bytes stay and the note counts 1001.
  const std::string split = std::string(3999, 'a') + "\xC3\xA9" + std::string(999, 'b');
  const std::string before = "\n[... ";
  const std::string after = " bytes not persisted ...]";
  // The note counts from where the text was really cut, not from the limit. In the four-byte case
  // 8 bytes with limit 4 keep only "ab", which leaves out 6.
  const Case cases[] = {
      {"Short", "abc", 4000, "abc"},
      {"Exact", std::string(4000, 'a'), 4000, std::string(4000, 'a')},
      {"Ascii", ascii, 4000, std::string(4000, 'a') + "\n[... 1000 bytes not persisted ...]"},
      {"TwoByteCharacterAtCut", split, 4000,
       std::string(3999, 'a') + "\n[... 1001 bytes not persisted ...]"},
      {"FourByteCharacter",
       "ab\xF0\x9F\x98\x80"
       "cd",
       4, "ab\n[... 6 bytes not persisted ...]"},
      // Stray continuation bytes are no character: the run is left out whole.
      {"OnlyContinuationBytes", "\x80\x80\x80", 2, "\n[... 3 bytes not persisted ...]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::ClipBytesNoting(c.text, c.n, before, after), c.want) << c.name;
  }
  // Ten bytes with limit 5, which falls inside the two-byte character: "abc " stays and 6 bytes
  // are counted. One of the two spaces comes from the text, the other from the note.
  EXPECT_EQ(text::ClipBytesNoting("abc \xC3\xA9 def", 5, " [... ", " bytes omitted]"),
            "abc  [... 6 bytes omitted]");
}

TEST(TextTest, ClipRunesAndClipLineCountCharacters) {
  // The limit is in characters here: three of them keep six bytes.
  EXPECT_EQ(text::ClipRunes("\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3", 3), "\xC3\xA1\xC3\xA9\xC3\xAD...");
  EXPECT_EQ(text::ClipRunes("abc", 3), "abc");
  EXPECT_EQ(text::ClipRunes("\xFF\xFEx", 2), "\xFF\xFE...");  // an invalid byte counts as one
  // Outer blanks are trimmed and the line break becomes a visible marker between spaces.
  EXPECT_EQ(text::ClipLine("  one\ntwo  ", 100), "one \xE2\x8F\x8E two");
  EXPECT_EQ(text::ClipLine("\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3", 3), "\xC3\xA1\xC3\xA9\xC3\xAD...");
  EXPECT_EQ(text::ClipLine("abc", 3), "abc");
  // The limit applies after the line break is replaced: three input characters turn into five, and
  // the first three are kept.
  EXPECT_EQ(text::ClipLine("a\nb", 3), "a \xE2\x8F\x8E...");  // the marker counts as characters
}

TEST(TextTest, JoinAndDigits) {
  EXPECT_EQ(text::Join({}, ", "), "");
  EXPECT_EQ(text::Join({"a"}, ", "), "a");
  // An empty item still gets its separators, hence the two spaces.
  EXPECT_EQ(text::Join({"a", "", "c"}, " "), "a  c");
  EXPECT_TRUE(text::IsDigits("0123456789"));
  // The last entry is an Arabic-Indic digit, which is a digit in Unicode but not in ASCII. The
  // empty string does not count as digits either.
  for (const char* s : {"", "-1", "+1", "1a", " 1", "\xD9\xA1"})
    EXPECT_FALSE(text::IsDigits(s)) << s;
  EXPECT_TRUE(text::IsDigit('7'));
  EXPECT_FALSE(text::IsDigit('a'));
  EXPECT_TRUE(text::HasPrefix("--write", "--"));
  EXPECT_FALSE(text::HasPrefix("-", "--"));
}

TEST(TimeTest, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Durations are rounded to whole milliseconds: 400us becomes "0s" and 999600us becomes "1s".
  // Trailing zeros of the fraction are dropped, while minutes and seconds are written out once
  // there are hours.
  const Case cases[] = {
      {1500ms, "1.5s"}, {59999ms, "59.999s"}, {2min, "2m0s"},    {1h + 2min + 3500ms, "1h2m3.5s"},
      {0ns, "0s"},      {15ms, "15ms"},       {4250ms, "4.25s"}, {400us, "0s"},
      {999600us, "1s"}, {3h, "3h0m0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timeutil::DurationText(c.d), c.want) << c.d.count();
  }
}

TEST(TimeTest, RFC3339RoundTripsAndFileStamp) {
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again; the expected texts below depend on the zone.
  tzset();
  // The extra 120 ms show the difference between the formats: RFC3339 drops them, RFC3339Nano
  // writes ".12" without trailing zeros.
  timeutil::TimePoint t = timeutil::TimePoint(std::chrono::seconds(1700000000)) + 120ms;
  EXPECT_EQ(timeutil::RFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(timeutil::RFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(timeutil::FileStamp(t), "20231114-221320");
  EXPECT_EQ(timeutil::ParseRFC3339("2023-11-14T22:13:20.12Z").value(), t);
  // The same instant written two hours ahead, which moves it past midnight to the next day.
  EXPECT_EQ(timeutil::ParseRFC3339("2023-11-15T00:13:20.12+02:00").value(), t);
  EXPECT_FALSE(timeutil::ParseRFC3339("2023-11-14 22:13:20").ok());
  // Outside the nanosecond range of a TimePoint: an error, not an overflow.
  EXPECT_FALSE(timeutil::ParseRFC3339("0001-01-01T00:00:00Z").ok());
  EXPECT_FALSE(timeutil::ParseRFC3339("9999-12-31T23:59:59Z").ok());
  // Still in range: 64-bit nanoseconds counted from 1970 reach into the year 2262.
  EXPECT_TRUE(timeutil::ParseRFC3339("2200-01-01T00:00:00Z").ok());
  // In a POSIX TZ value the sign is reversed: "CET-1" lies one hour east of UTC, hence +01:00
  // below.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(timeutil::RFC3339(t), "2023-11-14T23:13:20+01:00");
  // TZ applies to the whole process, so it is removed again before other tests run.
  unsetenv("TZ");
  tzset();
}

TEST(HashTest, KnownDigests) {
  EXPECT_EQ(hash::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash::Sha512Hex(""),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

TEST(JsonTest, EncodesWithTheFixedEscapes) {
  // json sorts its keys, so "a" comes out before "b"; the ordered_json further down keeps
  // insertion order.
  json v = {{"b", "<a&b>"}, {"a", "line\u2028\x01\b"}, {"bad", std::string("x\xFFy")}};
  EXPECT_EQ(EncodeJSON(v), R"({"a":"line\u2028\u0001\u0008","b":"\u003ca\u0026b\u003e","bad":"x)"
                           "\xEF\xBF\xBD"
                           R"(y"})");
  ordered_json o;
  o["z"] = 1;
  o["a"] = {1, 2};
  EXPECT_EQ(EncodeJSON(o), R"({"z":1,"a":[1,2]})");
  EXPECT_EQ(EncodeJSON(o, 2), "{\n  \"z\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // An escaped backslash followed by a plain "b" must not be mistaken for the backspace escape.
  EXPECT_EQ(EncodeJSON(json::parse(R"({"k":"a\\b"})")), R"({"k":"a\\b"})");
}

// The encoding as the library writes it, with its escapes rewritten afterwards: the form
// EncodeJSON must reproduce byte for byte.
std::string referenceEncoding(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Takes a backslash together with the character after it, so the second half of an escaped
    // backslash cannot start a new escape.
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[++i];
      out += e == 'b' ? std::string("\\u0008") : e == 'f' ? "\\u000c" : std::string{c, e};
    } else if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (raw.compare(i, 3, "\xE2\x80\xA8") == 0 || raw.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two bytes here and the third through the loop's own increment.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
std::string referenceEncode(const J& v, int indent) {
  // The false leaves non-ASCII text as UTF-8, and the replace handler writes U+FFFD for malformed
  // bytes where the default would throw. An indent of -1 means compact output.
  return referenceEncoding(v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

TEST(JsonTest, ReplacesEachMalformedSequenceLikeTheLibrary) {
  // Covers stray continuation bytes, overlong forms, a surrogate, a value above U+10FFFF and
  // sequences cut off at different lengths, some directly before valid text.
  const std::string cases[] = {
      "\x80",
      "\xFF",
      "\xC0\xAF",
      "\xC2",
      "\xE2\x82",
      "\xE2\x82"
      "x",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98",
      "\xF0\x9F\x98\x80",
      "a\xE2\xE2\x80\xA8"
      "b",
      "\xC3\xA9\xC3",
      "\xE2\x80\xA9\xE2\x80",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(text::Quote(c));
    json v = c;
    EXPECT_EQ(EncodeJSON(v), referenceEncode(v, -1));
  }
  // 0x80 may not follow 0xE0, so each of the three bytes is malformed by itself and gets its own
  // replacement.
  EXPECT_EQ(EncodeJSON(json("\xE0\x80\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // These three bytes are a proper beginning of a four-byte character, so together they get one
  // replacement.
  EXPECT_EQ(EncodeJSON(json("\xF0\x9F\x98")), "\"\xEF\xBF\xBD\"");
}

// Random documents of the pieces that need care (escapes, markup characters, line separators,
// valid, malformed and cut-off UTF-8, numbers of every kind, empty containers) encode exactly as
// the library's output rewritten.
class RandomDoc {
 public:
  explicit RandomDoc(uint32_t seed) : state_(seed) {}

  std::string Text() {
    static const std::string pieces[] = {
        "a",
        "Z",
        " ",
        "\"",
        "\\",
        "/",
        "<",
        ">",
        "&",
        "\n",
        "\t",
        "\r",
        "\b",
        "\f",
        std::string(1, '\0'),
        "\x01",
        "\x1f",
        "\x7f",
        "\xC3\xA9",
        "\xE2\x80\xA8",
        "\xE2\x80\xA9",
        "\xE2\x80",
        "\xE2",
        "\xF0\x9F\x98\x80",
        "\xF0\x9F",
        "\x80",
        "\xBF",
        "\xC0",
        "\xFF",
        "\xED\xA0\x80",
        "\xEF\xBF\xBD",
        "\\u0041",
        "\\b",
        "\xE0\x80",
        "\xF4\x90",
        "\xF0\x90",
    };
    std::string out;
    for (uint32_t n = next() % 12; n > 0; --n) out += pieces[next() % std::size(pieces)];
    return out;
  }

  template <class J>
  J Value(int depth) {
    // At depth 0 only the scalar cases 0 to 5 can come up, which ends the recursion. Above that
    // the default case takes both 7 and 8, so objects are twice as likely as arrays.
    switch (next() % (depth > 0 ? 9 : 6)) {
      case 0:
        return J(Text());
      case 1:
        // next returns at most 24 bits, so subtracting 2^30 gives a negative number each time.
        return J(static_cast<int64_t>(next()) - (1 << 30));
      case 2:
        return J(static_cast<uint64_t>(next()) << 32);
      case 3:
        // Division by 64 is exact in binary, so these values have at most six decimals.
        return J(static_cast<double>(next() % 100000) / 64.0 - 500.0);
      case 4:
        return next() % 2 == 0 ? J(true) : J(nullptr);
      case 5: {
        // Infinity and NaN have no form in JSON and the library writes them as null; the others
        // test exponents, the negative zero and a whole number kept as a double.
        const double odd[] = {std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(),
                              1e-300,
                              1e21,
                              -0.0,
                              3.0};
        return J(odd[next() % std::size(odd)]);
      }
      case 6: {
        J a = J::array();
        for (uint32_t n = next() % 4; n > 0; --n) a.push_back(Value<J>(depth - 1));
        return a;
      }
      default: {
        J o = J::object();
        // Text may return the same key twice; the later value then replaces the earlier, and the
        // object has fewer members than rounds.
        for (uint32_t n = next() % 4; n > 0; --n) o[Text()] = Value<J>(depth - 1);
        return o;
      }
    }
  }

 private:
  uint32_t next() {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. Multiplier and
    // increment are odd, so the lowest bit of the state merely alternates; the shift drops it and
    // the seven bits above it, leaving 24.
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  uint32_t state_;
};

TEST(JsonTest, RandomDocumentsEncodeAsTheLibraryWithRewrittenEscapes) {
  // The fixed seed yields the same documents on every run, so the number in a failure message
  // identifies one.
  RandomDoc gen(20240601);
  for (int i = 0; i < 3000; ++i) {
    json v = gen.Value<json>(4);
    ordered_json o = gen.Value<ordered_json>(4);
    // Compact, line breaks without indentation, and two spaces per level.
    for (int indent : {-1, 0, 2}) {
      ASSERT_EQ(EncodeJSON(v, indent), referenceEncode(v, indent)) << "document " << i;
      ASSERT_EQ(EncodeJSON(o, indent), referenceEncode(o, indent)) << "document " << i;
    }
    std::string appended = "prefix:";
    // Must add to what the string already holds, not overwrite it.
    AppendJSON(appended, o);
    ASSERT_EQ(appended, "prefix:" + referenceEncode(o, -1));
  }
}

TEST(JsonTest, AppendsStringsAndValuesInTheEncodersForm) {
  std::string out = "[";
  // The 0xFF is malformed by itself and must not swallow the valid line separator that follows it.
  AppendJSONString(out, "a<\"\xFF\xE2\x80\xA8");
  out += ',';
  // The nested braces make an object, because the inner list is a pair that starts with a string.
  AppendJSON(out, json{{"k", {1, 2.5, "x"}}});
  EXPECT_EQ(out, "[\"a\\u003c\\\"\xEF\xBF\xBD\\u2028\",{\"k\":[1,2.5,\"x\"]}");
  // Binary values are left to the library, with the same escapes.
  json binary = json::binary({1, 2});
  EXPECT_EQ(EncodeJSON(binary), referenceEncode(binary, -1));
}

TEST(JsonTest, ParseErrorIsAValue) {
  // The text breaks off after the colon; the failure has to arrive in the Result and not as an
  // exception.
  Result<json> r = ParseJSON("{\"a\":");
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, as the rest of the message may vary.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("invalid JSON: "));
  EXPECT_EQ(ParseJSON("[1]").value(), json::array({1}));
}

}  // namespace
}  // namespace tidewell

namespace tidewell {
namespace {

TEST(SignalQueueTest, HoldsOnePendingSignalAndWakesOnCancel) {
  SignalQueue q;
  q.Post(SIGINT);
  q.Post(SIGTERM);  // dropped: one is already pending
  // A signal is already waiting, so this returns although the background context is never
  // cancelled.
  EXPECT_EQ(q.Wait(Context::Background()), SIGINT);
  // Empty after one take, which shows that the second signal was not queued behind the first.
  EXPECT_EQ(q.TryTake(), std::nullopt);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  // Nothing is pending, so only the cancellation can end this wait, and it yields no signal.
  EXPECT_EQ(q.Wait(ctx), std::nullopt);
  t.join();
  EXPECT_STREQ(SignalQueue::Name(SIGINT), "interrupt");
  EXPECT_STREQ(SignalQueue::Name(SIGTERM), "terminated");
}

}  // namespace
}  // namespace tidewell
