// SecretString leaves no copy of its bytes behind: destroyed, moved from, assigned over, cleared,
// shrunk. Short secrets live inside the object, so the object's own storage is inspected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/secret_string.hpp"

using namespace sk;

namespace {
constexpr const char* kShort = "hunter2";  // fits in the object itself

template <class T>
bool storage_holds(const T& storage, std::string_view needle) {
  auto* b = reinterpret_cast<const char*>(&storage);
  std::string_view bytes(b, sizeof storage);
  return bytes.find(needle) != std::string_view::npos;
}

bool buffer_is_zero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}
}  // namespace

TEST(SecretString, DestructionWipesTheObject) {
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  auto* s = new (storage) SecretString(kShort);
  ASSERT_TRUE(storage_holds(storage, kShort));
  s->~SecretString();
  EXPECT_FALSE(storage_holds(storage, kShort));
}

TEST(SecretString, MovedFromKeepsNothing) {
  SecretString from(kShort);
  SecretString to(std::move(from));
  EXPECT_EQ(to.view(), kShort);
  EXPECT_FALSE(storage_holds(from, kShort));
  EXPECT_TRUE(from.empty());

  SecretString assigned("other");
  SecretString source(kShort);
  assigned = std::move(source);
  EXPECT_EQ(assigned.view(), kShort);
  EXPECT_FALSE(storage_holds(source, kShort));
}

TEST(SecretString, TakingAPlainStringWipesWhatTheSourceKept) {
  std::string plain = kShort;
  SecretString s(std::move(plain));
  EXPECT_EQ(s.view(), kShort);
  EXPECT_FALSE(storage_holds(plain, kShort));
}

TEST(SecretString, AssigningOverAndClearingWipeTheBuffer) {
  std::string long_secret(100, 'k');
  SecretString s(long_secret);
  const char* buf = s.data();
  s.assign("short");  // fits: overwritten in place, the old tail wiped
  ASSERT_EQ(s.data(), buf);
  EXPECT_EQ(s.view(), "short");
  EXPECT_TRUE(buffer_is_zero(buf + 5, 100 - 5));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(buffer_is_zero(buf, 100));

  // A piece of itself.
  SecretString t("abcdefghijklmnopqrstuvwxyz0123456789");
  t.assign(t.view().substr(26));
  EXPECT_EQ(t.view(), "0123456789");
}

TEST(SecretString, CopiesAreSecretsTooAndCompareByValue) {
  SecretString a(kShort);
  SecretString b = a;
  EXPECT_EQ(a, b);
  b.assign("hunter3");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == SecretString("hunter"));
  std::string plain = a.plain_copy();
  EXPECT_EQ(plain, kShort);
  wipe(plain);
  EXPECT_TRUE(plain.empty());
  EXPECT_TRUE(buffer_is_zero(plain.data(), plain.capacity()));
  // No implicit way out into a plain string.
  static_assert(!std::is_convertible_v<SecretString, std::string>);
  static_assert(!std::is_convertible_v<SecretString, std::string_view>);
}

// A document that carried secrets keeps its shape once wiped, with nothing of its values: texts and
// bytes empty (their buffers overwritten), numbers 0 (the bytes a page typed come as numbers).
TEST(WipeDocument, EveryValueGoesAndTheShapeStays) {
  Json doc = Json::parse(R"({"cmd":"ssh_write","args":{"sessionId":"s-1","data":[104,117,110,116,-3,2.5,18446744073709551615]},"ok":true})");
  doc["bin"] = Json::binary(std::vector<uint8_t>{1, 2, 3});
  std::string& text = doc["args"]["sessionId"].get_ref<std::string&>();
  const char* buffer = text.data();
  const size_t capacity = text.capacity();
  wipe(doc);
  EXPECT_EQ(json::dump_compact(doc),
            R"({"cmd":"","args":{"sessionId":"","data":[0,0,0,0,0,0.0,0]},"ok":true,"bin":{"bytes":[],"subtype":null}})");
  EXPECT_TRUE(buffer_is_zero(buffer, capacity));
}
