// The address rule of embedded pages: what web_open and web_navigate accept.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace sk {

// Trims the text, puts "http://" in front of it when it holds no "://", parses it as a URL and
// accepts only http and https. Answers the serialized URL, or "endereço inválido: " with the
// trimmed text, or "protocolo não suportado: " with the parsed scheme.
Result<std::string> normalize_web_url(std::string_view text);

// Whether an address a page asked for may be shown in its view: http or https only.
bool is_web_page_url(std::string_view url);

}  // namespace sk
