/*
 * Checks the echo guard against a real pseudo-terminal and against a pipe. The terminal test reads
 * the attributes back from the slave side after each step, so it sees what the terminal holds and
 * not what the guard believes.
 */
#include "term/term.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tidewell::term {
namespace {

bool echoOn(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return (t.c_lflag & ECHO) != 0;
}

TEST(DisableEchoTest, SwitchesEchoOffAndRestoresOnEveryWayOut) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(echoOn(slave));
  {
    Result<EchoRestore> r = DisableEcho(slave);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_FALSE(echoOn(slave));
    termios t{};
    tcgetattr(slave, &t);
    EXPECT_NE(t.c_lflag & ICANON, 0u);
    EXPECT_NE(t.c_lflag & ISIG, 0u);
    // The move empties the guard inside r, so at the end of the scope only moved writes the
    // settings back.
    EchoRestore moved = std::move(r).value();
    EXPECT_FALSE(echoOn(slave));
  }  // the destructor restores
  EXPECT_TRUE(echoOn(slave));
  Result<EchoRestore> again = DisableEcho(slave);
  ASSERT_TRUE(again.ok());
  again->Restore();
  EXPECT_TRUE(echoOn(slave));
  close(master);
  close(slave);
}

TEST(DisableEchoTest, PipeIsNotATerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Result<EchoRestore> r = DisableEcho(p[0]);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotTerminal));
  EXPECT_EQ(r.error().Message(), "input is not an interactive terminal");
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace tidewell::term
