#include "vault/vault.hpp"

#include <openssl/crypto.h>

#include <cctype>
#include <mutex>

#include "lib/files.hpp"
#include "lib/limits.hpp"
#include "lib/mailbox.hpp"
#include "lib/text.hpp"

namespace sk {

namespace json {
std::string invalid_type_hiding_text(const Json& v, std::string_view expected) {
  if (v.is_string()) return "invalid type: string, expected " + std::string(expected);
  return invalid_type(v, expected);
}
}  // namespace json

Status check_master_password_length(std::string_view password) {
  size_t chars = 0;
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < 8) return fail_msg("a senha mestre deve ter pelo menos 8 caracteres");
  return {};
}

namespace {
constexpr std::string_view kVaultFormat = "velmora-vault";

struct VaultFile {
  std::string format;
  uint32_t version = 0;
  Sealed sealed;
};

json::JResult<VaultFile> read_vault_file(std::string_view text) {
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  auto doc = json::parse_document(text, opts);
  if (!doc) return json::jfail(doc.error());
  VaultFile f;
  json::Record r("struct VaultFile");
  r.required("format", f.format, json::read_string)
      .required("version", f.version, json::read_u32)
      .required("sealed", f.sealed, json::read_sealed)
      .allow_array(false);
  if (auto e = r.read(*doc)) return json::jfail(*e);
  return f;
}
}  // namespace

namespace {
// The vault's file thread (never destroyed: work may still be queued at exit).
asio::thread_pool& vault_file_thread() {
  static auto* thread = new asio::thread_pool(1);
  return *thread;
}
}  // namespace

Task<Vault::Turn> Vault::take_turn() {
  Turn turn;
  // Counted when asked for: a lock sent after this call, while it waits for its turn, comes later.
  turn.locks_when_asked_ = state_.with([](VaultState& s) { return s.locks; });
  turn.guard_ = co_await turns_.lock();
  co_return turn;
}

bool Vault::is_unlocked() const {
  return state_.with([](const VaultState& s) { return s.unlocked.has_value(); });
}

void Vault::lock() {
  // What is taken out is wiped at the end of the statement, once the state lock is released.
  (void)state_.with([](VaultState& s) {
    ++s.locks;
    std::pair<std::optional<UnlockedVault>, std::optional<UnlockedVault>> gone{std::exchange(s.unlocked, std::nullopt),
                                                                               std::exchange(s.replaced, std::nullopt)};
    return gone;
  });
}

void Vault::install(const Turn& turn, UnlockedVault unlocked) {
  (void)state_.with([&](VaultState& s) -> std::optional<UnlockedVault> {
    if (locked_since(turn, s)) return std::nullopt;
    return std::exchange(s.unlocked, std::move(unlocked));
  });
}

void Vault::install_change(const Turn& turn, UnlockedVault unlocked) {
  state_.with([&](VaultState& s) {
    if (locked_since(turn, s)) return;
    s.replaced = std::exchange(s.unlocked, std::move(unlocked));
  });
}

void Vault::settle_change(const Turn& turn, bool written) {
  (void)state_.with([&](VaultState& s) {
    std::optional<UnlockedVault> before = std::exchange(s.replaced, std::nullopt);
    if (!written && !locked_since(turn, s)) std::swap(s.unlocked, before);
    return before;
  });
}

Task<Result<UnlockedVault>> vault_open(std::filesystem::path path, SecretString password) {
  auto read = [&path] { return read_file(path, limits::kVaultFileBytes); };
  auto text = co_await run_blocking_on(vault_file_thread(), read);
  if (!text) co_return fail(AppError::io(text.error()));
  auto file = read_vault_file(*text);
  if (!file) co_return fail(AppError::json(file.error()));
  if (file->format != kVaultFormat || file->version > 1) co_return fail_msg("arquivo de cofre em formato desconhecido");
  auto key = co_await derive_vault_key(file->sealed.kdf, std::move(password));
  if (!key) co_return fail(std::move(key).error());
  auto payload = unseal_payload(*key, file->sealed);
  if (!payload) co_return fail(std::move(payload).error());
  auto secrets = parse_secret_map(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  OPENSSL_cleanse(payload->data(), payload->size());
  if (!secrets) co_return fail(AppError::json(secrets.error()));
  co_return UnlockedVault(std::move(file->sealed.kdf), std::move(*secrets), *key);
}

struct VaultWrite::Outcome {
  std::mutex mutex;
  std::optional<Status> result;
  std::shared_ptr<Mailbox<Unit>> done = make_mailbox<Unit>();
};

Task<Status> VaultWrite::written() {
  (void)co_await outcome_->done->pop();
  std::lock_guard hold(outcome_->mutex);
  if (!outcome_->result) fatal("the write of vault.json ended with a fatal error");
  co_return *outcome_->result;
}

Result<VaultWrite> vault_save_queued(const std::filesystem::path& path, const UnlockedVault& unlocked) {
  std::string plain = serialize_secret_map(unlocked.secrets);
  auto sealed = seal_payload(unlocked.key, unlocked.kdf, plain);
  wipe(plain);
  if (!sealed) return fail(std::move(sealed).error());
  Json doc = Json::object();
  doc["format"] = kVaultFormat;
  doc["version"] = 1;
  doc["sealed"] = sealed_to_json(*sealed);
  VaultWrite write;
  write.outcome_ = std::make_shared<VaultWrite::Outcome>();
  asio::post(vault_file_thread(), [outcome = write.outcome_, path, text = json::dump_pretty(doc)] {
    run_guarded([&] {
      auto written = write_file_atomic_private(path, text);
      std::lock_guard hold(outcome->mutex);
      if (written) outcome->result.emplace();
      else outcome->result.emplace(fail(AppError::io(written.error())));
    });
    outcome->done->close();
  });
  return write;
}

Result<VaultWrite> vault_save_queued(const std::filesystem::path& path, const VaultState& state) {
  if (!state.unlocked) return fail(AppError::vault_locked());
  return vault_save_queued(path, *state.unlocked);
}

Json secret_map_to_json(const SecretMap& m) {
  Json j = Json::object();
  for (const auto& [id, s] : m) j[id] = secret_to_json(s);
  return j;
}

namespace {
void append_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}
}  // namespace

