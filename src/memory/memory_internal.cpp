#include "memory/memory_internal.h"

#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace tidewell::memory {
namespace {

// The UTF-8 character classes of the C library, independent of the process's own locale.
// Null when the system has no C.UTF-8 locale; folding then covers ASCII only.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool runesFold(int a, int b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) {
    auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return lower(a) == lower(b);
  }
  locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return towlower_l(static_cast<wint_t>(a), loc) == towlower_l(static_cast<wint_t>(b), loc) ||
         towupper_l(static_cast<wint_t>(a), loc) == towupper_l(static_cast<wint_t>(b), loc);
}

}  // namespace

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0;
    size_t lb = 0;
    int ra = text::DecodeRune(a, i, &la);
    int rb = text::DecodeRune(b, j, &lb);
    if (ra < 0 || rb < 0) {
      if (ra != rb || a[i] != b[j]) return false;
    } else if (!runesFold(ra, rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace tidewell::memory
