// Our diff writer and patch reader as a program, so that the benchmark can time them the way it
// times GNU diff and GNU patch: a whole process that reads its files and writes its result.
//
//   patch_cli diff OLD NEW           the unified diff (3 lines of context) on standard output
//   patch_cli apply OLD PATCH OUT    OLD with the one-file PATCH applied, written to OUT

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "patch/patch.h"

namespace {

// The file's content, mapped (as GNU diff reads whole files into memory too). The mapping
// lives until the process ends.
bool readFile(const char* path, std::string_view& out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  out = {};
  if (st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                   fd, 0);
    if (p == MAP_FAILED) return false;
    out = std::string_view(static_cast<const char*>(p), static_cast<size_t>(st.st_size));
  }
  close(fd);
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int fail(std::string_view what) {
  std::fprintf(stderr, "patch_cli: %.*s\n", static_cast<int>(what.size()), what.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "diff" && argc == 4) {
    std::string_view a, b;
    if (!readFile(argv[2], a) || !readFile(argv[3], b)) return fail("cannot read the files");
    tidewell::Result<std::string> d = tidewell::patch::Unified(argv[2], argv[3], a, b, 3);
    if (!d.ok()) return fail(d.error().Message());
    if (!writeAll(1, *d)) return fail("cannot write the diff");
    return d->empty() ? 0 : 1;
  }
  if (cmd == "apply" && argc == 5) {
    std::string_view old, text;
    if (!readFile(argv[2], old) || !readFile(argv[3], text)) return fail("cannot read the files");
    tidewell::Result<std::vector<tidewell::patch::FilePatch>> fps = tidewell::patch::Parse(text);
    if (!fps.ok()) return fail(fps.error().Message());
    if (fps->size() != 1) return fail("the patch must be for one file");
    tidewell::Result<std::string> out = fps->front().Apply(old);
    if (!out.ok()) return fail(out.error().Message());
    int fd = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !writeAll(fd, *out)) return fail("cannot write the output");
    close(fd);
    return 0;
  }
  return fail("usage: patch_cli diff OLD NEW | patch_cli apply OLD PATCH OUT");
}
