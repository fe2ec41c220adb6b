/*
 * Runs one FTP control connection as a strict alternation: a line goes out through send_line(),
 * then read_reply() takes the next reply from inbuf_, which it refills from the stream. Nearly
 * everything else is built on command(), which adds the check of the text and of the reply code.
 * Transfers add a second stream: open_transfer() returns it after the preliminary reply, and the
 * final reply stays owed until finish_transfer() reads it or final_reply_pending_ makes the next
 * command read it first. A TLS handshake on the control connection stores the configuration in
 * tls_, which the data connections reuse once protect_data() has succeeded.
 */
#include "files/ftp/control.hpp"

#include <poll.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "files/ftp/time_limits.hpp"
#include "files/remote_path.hpp"
#include "lib/limits.hpp"
#include "lib/net.hpp"

namespace sk {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The caller passes the text for a timeout, because only it knows which limit its deadline came
// from.
AppError from_net(const NetError& e, const char* timed_out_text) {
  return ftp_connection_error(e.timed_out ? timed_out_text : e.text);
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The port of a 227 reply: six numbers "h1,h2,h3,h4,p1,p2"; the address part is not used.
Result<uint16_t> pasv_port(const std::string& text) {
  // Tries each run of digits as the start of the six numbers, since servers word the reply
  // differently. "Entering Passive Mode (192,168,0,5,19,137)" gives v[4] = 19 and v[5] = 137, so
  // port 19 * 256 + 137 = 5001.
  for (size_t start = 0; start < text.size(); ++start) {
    if (!std::isdigit(static_cast<unsigned char>(text[start]))) continue;
    unsigned v[6];
    size_t i = start;
    int k = 0;
    for (; k < 6; ++k) {
      if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) break;
      unsigned n = 0;
      int digits = 0;
      // The digit limit keeps n at 9999 or less, so a long run of digits cannot overflow before
      // the check against 255.
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
        n = n * 10 + unsigned(text[i] - '0');
        ++i;
        ++digits;
      }
      if (n > 255) break;
      v[k] = n;
      if (k < 5) {
        if (i >= text.size() || text[i] != ',') break;
        ++i;
      }
    }
    if (k == 6) return uint16_t(v[4] * 256 + v[5]);
    // Resumes at the character where the attempt broke off: the loop's own ++start makes up for
    // the -1.
    start = i > start ? i - 1 : start;
  }
  return fail(ftp_invalid_address("invalid PASV reply: " + utf8_lossy(text.substr(0, 80))));
}

}  // namespace

Status check_command_text(std::string_view text) {
  // The length 3 is given explicitly because a view built from the literal alone would stop at the
  // NUL and not search for it. A CR or LF inside an argument would end the command early and turn
  // the rest into a second one.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail(ftp_invalid_argument("FTP command must not contain CR, LF or NUL"));
  return {};
}

FtpControl::FtpControl(std::unique_ptr<FtpStream> stream, std::string host, std::shared_ptr<FtpOpenConnections> open)
    : stream_(std::move(stream)), host_(std::move(host)), open_(std::move(open)) {
  // An already ended session is not reported from here; ftp_connect_stream asks session_ended()
  // right after construction.
  if (open_) stream_->watch_by(open_);  // an ended session's connection is closed at once
}

FtpControl::~FtpControl() {
  stream_->unwatch();  // first: the session's end may be closing it on the last user's executor
  stream_->close();
}

Task<Result<FtpReply>> FtpControl::read_reply() {
  std::vector<uint8_t> tmp(4096);
  // One deadline for the whole reply, set before the loop, so a server that sends a few bytes at a
  // time cannot stretch it.
  const SteadyTime deadline = std::chrono::steady_clock::now() + ftp_time_limits().reply;
  for (;;) {
    // The buffer is tried before the socket: one read may bring several replies, and those after
    // the first wait in inbuf_ for the next call. An empty result means the reply is still
    // incomplete.
    auto taken = take_reply(inbuf_);
    if (!taken) co_return fail(AppError::ftp(taken.error()));
    if (*taken) co_return std::move(**taken);
    auto n = co_await stream_->read_some(tmp, deadline);
    if (!n) co_return fail(from_net(n.error(), kFtpReplyTimeText));
    if (*n == 0) co_return fail(ftp_connection_error("connection closed by the server"));
    inbuf_.append(reinterpret_cast<const char*>(tmp.data()), *n);
  }
}

