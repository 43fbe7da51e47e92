// What the fuzz targets share: a property check that stops the run with the
// failing input saved (libFuzzer keeps the input of any abort), and the
// fuzzer's input seen as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Aborts with `what` on standard error when `cond` does not hold.
#define FUZZ_CHECK(cond, what)                                                      \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "property broken at %s:%d: %s\n  (%s)\n", __FILE__, __LINE__, \
                   what, #cond);                                                    \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace morvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace morvane::fuzz
