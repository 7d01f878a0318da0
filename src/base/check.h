#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts with the file and line when a programming error is detected; active in every build.
#define TIDEWELL_CHECK(cond, why)                                                             \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #cond, why); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)
