/*
 * Joins a given suffix to the source or build root fixed when this was compiled.
 */
#include "support/build_paths.hpp"

namespace sk::testing {

// Plain concatenation with no separator added, so `rel` brings its own leading slash; an empty one
// gives the bare root.
std::string source_path(std::string_view rel) { return std::string(SKARVEL_SOURCE_DIR).append(rel); }

std::string binary_path(std::string_view rel) { return std::string(SKARVEL_BINARY_DIR).append(rel); }

}  // namespace sk::testing