Task<Status> FtpControl::send_line(const std::string& line) {
  std::string wire;
  wire.reserve(line.size() + 2);  // one buffer: growing would leave a copy behind
  wire += line;
  wire += "\r\n";
  const SteadyTime deadline = std::chrono::steady_clock::now() + ftp_time_limits().reply;
  auto w = co_await stream_->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()),
                                       deadline);
  wipe(wire);  // it may carry a password
  if (!w) co_return fail(from_net(w.error(), kFtpReplyTimeText));
  co_return Status{};
}

// Without this, the late 226 or 426 of an abandoned transfer would be taken as the answer to the
// next command, and every later reply would be one behind.
Task<Status> FtpControl::settle_pending_reply() {
  if (!final_reply_pending_) co_return Status{};
  final_reply_pending_ = false;
  auto r = co_await read_reply();
  if (!r) co_return fail(r.error());
  // 421 announces that the server is closing the connection, so the next command is not sent; any
  // other code belongs to the old transfer and is dropped.
  if (r->code == 421) co_return fail(ftp_unexpected(*r));
  co_return Status{};
}

Task<Result<FtpReply>> FtpControl::command(std::string verb, std::string arg, uint16_t a, uint16_t b) {
  std::string line = arg.empty() ? verb : verb + " " + arg;
  // Checked before the pending reply is read, so a refused argument leaves the connection exactly
  // as it was.
  SK_CO_TRY_VOID(check_command_text(line));
  auto settled = co_await settle_pending_reply();
  if (!settled) co_return fail(settled.error());
  auto sent = co_await send_line(line);
  if (!sent) co_return fail(sent.error());
  auto r = co_await read_reply();
  if (!r) co_return r;
  if (r->code != a && (b == 0 || r->code != b)) co_return fail(ftp_unexpected(*r));
  co_return r;
}

Task<Status> FtpControl::read_greeting() {
  for (;;) {
    auto r = co_await read_reply();
    if (!r) co_return fail(r.error());
    // 120 only announces a delay; the next reply gets a full time limit of its own.
    if (r->code == 120) continue;
    if (r->code != 220) co_return fail(ftp_unexpected(*r));
    co_return Status{};
  }
}

Task<Status> FtpControl::start_implicit_tls(std::shared_ptr<FtpsConfig> config) {
  auto h = co_await stream_->start_tls(config, host_, false);
  if (!h) co_return fail(ftp_tls_error(h.error().text));
  tls_ = std::move(config);
  co_return Status{};
}

Task<Status> FtpControl::upgrade_tls(std::shared_ptr<FtpsConfig> config) {
  auto auth = co_await command("AUTH", "TLS", 234);
  if (!auth) co_return fail(auth.error());
  // Bytes already buffered here arrived in clear text, but read_reply() would later hand them out
  // as if they had come through TLS.
  if (!inbuf_.empty()) co_return fail(ftp_malformed("clear-text bytes after AUTH TLS"));
  auto h = co_await stream_->start_tls(config, host_, false);
  if (!h) co_return fail(ftp_tls_error(h.error().text));
  tls_ = std::move(config);
  auto p = co_await protect_data();
  co_return p;
}

// RFC 4217 wants PBSZ before PROT. The flag is set only after both are accepted, so
// open_transfer() never starts a handshake that the server has not agreed to. tls_ must be set by
// then, which both callers ensure by doing the control handshake first.
Task<Status> FtpControl::protect_data() {
  auto pbsz = co_await command("PBSZ", "0", 200);
  if (!pbsz) co_return fail(pbsz.error());
  auto prot = co_await command("PROT", "P", 200);
  if (!prot) co_return fail(prot.error());
  protect_data_ = true;
  co_return Status{};
}

Task<Status> FtpControl::login(std::string user, SecretString password) {
  SK_CO_TRY_VOID(check_command_text(user));
  // PASS goes out through send_line(), which does not check its text, so the password is checked
  // here, before even USER is sent.
  SK_CO_TRY_VOID(check_command_text(password.view()));
  auto u = co_await command("USER", user, 230, 331);
  if (!u) co_return fail(u.error());
  // 230 to USER means that the server wants no password, so none is sent.
  if (u->code == 230) co_return Status{};
  // Built in one buffer of its final size: a growing string would leave copies of the password behind.
  std::string line;
  line.reserve(5 + password.size());
  line += "PASS ";
  line += password.view();
  auto sent = co_await send_line(line);
  wipe(line);
  if (!sent) co_return fail(sent.error());
  auto p = co_await read_reply();
  if (!p) co_return fail(p.error());
  if (p->code != 230) co_return fail(ftp_unexpected(*p));
  co_return Status{};
}

