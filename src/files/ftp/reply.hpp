// FTP replies: reading one (single- or multi-line) from the control connection's bytes, and the
// failures of the FTP client as AppError values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace sk {

struct FtpReply {
  uint16_t code = 0;
  std::string text;  // the lines without their code, joined by "\n"
};

// Cuts one reply off the front of `buffer` (lines ending in LF, a CR before it dropped). Nothing when
// more bytes are needed; a MalformedReply failure for bytes that cannot begin or continue a reply.
tl::expected<std::optional<FtpReply>, FtpFailure> take_reply(std::string& buffer);

// The path that a 257 reply (PWD) names, as RFC 959 writes it: it starts after the first double
// quote, a doubled quote stands for one, and it ends at the first quote that is not doubled (the text
// after it may hold quotes of its own). Some servers (pure-ftpd) leave the quotes of a name as they
// are: when the quote that would end the path is followed by anything but white space or the end of
// the reply, or no quote ends it, the path is taken as written, up to the last quote followed so (else
// the last quote). From such a server a name with a quote before a space or with two quotes in a row
// reads the standard's way: the reply cannot tell them apart. Nothing when no path is quoted.
std::optional<std::string> quoted_path(std::string_view text);

// The longest reply the client reads.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// The name of a reply code (RFC 959 and its extensions), as unexpected-reply errors show it.
std::string_view reply_code_name(uint16_t code);

AppError ftp_unexpected(const FtpReply& reply);
AppError ftp_connection_error(std::string text);
AppError ftp_tls_error(std::string text);
AppError ftp_malformed(std::string text);
AppError ftp_invalid_address(std::string text);
AppError ftp_invalid_argument(std::string text);
// The client's own end of an operation, "FTP: " and the text (not an FTP client failure: the frame
// never runs it again).
AppError ftp_stopped(std::string text);
// The end of every operation of a session that was closed meanwhile.
AppError ftp_session_ended();

// Whether the error means the control connection is gone: a connection failure, a reply that is
// not an FTP reply, or reply 421.
bool ftp_connection_lost(const AppError& e);
// Whether the error is the server's reply (any code) to the command.
bool ftp_is_reply(const AppError& e);

}  // namespace sk