std::string serialize_secret_map(const SecretMap& m) {
  // Written straight into one buffer sized up front, so no copy of a secret is left behind by growth.
  size_t need = 2;
  for (const auto& [id, s] : m)
    need += 8 * (id.size() + (s.password ? s.password->size() : 0) + (s.passphrase ? s.passphrase->size() : 0)) + 40;
  std::string out;
  out.reserve(need);
  out.push_back('{');
  bool first = true;
  for (const auto& [id, s] : m) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, id);
    out += ":{";
    if (s.password) {
      out += "\"password\":";
      append_json_string(out, s.password->view());
    }
    if (s.passphrase) {
      if (s.password) out.push_back(',');
      out += "\"passphrase\":";
      append_json_string(out, s.passphrase->view());
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

json::JResult<SecretMap> read_secret_map(const Json& v) {
  if (!v.is_object()) return json::jfail(json::invalid_type(v, "a map"));
  SecretMap out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // A text where a secret record belongs may be a secret itself: its words are not repeated.
    auto s = it.value().is_string() ? json::JResult<Secret>(json::jfail(json::invalid_type_hiding_text(it.value(), "struct Secret")))
                                    : json::read_secret(it.value());
    if (!s) return json::jfail(s.error());  // what was read so far wipes itself
    out[it.key()] = std::move(*s);
  }
  return out;
}

namespace {
// Reads the compact form serialize_secret_map writes (no white space, only the escapes it uses) straight
// into the secrets: each text is decoded once into a buffer with room for all of it, which the secret
// then takes over. The document reader is no place for secrets: its lexer gathers each text in buffers of
// its own, grown step by step and freed without being wiped. Any other text gives nullopt; the document
// reader reads it (and gives the error).
class CompactSecretMapReader {
 public:
  explicit CompactSecretMapReader(std::string_view text) : text_(text) {}

  std::optional<SecretMap> read() {
    if (!is_valid_utf8(text_)) return std::nullopt;
    SecretMap out;
    if (!eat('{')) return std::nullopt;
    if (!eat('}')) {
      do {
        std::string id;
        Secret secret;
        if (!read_text(id) || !eat(':') || !read_secret(secret)) return std::nullopt;
        out.insert_or_assign(std::move(id), std::move(secret));  // a repeated id: the later one
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
    }
    if (at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  bool eat(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool read_secret(Secret& s) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string name;
      if (!read_text(name) || !eat(':')) return false;
      std::optional<SecretString>* field = nullptr;
      if (name == "password") field = &s.password;
      else if (name == "passphrase") field = &s.passphrase;
      if (!field || field->has_value()) return false;  // another member, or one given twice
      std::string value;
      if (!read_text(value)) return false;
      field->emplace(std::move(value));
    } while (eat(','));
    return eat('}');
  }

  // A quoted text; `out` gets room for its bytes as written, which the decoded text never exceeds.
  // On failure `out` is left wiped.
  bool read_text(std::string& out) {
    if (!eat('"')) return false;
    size_t end = at_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    if (end >= text_.size()) return false;
    out.reserve(end - at_);
    for (; at_ < end; ++at_) {
      auto c = static_cast<unsigned char>(text_[at_]);
      if (c < 0x20) break;
      if (c != '\\') {
        out.push_back(char(c));
        continue;
      }
      char e = text_[++at_];
      if (e == '"' || e == '\\') out.push_back(e);
      else if (e == 'b') out.push_back('\b');
      else if (e == 'f') out.push_back('\f');
      else if (e == 'n') out.push_back('\n');
      else if (e == 'r') out.push_back('\r');
      else if (e == 't') out.push_back('\t');
      else if (e == 'u' && end - at_ > 4 && is_control_escape(text_.substr(at_ + 1, 4))) {
        out.push_back(char((text_[at_ + 3] - '0') << 4 | hex_value(text_[at_ + 4])));
        at_ += 4;
      } else {
        break;
      }
    }
    if (at_ != end) {
      wipe(out);
      return false;
    }
    ++at_;  // the closing quote
    return true;
  }

  // The four digits of \u0000 to \u001f (a control character).
  static bool is_control_escape(std::string_view digits) {
    return digits.substr(0, 2) == "00" && (digits[2] == '0' || digits[2] == '1') &&
           std::isxdigit(static_cast<unsigned char>(digits[3]));
  }
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
  }

  std::string_view text_;
  size_t at_ = 0;
};
}  // namespace

json::JResult<SecretMap> parse_secret_map(std::string_view bytes) {
  if (auto compact = CompactSecretMapReader(bytes).read()) return std::move(*compact);
  json::ParseOptions opts;
  opts.refuse_duplicates = true;
  opts.duplicates_from_depth = 2;
  opts.may_hold_secrets = true;
  auto doc = json::parse_document(bytes, opts);
  if (!doc) return json::jfail(doc.error());  // the reader's description quotes none of the text
  auto map = read_secret_map(*doc);
  wipe(*doc);
  return map;
}

}  // namespace sk
