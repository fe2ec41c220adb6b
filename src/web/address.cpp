/*
 * Both functions judge an address by the scheme parse_url finds, but only normalize_web_url trims
 * the text and supplies a missing scheme.
 */
#include "web/address.hpp"

#include "lib/text.hpp"
#include "web/url.hpp"

namespace sk {

Result<std::string> normalize_web_url(std::string_view text) {
  std::string trimmed = trim_unicode_ws(text);
  std::string candidate = trimmed.find("://") == std::string::npos ? "http://" + trimmed : trimmed;
  auto url = parse_url(candidate);
  if (!url) return fail_msg("endereço inválido: " + trimmed);
  if (url->scheme != "http" && url->scheme != "https") return fail_msg("protocolo não suportado: " + url->scheme);
  return url->href;
}

bool is_web_page_url(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https");
}

}  // namespace sk
