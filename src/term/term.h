#pragma once

// The operator's terminal: echo switched off while a secret is typed.

#include "base/error.h"
#include "base/result.h"

namespace tidewell::term {

// The descriptor is not a terminal (input redirected from a file or a pipe).
inline constexpr Sentinel ErrNotTerminal{"input is not an interactive terminal"};

// Puts a terminal's saved attributes back when destroyed (or at Restore, once). Move-only; an
// empty one restores nothing.
class EchoRestore {
 public:
  EchoRestore() = default;
  EchoRestore(EchoRestore&& other) noexcept;
  EchoRestore& operator=(EchoRestore&& other) noexcept;
  EchoRestore(const EchoRestore&) = delete;
  EchoRestore& operator=(const EchoRestore&) = delete;
  ~EchoRestore();

  // Writes the saved attributes back; later calls do nothing.
  void Restore();

 private:
  friend Result<EchoRestore> DisableEcho(int fd);
  struct saved;
  explicit EchoRestore(int fd, saved* attrs) : fd_(fd), attrs_(attrs) {}
  int fd_ = -1;
  saved* attrs_ = nullptr;  // owned
};

// Switches echo off on the terminal fd (line-by-line input and the signal keys stay on) and
// returns what puts the previous settings back. The descriptor is put into blocking mode first.
// Fails with ErrNotTerminal when fd is not a terminal, with "failed to disable echo: <cause>"
// when the terminal refuses the change. Does not block.
Result<EchoRestore> DisableEcho(int fd);

}  // namespace tidewell::term
