#!/usr/bin/env python3
"""Instructions per call of the functions whose names match a pattern, from a callgrind profile.

  valgrind --tool=callgrind --callgrind-out-file=cg.out build/bench/llm/llm_bench \
      --benchmark_filter=Step
  bench/llm/per_call.py cg.out 'OpenAIClient::Chat'

Prints the number of calls, their inclusive instructions and the instructions per call.
"""
import re
import sys


def main():
    path, pattern = sys.argv[1], re.compile(sys.argv[2])
    names = {}
    callee = None
    calls = cost = 0
    lines = open(path, encoding="utf-8", errors="replace").read().split("\n")
    for i, line in enumerate(lines):
        m = re.match(r"^(fn|cfn)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, ident, name = m.groups()
            if name:
                names[ident] = name
            if kind == "cfn":
                callee = names.get(ident, "")
            continue
        m = re.match(r"^calls=(\d+)", line)
        if m and callee and pattern.search(callee):
            calls += int(m.group(1))
            cost += int(lines[i + 1].split()[1])
    print(f"calls={calls} instructions={cost} per_call={cost // max(calls, 1)}")


if __name__ == "__main__":
    main()