Task<Result<std::vector<std::string>>> FtpControl::feat() {
  auto r = co_await command("FEAT", "", 211);
  if (!r) co_return fail(r.error());
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits the reply text at its line feeds. "Features:\n MLST type*;size*;\n SIZE\nEnd" gives
  // four lines and, below, the names "MLST" and "SIZE".
  for (;;) {
    size_t nl = r->text.find('\n', start);
    lines.push_back(r->text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> names;
  // The first line is the reply's own text ("Features:"), the last the end line ("End").
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string t = trim_ascii(lines[i]);
    if (t.empty()) continue;
    names.push_back(t.substr(0, t.find(' ')));
  }
  co_return names;
}

Task<Result<std::string>> FtpControl::pwd() {
  auto r = co_await command("PWD", "", 257);
  if (!r) co_return fail(r.error());
  auto path = quoted_path(r->text);
  if (!path) co_return fail(ftp_unexpected(*r));
  if (path->size() > limits::kServerFolderPathBytes) co_return fail(ftp_stopped(server_folder_path_text()));
  co_return std::move(*path);
}

Task<Result<uint64_t>> FtpControl::size(std::string path) {
  auto r = co_await command("SIZE", path, 213);
  if (!r) co_return fail(r.error());
  std::string t = trim_ascii(r->text);
  // At most 19 digits: the largest such number, 9999999999999999999, still fits in 64 bits, so
  // stoull cannot throw. Signs, inner blanks and trailing words are refused too.
  if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) co_return fail(ftp_unexpected(*r));
  co_return uint64_t(std::stoull(t));
}

Task<void> FtpControl::quit() {
  auto ex = co_await asio::this_coro::executor;
  // Bounds the whole exchange, including an owed reply that command() reads first. Whichever side
  // finishes first cancels the other, and the outcome is dropped because the connection is being
  // given up anyway.
  asio::steady_timer limit(ex, std::chrono::seconds(5));
  auto q = command("QUIT", "", 221);
  auto expire = limit.async_wait(asio::use_awaitable);
  co_await (std::move(q) || std::move(expire));
}

