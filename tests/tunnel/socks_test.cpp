// The SOCKS5 server handshake, byte for byte over a real loopback connection, and the address texts
// it and the forwarder produce.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/use_future.hpp>

#include "tunnel/address_text.hpp"
#include "tunnel/socks.hpp"

using namespace sk;

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts into one buffer, so a case can list greeting, request and host name separately
// while the client still sends them in a single call.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Version 5, one method offered, and that method is 0x00, no authentication. The server's answer
// to it is kChosen.
const Bytes kHello = {0x05, 0x01, 0x00};
const Bytes kChosen = {0x05, 0x00};
// 0xFF in place of a method means that none of those offered is acceptable.
const Bytes kRefusedMethods = {0x05, 0xFF};
// The ten bytes of a reply: version, code, reserved byte, address type 1 (IPv4), then four address
// bytes and two port bytes, all zero.
Bytes reply(uint8_t code) { return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

// Either `target` is set or `error` is filled from the failed result; `written` is kept in both
// cases, since a refusal may be answered before the close.
struct Outcome {
  Bytes written;                  // what the client received before the server closed
  std::optional<SocksTarget> target;
  std::string error;              // display text of the handshake's error
};

// The handshake as a dynamic tunnel runs it: the server side on an accepted socket, closed when the
// handshake ends; the client a raw socket that sends `input` (and then its end, when asked).
Outcome run_handshake(const Bytes& input, bool end_input) {
  auto& rt = Runtime::get();
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so the client
  // below can connect even before the coroutine reaches its accept.
  asio::ip::tcp::acceptor acceptor(rt.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();

  struct Server {
    // The acceptor comes in as a pointer to a local of run_handshake, which stays valid because
    // server.get() waits for the coroutine before that function returns.
    static Task<Result<SocksTarget>> go(asio::ip::tcp::acceptor* acceptor) {
      auto sock = co_await acceptor->async_accept(asio::use_awaitable);
      auto r = co_await socks5_handshake(sock);
      // Closing here ends the client's receive loop, which runs until the connection ends and
      // comes before server.get().
      sock.close();
      co_return r;
    }
  };
  auto server = asio::co_spawn(rt.executor(), Server::go(&acceptor), asio::use_future);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds a handshake that waits for bytes the case never sends: after 5 seconds without data
  // recv fails, the client closes its socket, and the server's read ends, so server.get() does not
  // hang.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::send(fd, input.data(), input.size(), MSG_NOSIGNAL), ssize_t(input.size()));
  // Only the sending side is shut: the server sees the end of the input while the client can still
  // receive its answer.
  if (end_input) ::shutdown(fd, SHUT_WR);
  Outcome out;
  uint8_t buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of data, a reset and the time-out all stop the loop alike; what arrived before is kept
    // for the comparison.
    if (n <= 0) break;
    out.written.insert(out.written.end(), buf, buf + n);
  }
  ::close(fd);
  auto r = server.get();
  if (r) out.target = *r;
  else out.error = r.error().display();
  return out;
}

// One row of the table. An empty `target` means the handshake must fail with `error`; otherwise
// `error` is not looked at.
struct Case {
  const char* what;
  Bytes input;
  Bytes written;
  std::optional<std::pair<std::string, uint16_t>> target;
  std::string error;  // without the "Erro de E/S: " of the Io variant
  bool end_input = false;
};

}  // namespace

