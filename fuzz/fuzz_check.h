// A property check for the fuzz targets: a broken property aborts, which libFuzzer
// reports as a crash and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define TQ_FUZZ_CHECK(cond)                                                            \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
