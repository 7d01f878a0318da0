// Test helper for the kill test of WriteAtomic. For each byte read from standard input it forks a
// writer that replaces TARGET alternately with the contents of the files B and A until it is
// killed, reports the writer's pid on standard output once the writer runs, waits for the writer
// to die and reports its wait status. Exits at the end of standard input.
// Usage: fsutil_replace_helper TARGET A B
//
// Forking this small process costs far less than forking or starting the test binary, which keeps
// hundreds of kills quick under the sanitizers too.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fsutil/fsutil.h"

namespace {

std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

[[noreturn]] void replaceForever(const char* target, const std::string& a, const std::string& b,
                                 int ready) {
  if (::write(ready, "r", 1) != 1) ::_exit(3);
  ::close(ready);
  for (unsigned i = 0;; ++i) {
    if (!tidewell::fsutil::WriteAtomic(target, i % 2 == 0 ? b : a, 0600).ok()) ::_exit(2);
  }
}

bool writeInt(int v) { return ::write(STDOUT_FILENO, &v, sizeof v) == sizeof v; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  const std::string a = readAll(argv[2]);
  const std::string b = readAll(argv[3]);
  if (a.empty() || b.empty()) return 65;
  char command = 0;
  while (::read(STDIN_FILENO, &command, 1) == 1) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 4;
    pid_t pid = ::fork();
    if (pid < 0) return 5;
    if (pid == 0) replaceForever(argv[1], a, b, ready[1]);
    ::close(ready[1]);
    char c = 0;
    bool running = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!writeInt(running ? pid : -1)) return 6;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 7;
    if (!writeInt(status)) return 8;
  }
  return 0;
}