TEST(Socks5Handshake, AnswersEachGreetingAndRequestAsTheProtocolSays) {
  const Bytes loopback_80 = {0x05, 0x01, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50};
  Bytes v6_one(16, 0);
  v6_one[15] = 1;
  Bytes v6_mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  // Ports are sent high byte first: 0x01, 0xBB is 1 * 256 + 187 = 443. Rows that succeed expect
  // kChosen alone, as the handshake returns the target without sending a success reply. The
  // refused requests stop after four bytes with the connection left open, so a server that went on
  // to read an address would run into the client's time-out and report another error.
  const std::vector<Case> cases = {
      {"no authentication offered alone", cat({kHello, loopback_80}), kChosen, {{"127.0.0.1", 80}}, ""},
      {"0x00 not first among the methods, RSV ignored",
       cat({{0x05, 0x02, 0x02, 0x00}, {0x05, 0x01, 0x07, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x50}}), kChosen,
       {{"127.0.0.1", 80}}, ""},
      {"only an authentication method", {0x05, 0x01, 0x02}, kRefusedMethods, {}, "cliente exige autenticação"},
      {"no methods at all", {0x05, 0x00}, kRefusedMethods, {}, "cliente exige autenticação"},
      {"SOCKS4 greeting", {0x04, 0x01, 0x00}, {}, {}, "não é SOCKS5"},
      {"request of another version", cat({kHello, {0x04, 0x01, 0x00, 0x01}}), kChosen, {}, "versão inválida"},
      {"BIND is refused before its address is read", cat({kHello, {0x05, 0x02, 0x00, 0x01}}), cat({kChosen, reply(0x07)}),
       {}, "apenas CONNECT é suportado"},
      {"the command is tested before the address type", cat({kHello, {0x05, 0x03, 0x00, 0x09}}),
       cat({kChosen, reply(0x07)}), {}, "apenas CONNECT é suportado"},
      {"unknown address type", cat({kHello, {0x05, 0x01, 0x00, 0x05}}), cat({kChosen, reply(0x08)}), {},
       "tipo de endereço não suportado"},
      {"empty host name", cat({kHello, {0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x16}}), kChosen, {{"", 22}}, ""},
      {"host name taken unchanged", cat({kHello, {0x05, 0x01, 0x00, 0x03, 12}, text(" Example.COM"), {0x01, 0xBB}}),
       kChosen, {{" Example.COM", 443}}, ""},
      {"UTF-8 host name", cat({kHello, {0x05, 0x01, 0x00, 0x03, 7}, text("s\xC3\xA3o.br"), {0x00, 0x50}}), kChosen,
       {{"s\xC3\xA3o.br", 80}}, ""},
      {"host name with 0xFF", cat({kHello, {0x05, 0x01, 0x00, 0x03, 0x03, 'a', 0xFF, 'b', 0x00, 0x50}}), kChosen, {},
       "nome de host inválido"},
      {"host name with NUL", cat({kHello, {0x05, 0x01, 0x00, 0x03, 0x03, 'a', 0x00, 'b', 0x00, 0x50}}), kChosen, {},
       "nome de host inválido"},
      {"IPv6 ::1", cat({kHello, {0x05, 0x01, 0x00, 0x04}, v6_one, {0xFF, 0xFF}}), kChosen, {{"::1", 65535}}, ""},
      {"IPv4-mapped IPv6", cat({kHello, {0x05, 0x01, 0x00, 0x04}, v6_mapped, {0x00, 0x01}}), kChosen,
       {{"::ffff:192.0.2.1", 1}}, ""},
      {"client ends inside the greeting", {0x05, 0x02, 0x00}, {}, {}, "End of file", true},
      {"client ends inside the port", cat({kHello, {0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0x00}}), kChosen, {},
       "End of file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = run_handshake(c.input, c.end_input);
    EXPECT_EQ(out.written, c.written);
    if (c.target) {
      // Must be ASSERT, as the next lines dereference the target; a failure here also ends the
      // test, leaving the later rows unrun.
      ASSERT_TRUE(out.target) << out.error;
      EXPECT_EQ(out.target->host, c.target->first);
      EXPECT_EQ(out.target->port, c.target->second);
    } else {
      EXPECT_FALSE(out.target);
      // rfind from position 0 tests for a prefix, so the display text may go on after the expected
      // words.
      EXPECT_EQ(out.error.rfind("Erro de E/S: " + c.error, 0), 0u) << out.error;
    }
  }
}

TEST(Socks5Handshake, ReplyIsTenBytesWithTheCode) {
  for (uint8_t code : {kSocksSucceeded, kSocksHostUnreachable})
    EXPECT_EQ(socks5_reply_bytes(code), reply(code));
}

TEST(AddressText, Ipv6IsTheCanonicalText) {
  // Splits each group into two bytes, high one first: 0x2001 becomes 0x20, 0x01. Eight groups fill
  // the array exactly; more would write past its end.
  auto v6 = [](std::initializer_list<uint16_t> groups) {
    std::array<uint8_t, 16> b{};
    size_t i = 0;
    for (uint16_t g : groups) {
      b[i++] = uint8_t(g >> 8);
      b[i++] = uint8_t(g);
    }
    return b;
  };
  // Besides the zero runs, the rows fix lower-case digits without leading zeros (0x00EF gives
  // "ef") and the dotted ending of mapped addresses: 0xc000, 0x0201 gives 192.0.2.1.
  const std::vector<std::pair<std::array<uint8_t, 16>, std::string>> cases = {
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({0, 0, 0, 0, 0, 0, 2, 3}), "::2:3"},  // not "::0.2.0.3"
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},             // the longest run
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},     // the first of equal runs
      {v6({0xABCD, 0x00EF, 0, 0, 0, 0, 0, 0x0100}), "abcd:ef::100"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
      {v6({0xfe80, 0, 0, 0, 0x1234, 0x5678, 0x9abc, 0xdef0}), "fe80::1234:5678:9abc:def0"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(ipv6_to_string(bytes), want);
  EXPECT_EQ(ipv4_to_string({127, 0, 0, 1}), "127.0.0.1");
  EXPECT_EQ(ipv4_to_string({255, 0, 10, 200}), "255.0.10.200");
}
