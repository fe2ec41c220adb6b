// Standard RDP security in the relay: the library's frames pass through the frame translator, which
// encrypts, signs and decrypts them, and asks the user about the server's RSA key before the first
// Client Info PDU leaves (the Security Exchange PDU goes out just before it).
#include "rdp/standard_security/layer.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "lib/net.hpp"
#include "rdp/standard_security/frame_translator.hpp"

namespace sk {

namespace {

// From the end of the negotiation, the connection and the user's answer about the key have this long.
constexpr std::chrono::milliseconds kConnectLimit{130'000};
std::atomic<int64_t> g_connect_limit_ms{kConnectLimit.count()};

class StandardSecurityLayer final : public RelaySecurity {
 public:
  explicit StandardSecurityLayer(const StandardSecurityContext& ctx)
      : ui_(ctx.ui),
        deadline_(std::chrono::steady_clock::now() + standard_security_connect_limit()),
        timed_out_text_(connect_timeout_text(ctx.params->host, ctx.params->port)) {}

  uint32_t client_encryption_methods() const override { return 0x0B; }

  Task<StrResult<std::vector<Bytes>>> outgoing(Bytes frame) override {
    auto step = translator_.client_frame(frame);
    if (!step) co_return str_fail(step.error());
    if (auto* frames = std::get_if<std::vector<Bytes>>(&*step)) co_return std::move(*frames);
    auto& key = std::get<rdp::FrameTranslator::KeyQuestion>(*step);
    auto [question, answer] = make_cert_question(key.fingerprint);
    ui_.send(std::move(question));
    // The user's time on the question is not the server's: once answered, the bound moves by it.
    const auto asked_at = std::chrono::steady_clock::now();
    auto accepted = co_await wait_answer(std::move(answer));
    if (answered_) deadline_ += std::chrono::steady_clock::now() - asked_at;
    if (!accepted) co_return str_fail(accepted.error());
    auto sent = translator_.client_info_accepted(frame);
    if (!sent) co_return str_fail(sent.error());
    co_return std::move(*sent);
  }

  StrResult<std::optional<Bytes>> incoming(Bytes frame) override {
    auto out = translator_.server_frame(frame);
    if (!out) return str_fail(out.error());
    return std::optional<Bytes>(std::move(*out));
  }

  // The key question is answered through its reply; nothing that arrives while connecting is kept.
  bool discards_connect_inputs() const override { return true; }

  // The bound holds until the connection is active. Before the user has answered about the key (or
  // when no key is asked, without encryption) it ends the attempt as a key not confirmed; once the
  // key is accepted, with the time the question was open given back, a server that stops answering
  // (licensing, Demand Active) ends it as a connection that took too long.
  std::optional<ConnectDeadline> connect_deadline() const override {
    return ConnectDeadline{deadline_, answered_ ? timed_out_text_ : std::string(rdp::kKeyNotConfirmedText)};
  }

 private:
  // The verdict, or "não confirmada" once the deadline has passed; a reply dropped without an answer
  // is a rejection.
  Task<StrResult<bool>> wait_answer(std::shared_ptr<Mailbox<bool>> answer) {
    auto verdict = co_await answer->pop_until(deadline_);
    if (verdict) answered_ = true;
    if (!verdict && !answer->finished()) co_return str_fail(rdp::kKeyNotConfirmedText);
    if (!verdict || !*verdict) co_return str_fail(rdp::kKeyRejectedText);
    co_return true;
  }

  rdp::FrameTranslator translator_;
  UiSender ui_;
  std::chrono::steady_clock::time_point deadline_;
  std::string timed_out_text_;
  bool answered_ = false;
};

}  // namespace

std::chrono::milliseconds standard_security_connect_limit() {
  return std::chrono::milliseconds(g_connect_limit_ms.load());
}
void set_standard_security_connect_limit(std::chrono::milliseconds limit) { g_connect_limit_ms.store(limit.count()); }

std::unique_ptr<RelaySecurity> make_standard_security_layer(const StandardSecurityContext& ctx) {
  return std::make_unique<StandardSecurityLayer>(ctx);
}

}  // namespace sk
