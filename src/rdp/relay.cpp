#include "rdp/relay.hpp"

#include <sys/socket.h>

#include "lib/thread_role.hpp"
#include "rdp/errors.hpp"
#include "rdp/library_session.hpp"
#include "rdp/input_pdu.hpp"

namespace sk {

Task<StrResult<std::vector<Bytes>>> RelaySecurity::outgoing(Bytes frame) {
  std::vector<Bytes> out;
  out.push_back(std::move(frame));
  co_return out;
}
StrResult<std::optional<Bytes>> RelaySecurity::incoming(Bytes frame) { return std::optional<Bytes>(std::move(frame)); }

void rewrite_connect_initial(Bytes& f, uint32_t selected_protocol, uint32_t encryption_methods) {
  if (f.size() < 5) return;
  for (size_t i = 0; i + 5 <= f.size(); ++i) {
    uint16_t type = get_u16le(f, i), len = get_u16le(f, i + 2);
    if (type == 0xC001 && len >= 216 && len <= 512 && i + len <= f.size()) put_u32le(f, i + 212, selected_protocol);
    else if (type == 0xC002 && len == 12 && i + 12 <= f.size()) put_u32le(f, i + 4, encryption_methods);
  }
}

Bytes build_shutdown_request(uint16_t user_id, uint16_t io_channel, uint32_t share_id) {
  Bytes p;
  append_u16le(p, 18);      // totalLength
  append_u16le(p, 0x17);    // PDUTYPE_DATAPDU | TS_PROTOCOL_VERSION
  append_u16le(p, user_id); // pduSource
  append_u32le(p, share_id);
  p.push_back(0);       // pad1
  p.push_back(1);       // STREAM_LOW
  append_u16le(p, 4);       // uncompressedLength
  p.push_back(0x24);    // PDUTYPE2_SHUTDOWN_REQUEST
  p.push_back(0);       // generalCompressedType
  append_u16le(p, 0);       // generalCompressedLength
  return *build_mcs_send_data(kMcsSendDataRequest, uint16_t(user_id - 1001), io_channel, p);  // 18 bytes always fit
}

std::optional<std::string> disconnect_ultimatum_reason(std::span<const uint8_t> f) {
  auto choice = mcs_pdu_choice(f);
  if (!choice || *choice != kMcsDisconnectProviderUltimatum || f.size() < 9) return std::nullopt;
  int reason = ((f[7] & 0x03) << 1) | (f[8] >> 7);
  if (reason == 3) return std::string("user initiated disconnect");
  if (reason == 1) return std::string("server initiated disconnect");
  return "disconnect provider ultimatum (reason " + std::to_string(reason) + ")";
}

namespace {

struct RelayState {
  explicit RelayState(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
  RelayParams params;
  std::unique_ptr<RdpStream> server;
  Bytes server_buf;
  std::unique_ptr<LocalStream> lib_stream;
  std::unique_ptr<RelaySecurity> sec;
  std::unique_ptr<LibrarySession> lib;
  RdpInputs* input = nullptr;
  std::optional<SessionEnd> end;
  asio::steady_timer done;
  bool active = false;
  bool closing = false;
  uint16_t user_id = 1007;
  uint16_t io_channel = 1003;
  uint32_t share_id = 0x103EA;
  std::optional<std::string> terminate_reason;
  // The server's end of the connection while connecting: the library is left to read what came
  // before it and to tell why the connection failed.
  std::optional<std::string> server_lost;
  InputEncoder encoder;
  std::shared_ptr<asio::steady_timer> grace;

  // Session thread only: the library's thread reaches this state by posting to the session's runtime.
  ThreadRole session_thread{"RDP session thread"};

  void finish(SessionEnd e) {
    session_thread.assert_here();
    if (end) return;
    end = std::move(e);
    // Expired rather than cancelled: an end found before run_relay waits on `done` (the input loop's
    // first round runs inline when it is spawned, and may find a Close already queued) must still end
    // that wait.
    done.expires_at(asio::steady_timer::time_point::min());
    if (grace) grace->cancel();
    input->wakeup()->ring();  // the input loop sees the end
  }
};

// Why the library could not connect: what the server told it (a denial, a reason, a licensing
// error) in the words of the connect errors; a failure of its own after the server had hung up is
// the lost connection.
std::string connect_failure_text(const RelayState& st, const ConnectError& e) {
  bool told_by_server = e.kind != ConnectError::Kind::General && e.kind != ConnectError::Kind::Custom;
  if (st.server_lost && !told_by_server && e.context == "connect") return *st.server_lost;
  return rdp_friendly_error(e);
}

// Sends a frame to the server through the security layer.
Task<bool> send_to_server(std::shared_ptr<RelayState> st, Bytes frame) {
  auto frames = co_await st->sec->outgoing(std::move(frame));
  if (!frames) {
    st->finish(SessionEnd::fail(frames.error()));
    co_return false;
  }
  for (auto& f : *frames) {
    auto w = co_await st->server->write_all(f);
    if (!w) {
      st->finish(SessionEnd::fail("conexão perdida: " + w.error()));
      co_return false;
    }
  }
  co_return true;
}

void inspect_server_frame(RelayState& st, std::span<const uint8_t> f) {
  auto choice = mcs_pdu_choice(f);
  if (!choice) return;
  if (*choice == kMcsAttachUserConfirm && f.size() >= 11 && (f[7] & 0x02)) {
    st.user_id = uint16_t(1001 + ((f[9] << 8) | f[10]));
  } else if (*choice == kMcsDisconnectProviderUltimatum) {
    st.terminate_reason = disconnect_ultimatum_reason(f);
  } else if (*choice == kMcsSendDataIndication) {
    auto h = parse_mcs_send_data_header(f);
    if (!h) return;
    auto payload = f.subspan(h->header_length);
    if (payload.size() >= 10 && (get_u16le(payload, 2) & 0x0F) == 0x01) {  // Demand Active
      st.share_id = get_u32le(payload, 6);
      st.io_channel = h->channel_id;
    }
  }
}

Task<void> server_to_library(std::shared_ptr<RelayState> st) {
  while (!st->end) {
    auto frame = co_await read_frame(*st->server, st->server_buf);
    if (st->end) break;
    if (!frame) {
      if (!st->active && !st->closing) {
        st->server_lost = "conexão perdida: " + frame.error();
        asio::error_code ignored;
        st->lib_stream->socket().shutdown(asio::socket_base::shutdown_send, ignored);
        break;
      }
      if (st->terminate_reason) st->finish(SessionEnd::ok(st->terminate_reason));
      else if (st->closing) st->finish(SessionEnd::ok());
      else st->finish(SessionEnd::fail("conexão perdida: " + frame.error()));
      break;
    }
    auto in = st->sec->incoming(std::move(*frame));
    if (!in) {
      st->finish(SessionEnd::fail(in.error()));
      break;
    }
    if (!*in) continue;
    inspect_server_frame(*st, **in);
    auto w = co_await st->lib_stream->write_all(**in);
    if (!w) break;  // the library has ended; its end reports why
  }
}

Task<void> library_to_server(std::shared_ptr<RelayState> st) {
  Bytes buf;
  bool first = true;
  while (!st->end) {
    auto frame = co_await read_frame(*st->lib_stream, buf);
    if (st->end || !frame) break;  // the library has ended; its end reports why
    if (first) {
      first = false;
      if (is_x224_connection_request(*frame)) {
        // Answered here: the negotiation with the server has already happened.
        auto confirm = build_x224_confirm(st->params.server_flags, kProtoRdp);
        auto w = co_await st->lib_stream->write_all(confirm);
        if (!w) break;
        continue;
      }
    }
    if (is_mcs_connect_initial(*frame))
      rewrite_connect_initial(*frame, st->params.selected_protocol, st->sec->client_encryption_methods());
    bool ok = co_await send_to_server(st, std::move(*frame));
    if (!ok) break;
  }
}

// A Close the server does not answer ends the session after a short grace.
Task<void> close_grace(std::shared_ptr<RelayState> st) {
  st->grace = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(5));
  auto t = st->grace;
  asio::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  st->finish(SessionEnd::ok());
}

// While connecting: whether a Close, or the end of the input channel, cancels the attempt. A layer
// that discards connect inputs has them all taken here; otherwise they stay for the active session.
bool connect_cancelled(RelayState& st) {
  if (st.sec->discards_connect_inputs()) {
    while (auto in = st.input->try_pop())
      if (in->kind == Input::Kind::Close) return true;
  } else if (st.input->any_queued([](const Input& i) { return i.kind == Input::Kind::Close; })) {
    return true;
  }
  return st.input->finished();
}

// The bound the connection is under: the security layer's, else the one it was started with.
std::optional<ConnectDeadline> connect_bound(const RelayState& st) {
  if (auto own = st.sec->connect_deadline()) return own;
  return st.params.connect_deadline;
}

Task<void> input_loop(std::shared_ptr<RelayState> st) {
  auto ex = co_await asio::this_coro::executor;
  // The input channel's wake-up rings with every input, with the channel's end, when the connection
  // becomes active and when the relay finishes.
  auto wakeup = st->input->wakeup();
  // Until the connection is active, inputs wait for it (or are discarded by the security layer); a
  // Close is honoured at once.
  while (!st->active && !st->end) {
    if (connect_cancelled(*st)) {
      st->finish(SessionEnd::cancelled());
      co_return;
    }
    auto bound = connect_bound(*st);
    if (!bound) {
      co_await wakeup->wait();
    } else if (!co_await wakeup->wait_until(bound->at) && !st->active && !st->end) {
      // Past the bound, unless it moved meanwhile (asked again on the next round).
      if (auto still = connect_bound(*st); still && std::chrono::steady_clock::now() >= still->at) {
        st->finish(SessionEnd::fail(still->text));
        co_return;
      }
    }
  }
  while (!st->end) {
    auto in = st->input->try_pop();
    if (!in) {
      if (st->input->finished()) {
        st->finish(SessionEnd::ok());
        break;
      }
      co_await wakeup->wait();
      continue;
    }
    switch (in->kind) {
      case Input::Kind::CertAnswer:  // never sent on the input channel
        break;
      case Input::Kind::Resize: {
        auto [w, h] = rdp_resize_request(in->width, in->height);
        st->lib->request_resize(w, h);
        break;
      }
      case Input::Kind::Close: {
        if (!st->closing) {
          st->closing = true;
          asio::co_spawn(ex, close_grace(st), asio::detached);
        }
        auto pdu = build_shutdown_request(st->user_id, st->io_channel, st->share_id);
        co_await send_to_server(st, std::move(pdu));
        break;
      }
      default: {
        auto events = st->encoder.events(*in, st->lib->width(), st->lib->height());
        if (events.empty()) break;
        co_await send_to_server(st, encode_fast_path_input(events));
        break;
      }
    }
  }
}

}  // namespace

Task<SessionEnd> run_relay(const RdpSessionParams& params, RelayParams relay, std::unique_ptr<RdpStream> server,
                           Bytes leftover, std::unique_ptr<RelaySecurity> security, RdpInputs* input,
                           const UiSender* ui) {
  auto ex = co_await asio::this_coro::executor;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    co_return SessionEnd::fail("falha ao iniciar o cliente RDP: " + std::error_code(errno, std::system_category()).message());

  auto st = std::make_shared<RelayState>(ex);
  st->session_thread.bind();
  st->params = relay;
  st->server = std::move(server);
  st->server_buf = std::move(leftover);
  st->sec = security ? std::move(security) : std::make_unique<RelaySecurity>();
  st->input = input;
  st->lib_stream = std::make_unique<LocalStream>(LocalStream::socket_type(ex, asio::local::stream_protocol(), fds[0]));

  LibrarySession::Events events;
  std::weak_ptr<RelayState> weak = st;
  events.on_active = [ex, weak] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) {
        s->active = true;
        s->input->wakeup()->ring();
      }
    });
  };
  events.on_end = [ex, weak](RdpLibraryEnd end) {
    asio::post(ex, [weak, end = std::move(end)] {
      auto s = weak.lock();
      if (!s) return;
      if (end.connect_error) s->finish(SessionEnd::fail(connect_failure_text(*s, *end.connect_error)));
      else if (s->terminate_reason) s->finish(SessionEnd::ok(s->terminate_reason));
      else if (end.text) s->finish(SessionEnd::fail(*end.text));
      else s->finish(SessionEnd::ok());
    });
  };
  st->lib = LibrarySession::start(*params.library, params, fds[1], relay.client_address, *ui, std::move(events));

  asio::co_spawn(ex, server_to_library(st), asio::detached);
  asio::co_spawn(ex, library_to_server(st), asio::detached);
  asio::co_spawn(ex, input_loop(st), asio::detached);

  asio::error_code ec;
  co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  st->server->close();
  st->lib_stream->close();
  st->lib->stop();
  SessionEnd end = *st->end;
  co_return end;
}

}  // namespace sk
