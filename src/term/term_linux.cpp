/*
 * Switches terminal echo off through termios and hands back an owner of the earlier settings.
 * DisableEcho saves the attributes it read before the change, and Restore writes them back and
 * frees them, whether it is called directly, by the destructor or by move assignment. A null
 * attrs_ marks an object with nothing left to restore.
 */
#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <utility>

#include "term/term.h"

namespace tidewell::term {

struct EchoRestore::saved {
  termios attrs;
};

EchoRestore::EchoRestore(EchoRestore&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), attrs_(std::exchange(other.attrs_, nullptr)) {}

EchoRestore& EchoRestore::operator=(EchoRestore&& other) noexcept {
  if (this == &other) return *this;
  // The terminal held so far must get its settings back before its descriptor and attributes are
  // overwritten.
  Restore();
  fd_ = std::exchange(other.fd_, -1);
  attrs_ = std::exchange(other.attrs_, nullptr);
  return *this;
}

EchoRestore::~EchoRestore() { Restore(); }

void EchoRestore::Restore() {
  if (attrs_ == nullptr) return;
  // TCSAFLUSH would drop what the operator typed ahead; the settings alone go back.
  tcsetattr(fd_, TCSANOW, &attrs_->attrs);
  delete attrs_;
  attrs_ = nullptr;
  fd_ = -1;
}

Result<EchoRestore> DisableEcho(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  termios attrs{};
  if (tcgetattr(fd, &attrs) != 0) return Error::FromSentinel(ErrNotTerminal);
  termios quiet = attrs;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return Error::FromErrno(errno, "tcsetattr").Wrap("failed to disable echo");
  }
  return EchoRestore(fd, new EchoRestore::saved{attrs});
}

}  // namespace tidewell::term
