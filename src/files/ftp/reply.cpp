/*
 * Cuts FTP replies out of the bytes received so far and turns failures of the FTP client into
 * AppError values. take_reply works on a buffer that its caller fills: while a reply is incomplete
 * the buffer stays as it is, and the parse starts over from the first line once more bytes have
 * come. quoted_path reads a folder out of a reply's text. The builders fix the kind of a failure,
 * and ftp_connection_lost goes by that kind to tell the session frame whether to reconnect.
 */
#include "files/ftp/reply.hpp"

#include <cctype>

namespace sk {

namespace {

// Wants three digits, the first from 1 to 5: "227" gives 2*100 + 2*10 + 7, while "099" and "2x7"
// are refused. `code` is written on success only.
bool code_at(std::string_view line, uint16_t& code) {
  if (line.size() < 3) return false;
  for (int i = 0; i < 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[size_t(i)]))) return false;
  if (line[0] < '1' || line[0] > '5') return false;
  code = uint16_t((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
  return true;
}

// The line at `pos` (without CR LF) and the position after it; false when no whole line is there.
bool line_at(const std::string& buf, size_t pos, std::string_view& line, size_t& next) {
  size_t nl = buf.find('\n', pos);
  if (nl == std::string::npos) return false;
  size_t end = nl;
  // `end > pos` keeps the look back inside this line: for an empty line, buf[end - 1] would lie
  // before `pos`.
  if (end > pos && buf[end - 1] == '\r') --end;
  line = std::string_view(buf).substr(pos, end - pos);
  next = nl + 1;
  return true;
}

// A bare FtpFailure, the error type of take_reply; ftp_malformed below wraps the same kind in an
// AppError.
FtpFailure malformed(std::string text) {
  FtpFailure f;
  f.kind = FtpFailure::Kind::MalformedReply;
  f.text = std::move(text);
  return f;
}

}  // namespace

tl::expected<std::optional<FtpReply>, FtpFailure> take_reply(std::string& buffer) {
  std::string_view first;
  size_t pos = 0;
  if (!line_at(buffer, 0, first, pos)) {
    if (buffer.size() > kMaxReplyBytes) return tl::unexpected(malformed("reply line too long"));
    return std::optional<FtpReply>{};
  }
  FtpReply reply;
  // A bare code such as "200" is accepted; a longer line needs a space or '-' after the code, so
  // "2000" is refused. The error quotes at most 80 bytes of the line.
  if (!code_at(first, reply.code) || (first.size() > 3 && first[3] != ' ' && first[3] != '-'))
    return tl::unexpected(malformed("invalid reply: " + utf8_lossy(first.substr(0, 80))));
  bool multi = first.size() > 3 && first[3] == '-';
  reply.text = first.size() > 4 ? std::string(first.substr(4)) : std::string();
  if (multi) {
    // The reply ends at a line with the same code and a space, or the code alone; other lines are
    // text, even those that start with digits. "230-Hello", "Hi", "230 Done" give the text
    // "Hello\nHi\nDone".
    const std::string end_mark = std::string(first.substr(0, 3)) + " ";
    const std::string bare_end(first.substr(0, 3));
    for (;;) {
      std::string_view line;
      size_t next = 0;
      if (!line_at(buffer, pos, line, next)) {
        if (buffer.size() > kMaxReplyBytes) return tl::unexpected(malformed("reply too long"));
        return std::optional<FtpReply>{};
      }
      pos = next;
      reply.text += '\n';
      if (line.substr(0, 4) == end_mark || line == bare_end) {
        if (line.size() > 4) reply.text.append(line.substr(4));
        break;
      }
      reply.text.append(line);
    }
  }
  // `first` and `line` are views into the buffer, so the erase comes after their last use. Bytes
  // of a following reply stay for the next call.
  buffer.erase(0, pos);
  return std::optional<FtpReply>(std::move(reply));
}

std::optional<std::string> quoted_path(std::string_view text) {
  const size_t open = text.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  auto ends_path = [text](size_t quote) {
    return quote + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[quote + 1]));
  };
  std::string path;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '"') {
      path += text[i];
      continue;
    }
    // Looked at before the end of the path is tested, since a doubled quote belongs to the name:
    // "/a""b" reads as /a"b.
    if (i + 1 < text.size() && text[i + 1] == '"') {
      path += '"';
      ++i;
      continue;
    }
    if (ends_path(i)) return path;
    break;  // a lone quote inside the name: the server did not double it
  }
  // Not the standard's form: the quotes are the name's own.
  size_t close = text.rfind('"');
  // Goes back from the last quote to one followed by white space or the end. In `"/a"b" is
  // current` that is the quote after b, which gives /a"b. The opening quote stops the search, so
  // `q - 1` cannot wrap; with no match `close` stays at the last quote.
  for (size_t q = close; q > open; q = text.rfind('"', q - 1)) {
    if (ends_path(q)) {
      close = q;
      break;
    }
  }
  if (close == open) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

