/*
 * Makes a view's label from the interface's id, reads the rectangle argument and raises its size
 * to at least 1 before it is applied.
 */
#include "web/view_args.hpp"

#include <cmath>

namespace sk {

std::string webview_label(std::string_view id) {
  std::string label = "web-";
  for (char c : id)
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) label += c;
  return label;
}

json::JResult<ViewBounds> read_bounds(const Json& v) {
  ViewBounds b;
  json::Record r("struct Bounds");
  r.required("x", b.x, json::read_f64)
      .required("y", b.y, json::read_f64)
      .required("width", b.width, json::read_f64)
      .required("height", b.height, json::read_f64);
  if (auto err = r.read(v)) return json::jfail(*err);
  return b;
}

ViewBounds applied_bounds(ViewBounds b) {
  // NaN is tested by itself because v < 1 is false for it; the position gets no such check.
  auto size = [](double v) { return std::isnan(v) || v < 1 ? 1.0 : v; };
  return ViewBounds{b.x, b.y, size(b.width), size(b.height)};
}

}  // namespace sk
