// A failed check aborts, which the fuzzer reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

// Evaluates the condition once, in release builds too, unlike assert, and prints its text and
// place before aborting; the do-while makes it one statement, so it fits under an unbraced if.
#define FUZZ_CHECK(condition)                                                         \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
