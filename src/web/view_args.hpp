// The arguments the web-view commands share: the view's label, made from the interface's id, and
// the rectangle it covers.
#pragma once

#include <string>
#include <string_view>

#include "lib/json.hpp"
#include "port/shell.hpp"

namespace sk {

// "web-" followed by the id's ASCII letters, digits and "-", in their order; every other character
// is dropped (so "ab" and "a_b" name one view).
std::string webview_label(std::string_view id);

// A Bounds argument: an object with the numbers x, y, width and height (other keys ignored), or an
// array of exactly those four numbers.
json::JResult<ViewBounds> read_bounds(const Json& v);

// The rectangle as it is applied: the position unchanged, a size below 1 (or not a number) made 1.
ViewBounds applied_bounds(ViewBounds b);

}  // namespace sk
