// The single error type of the core and the result alias used everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace sk {

// Detail of an FTP client failure; the display text depends on its kind.
struct FtpFailure {
  enum class Kind {
    Connection,       // an input/output failure of the control or data connection
    Tls,              // the TLS layer failed (handshake, certificate check)
    UnexpectedReply,  // a reply code the command does not accept: `code` and the reply's text
    MalformedReply,   // bytes that are not an FTP reply
    InvalidAddress,   // an address given by the server that cannot be used
    InvalidArgument,  // a command argument the client refuses to send (CR, LF or NUL)
  };
  Kind kind = Kind::Connection;
  std::string text;        // OS text, TLS text, reply text (raw bytes) or the client's own text
  uint16_t code = 0;       // UnexpectedReply: the three-digit reply code
  std::string code_name;   // UnexpectedReply: the reply code's name ("FileUnavailable", ...)
};

class AppError {
 public:
  enum class Kind { Msg, Io, Json, Ssh, Sftp, Ftp, Shell, VaultLocked, BadPassword };

  static AppError msg(std::string text) { return AppError(Kind::Msg, std::move(text)); }
  static AppError io(std::string os_text) { return AppError(Kind::Io, std::move(os_text)); }
  static AppError io(const std::error_code& ec);
  static AppError io_errno(int err);
  static AppError json(std::string description) { return AppError(Kind::Json, std::move(description)); }
  static AppError ssh(std::string text) { return AppError(Kind::Ssh, std::move(text)); }
  static AppError sftp(std::string text) { return AppError(Kind::Sftp, std::move(text)); }
  static AppError ftp(FtpFailure f);
  static AppError shell(std::string text) { return AppError(Kind::Shell, std::move(text)); }
  static AppError vault_locked() { return AppError(Kind::VaultLocked, {}); }
  static AppError bad_password() { return AppError(Kind::BadPassword, {}); }

  Kind kind() const { return kind_; }
  // The wrapped text (the library's or system's own words), empty for VaultLocked/BadPassword.
  const std::string& inner() const { return inner_; }
  const FtpFailure& ftp_failure() const { return ftp_; }

  // The text a failed command answers.
  std::string display() const;
  // Diagnostics only: "Variant(\"inner\")".
  std::string debug() const;

  bool operator==(const AppError& o) const { return kind_ == o.kind_ && display() == o.display(); }

 private:
  AppError(Kind k, std::string inner) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
  FtpFailure ftp_;
};

inline AppError app_error_msg(std::string_view text) { return AppError::msg(std::string(text)); }
inline std::string app_error_to_string(AppError e) { return e.display(); }

template <class T>
using Result = tl::expected<T, AppError>;
using Status = tl::expected<void, AppError>;

inline tl::unexpected<AppError> fail(AppError e) { return tl::unexpected<AppError>(std::move(e)); }
inline tl::unexpected<AppError> fail_msg(std::string_view text) { return fail(AppError::msg(std::string(text))); }

// The FTP detail for an unexpected reply: text decoded as UTF-8 (invalid sequences replaced),
// trimmed; "resposta inesperada do servidor (Name)" when nothing is left.
std::string ftp_unexpected_reply_detail(std::string_view raw_text, std::string_view code_name);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace sk

// Propagation helpers. SK_TRY binds the value of a Result expression or returns its error.
#define SK_CAT2(a, b) a##b
#define SK_CAT(a, b) SK_CAT2(a, b)
#define SK_TRY(var, expr)                                              \
  auto SK_CAT(_r_, __LINE__) = (expr);                                 \
  if (!SK_CAT(_r_, __LINE__)) return tl::unexpected(std::move(SK_CAT(_r_, __LINE__)).error()); \
  auto var = std::move(*SK_CAT(_r_, __LINE__))
#define SK_TRY_VOID(expr)                                              \
  do {                                                                 \
    auto _rv = (expr);                                                 \
    if (!_rv) return tl::unexpected(std::move(_rv).error());           \
  } while (0)
// Coroutine forms (co_return).
#define SK_CO_TRY(var, expr)                                           \
  auto SK_CAT(_r_, __LINE__) = (expr);                                 \
  if (!SK_CAT(_r_, __LINE__)) co_return tl::unexpected(std::move(SK_CAT(_r_, __LINE__)).error()); \
  auto var = std::move(*SK_CAT(_r_, __LINE__))
#define SK_CO_TRY_VOID(expr)                                           \
  do {                                                                 \
    auto _rv = (expr);                                                 \
    if (!_rv) co_return tl::unexpected(std::move(_rv).error());        \
  } while (0)
