/*
 * Builds the core's errors and words them, as the answer of a failed command and in a diagnostic
 * form. The factories fix a kind and store the inner text; display() then chooses the wording by
 * kind, and for FTP failures by the kind inside the stored FtpFailure as well. The text of an
 * unexpected reply goes through utf8_lossy and trimming first, as its bytes need not be valid
 * UTF-8. Since operator== compares display(), a change of wording here can also change which
 * errors are equal.
 */
#include "lib/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace sk {

AppError AppError::io(const std::error_code& ec) {
  // The system's own text, as strerror gives it, with the OS error number like the platform shows it;
  // the core's own refusals (lib/files.hpp) have no number.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return AppError(Kind::Io, ec.message());
  // On Linux, error 2 gives "No such file or directory (os error 2)".
  return AppError(Kind::Io, fmt::format("{} (os error {})", ec.message(), ec.value()));
}

AppError AppError::io_errno(int err) { return io(std::error_code(err, std::generic_category())); }

AppError AppError::ftp(FtpFailure f) {
  // f.text is copied into inner_ before f is moved from on the next line; debug() reads inner_,
  // display() reads ftp_.
  AppError e(Kind::Ftp, f.text);
  e.ftp_ = std::move(f);
  return e;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) { out.push_back(char(c)); ++i; continue; }
    // 0xC0, 0xC1 and 0xF5 upwards, like a stray continuation byte, leave len at 0 and cost one
    // replacement each.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    bool ok = len > 0 && i + len <= s.size();
    size_t consumed = 1;
    if (len > 0) {
      // Take the longest valid prefix, as the standard replacement rule does.
      size_t j = 1;
      for (; j < len && i + j < s.size(); ++j) {
        unsigned char cc = p[i + j];
        unsigned char lo = 0x80, hi = 0xBF;
        // The second byte has a narrower range after these leads, which shuts out overlong forms
        // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
        if (j == 1) {
          if (c == 0xE0) lo = 0xA0;
          if (c == 0xED) hi = 0x9F;
          if (c == 0xF0) lo = 0x90;
          if (c == 0xF4) hi = 0x8F;
        }
        if (cc < lo || cc > hi) break;
        cp = (cp << 6) | (cc & 0x3F);
      }
      if (j == len && ok) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
      // The broken prefix goes as one: E2 82 followed by 'A' gives a single U+FFFD, and 'A' is
      // then read afresh.
      consumed = j;
    }
    out += "\xEF\xBF\xBD";
    i += consumed;
    (void)cp;
  }
  return out;
}

static std::string_view trim_ws(std::string_view s) {
  auto is_ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string ftp_unexpected_reply_detail(std::string_view raw_text, std::string_view code_name) {
  std::string decoded = utf8_lossy(raw_text);
  std::string_view t = trim_ws(decoded);
  if (t.empty()) return fmt::format("resposta inesperada do servidor ({})", code_name);
  // t views the local string decoded, so the result must be a copy.
  return std::string(t);
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Msg: return inner_;
    case Kind::Io: return "Erro de E/S: " + inner_;
    case Kind::Json: return "JSON inválido: " + inner_;
    case Kind::Ssh: return "SSH: " + inner_;
    case Kind::Sftp: return "SFTP: " + inner_;
    case Kind::Ftp: {
      std::string detail;
      switch (ftp_.kind) {
        case FtpFailure::Kind::Connection: detail = "falha na conexão: " + ftp_.text; break;
        case FtpFailure::Kind::Tls: detail = "falha no TLS: " + ftp_.text; break;
        case FtpFailure::Kind::UnexpectedReply: detail = ftp_unexpected_reply_detail(ftp_.text, ftp_.code_name); break;
        case FtpFailure::Kind::MalformedReply:
        case FtpFailure::Kind::InvalidAddress:
        case FtpFailure::Kind::InvalidArgument: detail = ftp_.text; break;
      }
      return "FTP: " + detail;
    }
    case Kind::Shell: return "Erro do shell: " + inner_;
    case Kind::VaultLocked: return "O cofre está bloqueado";
    case Kind::BadPassword: return "Senha incorreta ou arquivo corrompido";
  }
  return inner_;
}

std::string AppError::debug() const {
  // Indexed by kind_, so the order must match AppError::Kind.
  static const char* names[] = {"Msg", "Io", "Json", "Ssh", "Sftp", "Ftp", "Shell", "VaultLocked", "BadPassword"};
  std::string n = names[int(kind_)];
  if (kind_ == Kind::VaultLocked || kind_ == Kind::BadPassword) return n;
  return fmt::format("{}({:?})", n, inner_);
}

}  // namespace sk
