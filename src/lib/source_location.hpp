// Source location of a call site (clang 14 has no std::source_location with this standard library;
// g++ 12 has it, but no __builtin_COLUMN).
#pragma once

#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace sk {

#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define SK_BUILTIN_COLUMN() __builtin_COLUMN()
#endif
#endif
#ifndef SK_BUILTIN_COLUMN
#define SK_BUILTIN_COLUMN() 0u  // g++ 12 gives no column
#endif

struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(std::source_location l = std::source_location::current()) {
    return SourceLocation{l.file_name(), unsigned(l.line()), unsigned(l.column())};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = SK_BUILTIN_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#endif
  const char* file_name() const { return file; }
};

}  // namespace sk
