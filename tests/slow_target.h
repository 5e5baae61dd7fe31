// Whether the tests run on a target that is many times slower than a native build: under
// ThreadSanitizer (the threaded coders slow down some twenty-fold), or cross-built and run under
// user-mode emulation (tests/CMakeLists.txt defines VURO_TESTS_EMULATED for cross builds).
// There the longest tables of cases run a reduced set of rows, fewer sizes, presets, splits or
// positions, that still holds every kind of case: such a run is there to show that the library
// works on that processor, or without data races, not to repeat every combination the native
// runs already try. Native builds run every row.
#pragma once

namespace vuro_test {

#if defined(VURO_TESTS_EMULATED) || defined(__SANITIZE_THREAD__)
inline constexpr bool SLOW_TARGET = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool SLOW_TARGET = true;
#else
inline constexpr bool SLOW_TARGET = false;
#endif
#else
inline constexpr bool SLOW_TARGET = false;
#endif

} // namespace vuro_test
