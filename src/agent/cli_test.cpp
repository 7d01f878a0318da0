#include "agent/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace tidewell::agent {
namespace {

// Everything the reader hands over for this input, written by a thread of its own (the pipe
// holds less than a long line), and how it ended.
struct ReadOutcome {
  std::vector<std::string> lines;
  std::optional<Error> err;
};

ReadOutcome readAll(const std::string& input) {
  std::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  std::jthread writer([&input, fd = p[1]] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
  });
  ReadOutcome out;
  {
    LineReader reader(p[0]);
    while (true) {
      std::optional<LineReader::Event> e = reader.Take(Context::Background());
      if (!e || !e->line) {
        if (e) out.err = e->readErr;
        break;
      }
      out.lines.push_back(*e->line);
    }
  }
  close(p[0]);  // also ends a writer that the reader stopped listening to
  return out;
}

TEST(LineReaderTest, SplitsLinesDropsCarriageReturnsAndKeepsTheLastUnterminatedLine) {
  ReadOutcome r = readAll("one\r\ntwo\n\nthree");
  EXPECT_FALSE(r.err.has_value());
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(LineReaderTest, LinesUpToTheLimitPassAndOneByteMoreEndsTheInput) {
  std::string atLimit(maxLineBytes, 'a');
  // Lines far beyond the first buffer, on either side of a chunk boundary.
  std::string mid(lineBufferStart * 3 + 7, 'b');
  ReadOutcome ok = readAll(atLimit + "\n" + mid + "\r\nend\n");
  EXPECT_FALSE(ok.err.has_value());
  ASSERT_EQ(ok.lines.size(), 3u);
  EXPECT_EQ(ok.lines[0], atLimit);
  EXPECT_EQ(ok.lines[1], mid);
  EXPECT_EQ(ok.lines[2], "end");

  for (const std::string& tail : {std::string("\n"), std::string("")}) {
    ReadOutcome tooLong =
        readAll("before\n" + std::string(maxLineBytes + 1, 'c') + tail + "after\n");
    ASSERT_TRUE(tooLong.err.has_value());
    EXPECT_EQ(tooLong.err->Message(), "line longer than 1048576 bytes");
    EXPECT_EQ(tooLong.lines, (std::vector<std::string>{"before"}));
  }
}

TEST(LineReaderTest, TakeEndsWithItsContextAndTheReaderStopsWhileBlocked) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    LineReader reader(p[0]);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::jthread canceller([c = cancel] { c(); });
    EXPECT_FALSE(reader.Take(ctx).has_value());
    ASSERT_EQ(write(p[1], "x\ny\n", 4), 4);
    // The reader now waits for "x" to be taken; destroying it must not hang.
  }
  close(p[0]);
  close(p[1]);
}

TEST(CLITextTest, TruncateAndStripControls) {
  EXPECT_EQ(truncate("  a\nb  ", 10), "a b");
  EXPECT_EQ(truncate("héllo wörld", 5), "héllo...");
  EXPECT_EQ(truncate("12345", 5), "12345");
  EXPECT_EQ(stripControls("\n[tidewell] \x1b[31mPass\x1b[0m\x1b]0;title\x07word\r\b: "),
            "\n[tidewell] Password: ");
  EXPECT_EQ(stripControls("a\xc2\x9b"
                          "2Jb\tc"),
            "a2Jb\tc");
  EXPECT_EQ(stripControls("ünïcode"), "ünïcode");
}

}  // namespace
}  // namespace tidewell::agent
