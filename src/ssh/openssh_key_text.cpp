#include "ssh/openssh_key_text.hpp"

#include "lib/base64.hpp"
#include "lib/byte_order.hpp"

namespace sk {

void append_ssh_string(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  append_u32be(out, uint32_t(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_ssh_string(std::vector<uint8_t>& out, std::string_view text) {
  append_ssh_string(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void append_ed25519_private_fields(std::vector<uint8_t>& out, std::span<const uint8_t> public_key,
                                   std::span<const uint8_t> seed) {
  append_ssh_string(out, public_key);
  append_u32be(out, uint32_t(seed.size() + public_key.size()));
  out.insert(out.end(), seed.begin(), seed.end());
  out.insert(out.end(), public_key.begin(), public_key.end());
}

SecretString openssh_private_key_text(std::span<const uint8_t> public_blob, std::span<const uint8_t> private_fields,
                                      std::string_view comment) {
  // Sized up front, so that no growth leaves a copy of the key behind.
  std::vector<uint8_t> section;
  WipeOnExit ws{&section};
  section.reserve(8 + private_fields.size() + 4 + comment.size() + 8);
  uint32_t check = 0x5ca1ab1e;
  append_u32be(section, check);
  append_u32be(section, check);
  section.insert(section.end(), private_fields.begin(), private_fields.end());
  append_ssh_string(section, comment);
  for (uint8_t pad = 1; section.size() % 8; ++pad) section.push_back(pad);

  // The magic with its NUL, as the vector's first bytes (a range insert into the empty vector is
  // misread by g++ 12 as an overflow, -Wstringop-overflow).
  const char magic[] = "openssh-key-v1";
  std::vector<uint8_t> file(magic, magic + sizeof magic);
  WipeOnExit wf{&file};
  file.reserve(sizeof magic + 3 * 8 + 4 + 4 + public_blob.size() + 4 + section.size());
  append_ssh_string(file, std::string_view("none"));
  append_ssh_string(file, std::string_view("none"));
  append_ssh_string(file, std::string_view(""));
  append_u32be(file, 1);
  append_ssh_string(file, public_blob);
  append_ssh_string(file, section);

  SecretString b64(base64_encode(std::span<const uint8_t>(file.data(), file.size())));
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n", kEnd = "-----END OPENSSH PRIVATE KEY-----\n";
  constexpr size_t kLine = 70;
  std::string out;
  out.reserve(kBegin.size() + b64.size() + b64.size() / kLine + 1 + kEnd.size());
  out += kBegin;
  for (size_t i = 0; i < b64.size(); i += kLine) {
    out += b64.view().substr(i, kLine);
    out += "\n";
  }
  out += kEnd;
  return SecretString(std::move(out));
}

}  // namespace sk
