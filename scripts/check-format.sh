#!/usr/bin/env bash
# Checks the layout of the tracked files: every C++ file as .clang-format says (clang-format 14),
# and no text file with trailing white space or without a final line feed (fuzz corpora, whose
# bytes are the point, excepted).
#
#   scripts/check-format.sh          report what differs; exit 1 if anything does
#   scripts/check-format.sh --fix    reformat the C++ files in place (the white space check only
#                                    reports)
#
# Environment: CLANG_FORMAT (default clang-format-14).
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
case "${1:-}" in
  --fix) fix=true ;;
  "") ;;
  *)
    echo "usage: $0 [--fix]" >&2
    exit 2
    ;;
esac

clang_format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

mapfile -d '' cxx < <(git ls-files -z -- '*.cpp' '*.cc' '*.h' '*.hpp')

if $fix; then
  printf '%s\0' "${cxx[@]}" | xargs -0 -n 20 -P "$(nproc)" "$clang_format" -i
  echo "format: ${#cxx[@]} C++ files formatted"
  exit 0
fi

status=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# One clang-format per 20 files, in parallel; each names the lines it would change.
if ! printf '%s\0' "${cxx[@]}" |
  xargs -0 -n 20 -P "$(nproc)" "$clang_format" --dry-run --Werror 2>"$log"; then
  mapfile -t bad < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' "$log" | sort -u)
  echo "format: ${#bad[@]} of ${#cxx[@]} C++ files differ from .clang-format:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "format: first differences:" >&2
  head -n 30 "$log" >&2
  echo "format: run scripts/check-format.sh --fix to reformat them" >&2
  status=1
fi

mapfile -d '' texts < <(git ls-files -z -- ':!fuzz/*/corpus/*')
spaces=$(printf '%s\0' "${texts[@]}" | xargs -0 grep -nIE '[[:space:]]+$' -- 2>/dev/null || true)
if [[ -n $spaces ]]; then
  echo "format: trailing white space:" >&2
  printf '%s\n' "$spaces" | head -n 30 >&2
  status=1
fi
for f in "${texts[@]}"; do
  [[ -s $f ]] || continue
  grep -qI '' "$f" || continue  # binary
  if [[ -n $(tail -c 1 "$f") ]]; then
    echo "format: no line feed at the end of $f" >&2
    status=1
  fi
done

if (( status == 0 )); then
  echo "format: ${#cxx[@]} C++ files as .clang-format says; no trailing white space"
fi
exit "$status"