Task<void> FtpControl::until_server_leaves() {
  auto ex = co_await asio::this_coro::executor;
  auto& sock = stream_->socket();
  for (;;) {
    asio::error_code ec;
    co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Readable: the server's end of the stream, or bytes it sent unasked, which stay readable; its
    // end is then looked for again in a while.
    pollfd p{sock.native_handle(), short(POLLRDHUP), 0};
    // Only POLLRDHUP has to be asked for; poll reports the other three unasked. The timeout of 0
    // makes it a look, not a wait that would block the executor.
    if (::poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) co_return;
    // Unread bytes keep the socket readable, so without the pause the loop would spin.
    asio::steady_timer pause(ex, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

Task<Result<std::unique_ptr<FtpStream>>> FtpControl::connect_passive() {
  auto r = co_await command("PASV", "", 227);
  if (!r) co_return fail(r.error());
  SK_CO_TRY(port, pasv_port(r->text));
  asio::error_code ec;
  // The address in the reply is not used: the data connection goes to the control connection's peer.
  auto peer = stream_->socket().remote_endpoint(ec);
  if (ec) co_return fail(ftp_connection_error(ec.message()));
  // The peer's address is already numeric, so no name has to be looked up. The limit starts after
  // the PASV reply, not with the command.
  auto data = co_await connect_tcp(peer.address().to_string(), port, std::chrono::steady_clock::now() + kDataConnectLimit);
  if (!data) {
    if (data.error().kind == TcpConnectError::Kind::TimedOut)
      co_return fail(ftp_connection_error("the data connection could not be made in time"));
    co_return fail(ftp_connection_error(data.error().code.message()));
  }
  co_return std::make_unique<FtpStream>(std::move(*data));
}

Task<Result<std::unique_ptr<FtpStream>>> FtpControl::accept_active(tcp::acceptor& acceptor) {
  auto ex = co_await asio::this_coro::executor;
  asio::error_code ec;
  auto server = stream_->socket().remote_endpoint(ec);
  if (ec) co_return fail(ftp_connection_error(ec.message()));
  // The timer is set once, outside the loop, so connections from other hosts do not prolong the
  // wait.
  asio::steady_timer limit(ex, kDataConnectLimit);
  for (;;) {
    // A new socket each round: a connection from another address is closed when this one goes out
    // of scope at the continue.
    tcp::socket data(ex);
    asio::error_code aec;
    auto accept = accept_socket(acceptor, data);
    auto expire = limit.async_wait(asio::use_awaitable);
    auto which = co_await (std::move(accept) || std::move(expire));
    if (which.index() == 1) co_return fail(ftp_connection_error("the server did not open the data connection"));
    aec = std::get<0>(which);
    if (aec) co_return fail(ftp_connection_error(aec.message()));
    auto from = data.remote_endpoint(aec);
    // Only the server itself may connect.
    if (aec || from.address() != server.address()) continue;
    co_return std::make_unique<FtpStream>(std::move(data));
  }
}

Task<Result<std::unique_ptr<FtpStream>>> FtpControl::open_transfer(std::string verb, std::string arg) {
  SK_CO_TRY_VOID(check_command_text(verb + " " + arg));
  // Settled before any data connection or listening socket is made, so a lost control connection
  // shows up first.
  auto settled = co_await settle_pending_reply();
  if (!settled) co_return fail(settled.error());
  if (session_ended()) co_return fail(ftp_session_ended());
  std::unique_ptr<FtpStream> data;
  std::optional<tcp::acceptor> acceptor;
  // Declared after the acceptor and so destroyed before it: the callback below refers to the
  // acceptor and must not outlive it.
  FtpConnectionWatch acceptor_watch;
  if (mode_ == DataMode::Passive) {
    auto d = co_await connect_passive();
    if (!d) co_return fail(d.error());
    data = std::move(*d);
    // The session may have ended while the connection was being made; false means that it has.
    if (open_ && !data->watch_by(open_)) co_return fail(ftp_session_ended());
  } else {
    asio::error_code ec;
    auto local = stream_->socket().local_endpoint(ec);
    if (ec) co_return fail(ftp_connection_error(ec.message()));
    // The argument of PORT has room for four address bytes only.
    if (!local.address().is_v4()) co_return fail(ftp_invalid_address("PORT needs an IPv4 control connection"));
    acceptor.emplace(co_await asio::this_coro::executor);
    if (open_ && !acceptor_watch.watch(open_, acceptor->get_executor(), [&acceptor] {
          asio::error_code ignored;
          acceptor->close(ignored);
        }))
      co_return fail(ftp_session_ended());
    // Port 0 lets the system choose a free port. Listening starts before PORT is sent, so the
    // server finds the port open whenever it connects.
    ec = listen_tcp(*acceptor, tcp::endpoint(local.address(), 0), 1);
    if (ec) co_return fail(ftp_connection_error(ec.message()));
    auto bound = acceptor->local_endpoint(ec);
    if (ec) co_return fail(ftp_connection_error(ec.message()));
    auto b = local.address().to_v4().to_bytes();
    std::string port_arg = fmt::format("{},{},{},{},{},{}", b[0], b[1], b[2], b[3], bound.port() >> 8, bound.port() & 0xFF);
    auto p = co_await command("PORT", port_arg, 200);
    if (!p) co_return fail(p.error());
  }
  // In passive mode the data connection already exists here; in active mode it is accepted only
  // after this reply. A refusal is itself the final reply, so nothing is marked as pending.
  auto pre = co_await command(verb, arg, 150, 125);
  if (!pre) {
    if (data) data->close();
    co_return fail(pre.error());
  }
  if (acceptor) {
    auto d = co_await accept_active(*acceptor);
    if (!d) {
      // The server has accepted the command and still owes its final reply, so each failure from
      // here on marks it for settle_pending_reply().
      final_reply_pending_ = true;
      co_return fail(d.error());
    }
    data = std::move(*d);
    if (open_ && !data->watch_by(open_)) {
      final_reply_pending_ = true;
      co_return fail(ftp_session_ended());
    }
  }
  if (protect_data_) {
    auto h = co_await data->start_tls(tls_, host_, true, std::chrono::steady_clock::now() + ftp_time_limits().data);
    if (!h) {
      data->close();
      final_reply_pending_ = true;
      // Separates a failed handshake from a lost connection or a passed time limit.
      if (h.error().tls) co_return fail(ftp_tls_error(h.error().text));
      co_return fail(from_net(h.error(), kFtpDataTimeText));
    }
  }
  co_return std::move(data);
}

// A transfer ends with this or with abandon_transfer(), not both: after both, the next command
// would first wait for a reply that never comes.
Task<Status> FtpControl::finish_transfer() {
  auto r = co_await read_reply();
  if (!r) co_return fail(r.error());
  if (r->code != 226 && r->code != 250) co_return fail(ftp_unexpected(*r));
  co_return Status{};
}

}  // namespace sk
