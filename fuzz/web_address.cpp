// The web address rule and the URL parser on any text: never a crash, a leak or undefined behaviour;
// an accepted address is an http or https page that the rule accepts again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/address.hpp"
#include "web/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sk::parse_url(text);
  (void)sk::is_web_page_url(text);
  if (auto url = sk::normalize_web_url(text)) {
    if (!sk::is_web_page_url(*url)) std::abort();
    auto again = sk::normalize_web_url(*url);
    if (!again || *again != *url) std::abort();
  }
  return 0;
}
