// A string for secrets (passwords, passphrases): its bytes are wiped when it is destroyed, assigned
// over, moved from or cleared, and whenever it would otherwise leave a copy behind. Text goes into it
// freely; it never turns into a plain std::string by itself: plain_copy() says so where one is needed
// (and the caller wipes that copy with wipe()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"

namespace sk {

// Overwrites `size` bytes at `data`: a buffer that held secrets, before it is freed or reused.
void wipe_bytes(void* data, size_t size);
// Overwrites every byte a std::string holds, its unused capacity included, then empties it.
void wipe(std::string& s);
// Makes room for at least `needed` bytes in a buffer that may hold secrets: when it must move, the
// new one is at least twice as large (appends stay linear) and the old one is wiped before it is
// freed, where std::string's own growth would leave its bytes behind.
void reserve_wiped(std::string& s, size_t needed);
// Overwrites the bytes, then empties the vector.
void wipe(std::vector<uint8_t>& bytes);
// Wipes every value of a document that may have carried secrets (its keys are left as they are): the
// document keeps its shape, with empty strings and bytes and every number 0.
void wipe(Json& doc);

class SecretString {
 public:
  SecretString() = default;
  SecretString(std::string_view text);
  SecretString(const std::string& text) : SecretString(std::string_view(text)) {}
  // Takes the bytes; what the source kept (a short string's inline buffer) is wiped.
  SecretString(std::string&& text);
  SecretString(const char* text) : SecretString(std::string_view(text)) {}
  SecretString(const SecretString& o);
  SecretString(SecretString&& o) noexcept;
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString();

  void clear();
  void assign(std::string_view text);

  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }
  const char* c_str() const { return value_.c_str(); }
  const char* data() const { return value_.data(); }
  std::string_view view() const { return value_; }
  // A plain copy, for an interface that takes std::string; the caller wipes it.
  std::string plain_copy() const { return value_; }

  // Compares in time independent of where the bytes differ.
  bool operator==(const SecretString& o) const;

 private:
  std::string value_;
};

}  // namespace sk
