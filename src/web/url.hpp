// A URL parser after the WHATWG URL standard, for absolute addresses (no base URL). Special schemes
// (http, https, ws, wss, ftp) are parsed and serialized in full: host names are mapped to ASCII with
// libidn2 (UTS #46, non-transitional), IPv4 and IPv6 hosts are read and written in their canonical
// forms, default ports dropped, dot segments resolved, and paths, queries and fragments
// percent-encoded. Other schemes are only checked far enough to tell a parse failure from success.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sk {

struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  std::string href;    // the serialized URL (special schemes; for others the input as read)
};

// Nothing when the text is not a URL.
std::optional<ParsedUrl> parse_url(std::string_view input);

}  // namespace sk