std::string_view reply_code_name(uint16_t code) {
  switch (code) {
    case 110: return "RestartMarker";
    case 120: return "ReadyInFewMinutes";
    case 125: return "DataConnectionAlreadyOpen";
    case 150: return "AboutToSend";
    case 200: return "CommandOk";
    case 202: return "CommandNotImplemented";
    case 211: return "System";
    case 212: return "Directory";
    case 213: return "File";
    case 214: return "Help";
    case 215: return "Name";
    case 220: return "Ready";
    case 221: return "Closing";
    case 225: return "DataConnectionOpen";
    case 226: return "ClosingDataConnection";
    case 227: return "PassiveMode";
    case 228: return "LongPassiveMode";
    case 229: return "ExtendedPassiveMode";
    case 230: return "LoggedIn";
    case 232: return "LoggedOut";
    case 234: return "AuthOk";
    case 250: return "RequestedFileActionOk";
    case 257: return "PathCreated";
    case 331: return "NeedPassword";
    case 332: return "NeedAccount";
    case 350: return "RequestFilePending";
    case 421: return "NotAvailable";
    case 425: return "CannotOpenDataConnection";
    case 426: return "TransferAborted";
    case 430: return "InvalidCredentials";
    case 434: return "HostUnavailable";
    case 450: return "RequestFileActionIgnored";
    case 451: return "ActionAborted";
    case 452: return "RequestedActionNotTaken";
    case 500: return "BadCommand";
    case 501: return "BadArguments";
    case 502: return "NotImplemented";
    case 503: return "BadSequence";
    case 504: return "NotImplementedParameter";
    case 530: return "NotLoggedIn";
    case 532: return "StoringNeedAccount";
    case 534: return "PolicyRefused";
    case 550: return "FileUnavailable";
    case 551: return "PageTypeUnknown";
    case 552: return "ExceededStorage";
    case 553: return "BadFilename";
    default: return "Unknown";
  }
}

AppError ftp_unexpected(const FtpReply& reply) {
  FtpFailure f;
  f.kind = FtpFailure::Kind::UnexpectedReply;
  f.code = reply.code;
  f.text = reply.text;
  f.code_name = std::string(reply_code_name(reply.code));
  return AppError::ftp(std::move(f));
}

static AppError ftp_failure(FtpFailure::Kind kind, std::string text) {
  FtpFailure f;
  f.kind = kind;
  f.text = std::move(text);
  return AppError::ftp(std::move(f));
}

AppError ftp_connection_error(std::string text) { return ftp_failure(FtpFailure::Kind::Connection, std::move(text)); }
AppError ftp_tls_error(std::string text) { return ftp_failure(FtpFailure::Kind::Tls, std::move(text)); }
AppError ftp_malformed(std::string text) { return ftp_failure(FtpFailure::Kind::MalformedReply, std::move(text)); }
AppError ftp_invalid_address(std::string text) { return ftp_failure(FtpFailure::Kind::InvalidAddress, std::move(text)); }
AppError ftp_invalid_argument(std::string text) { return ftp_failure(FtpFailure::Kind::InvalidArgument, std::move(text)); }
AppError ftp_stopped(std::string text) { return AppError::msg("FTP: " + text); }
AppError ftp_session_ended() { return ftp_stopped("a sessão foi encerrada"); }

// Decides whether with_ftp_connection drops the connection and runs the body again. A malformed
// reply counts, because the place where the next reply starts is no longer known. TLS, address and
// argument failures do not.
bool ftp_connection_lost(const AppError& e) {
  if (e.kind() != AppError::Kind::Ftp) return false;
  const auto& f = e.ftp_failure();
  switch (f.kind) {
    case FtpFailure::Kind::Connection:
    case FtpFailure::Kind::MalformedReply: return true;
    case FtpFailure::Kind::UnexpectedReply: return f.code == 421;
    default: return false;
  }
}

// True for 421 as well, so an error can satisfy both this and ftp_connection_lost.
bool ftp_is_reply(const AppError& e) {
  return e.kind() == AppError::Kind::Ftp && e.ftp_failure().kind == FtpFailure::Kind::UnexpectedReply;
}

}  // namespace sk
