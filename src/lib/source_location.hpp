// Source location of a call site (clang 14 has no std::source_location with this standard library).
#pragma once

namespace sk {

struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
  const char* file_name() const { return file; }
};

}  // namespace sk
