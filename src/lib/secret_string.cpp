#include "lib/secret_string.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace sk {

void wipe_bytes(void* data, size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}

void wipe(std::string& s) {
  // The whole buffer: a string that shrank still holds old bytes past its end.
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void reserve_wiped(std::string& s, size_t needed) {
  if (needed <= s.capacity()) return;
  std::string fresh;
  fresh.reserve(std::max(needed, 2 * s.capacity()));
  fresh.assign(s);
  wipe(s);
  s.swap(fresh);
}

void wipe(std::vector<uint8_t>& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

namespace {

// A value that is no container: a text or bytes emptied wiped, a number set to 0 (the bytes a page
// typed come as numbers).
void wipe_scalar(Json& v) {
  switch (v.type()) {
    case Json::value_t::string: wipe(v.get_ref<std::string&>()); break;
    case Json::value_t::binary: wipe(v.get_binary()); break;
    case Json::value_t::number_integer: v.get_ref<Json::number_integer_t&>() = 0; break;
    case Json::value_t::number_unsigned: v.get_ref<Json::number_unsigned_t&>() = 0; break;
    case Json::value_t::number_float: v.get_ref<Json::number_float_t&>() = 0; break;
    default: break;
  }
}

}  // namespace

void wipe(Json& doc) {
  if (!doc.is_structured()) {
    wipe_scalar(doc);
    return;
  }
  // By hand, not recursively: a document is up to the reader's depth limit, and this runs on
  // whatever stack its owner ends on.
  std::vector<Json*> pending{&doc};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    for (auto& e : *v) {
      if (e.is_structured()) pending.push_back(&e);
      else wipe_scalar(e);
    }
  }
}

SecretString::SecretString(std::string_view text) { assign(text); }

SecretString::SecretString(std::string&& text) : value_(std::move(text)) { wipe(text); }

SecretString::SecretString(const SecretString& o) { assign(o.view()); }

SecretString::SecretString(SecretString&& o) noexcept : value_(std::move(o.value_)) { wipe(o.value_); }

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) assign(o.view());
  return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    wipe(value_);
    value_ = std::move(o.value_);
    wipe(o.value_);
  }
  return *this;
}

SecretString::~SecretString() { wipe(value_); }

void SecretString::clear() { wipe(value_); }

void SecretString::assign(std::string_view text) {
  if (!text.empty() && text.data() >= value_.data() && text.data() <= value_.data() + value_.capacity()) {
    // A piece of itself: taken through a copy, since the old bytes are wiped first.
    SecretString piece(text);
    *this = std::move(piece);
    return;
  }
  if (text.size() > value_.capacity()) {
    // A new buffer of the exact size; the old one is wiped before it is freed.
    std::string fresh;
    fresh.reserve(text.size());
    fresh.assign(text);
    wipe(value_);
    value_.swap(fresh);
  } else {
    // Fits: overwrite in place (the old tail is wiped).
    wipe(value_);
    value_.assign(text);
  }
}

bool SecretString::operator==(const SecretString& o) const {
  return value_.size() == o.value_.size() && CRYPTO_memcmp(value_.data(), o.value_.data(), value_.size()) == 0;
}

}  // namespace sk
