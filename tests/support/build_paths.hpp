// Where the checkout and the build tree lie. They are compiled into one source of the test support
// only, so the compiler cache serves every other test source alike in any two clones.
#pragma once

#include <string>
#include <string_view>

namespace sk::testing {

// The checkout's path joined with `rel` ("/tests/fixtures/odd_sshd.py").
std::string source_path(std::string_view rel = "");
// The build tree's path joined with `rel` ("/skarvel-devhost").
std::string binary_path(std::string_view rel = "");

}  // namespace sk::testing
