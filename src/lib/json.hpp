// JSON values and the typed reader that gives the core's exact error descriptions.
//
// Records are read from an object (members in any order, unknown ones skipped, the first failing
// member in document order reported, then the first missing required member in declared order) or
// from an array of their members in declared order.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "lib/limits.hpp"

namespace sk {

using Json = nlohmann::ordered_json;

namespace json {

template <class T>
using JResult = tl::expected<T, std::string>;

inline tl::unexpected<std::string> jfail(std::string s) { return tl::unexpected<std::string>(std::move(s)); }

// "null", "boolean `true`", "integer `5`", "floating point `22.0`", "string \"x\"", "sequence", "map".
std::string describe(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);
std::string missing_field(std::string_view key);
std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& expected);

// Keys whose values are secrets (password, passphrase, secret, in any case and inside longer names
// like oldPassword): a failure to read them never quotes the value.
bool is_secret_key(std::string_view key);
// The description with every quoted value taken out ("invalid type: string, expected ...").
std::string redact_values(std::string_view description);

JResult<std::string> read_string(const Json& v);
JResult<bool> read_bool(const Json& v);
JResult<double> read_f64(const Json& v);

template <class Int>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<Int, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<Int, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<Int, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<Int, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<Int, int8_t>) return "i8";
  else if constexpr (std::is_same_v<Int, int16_t>) return "i16";
  else if constexpr (std::is_same_v<Int, int32_t>) return "i32";
  else return "i64";
}

// Integers only: a number with a fraction or exponent (22.0 included) is refused.
template <class Int>
JResult<Int> read_int(const Json& v) {
  constexpr auto name = int_name<Int>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<Int>::max())) return jfail(invalid_value(v, name));
    return Int(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < int64_t(std::numeric_limits<Int>::min()) ||
        (i > 0 && uint64_t(i) > uint64_t(std::numeric_limits<Int>::max())))
      return jfail(invalid_value(v, name));
    return Int(i);
  }
  return jfail(invalid_type(v, name));
}
inline JResult<uint8_t> read_u8(const Json& v) { return read_int<uint8_t>(v); }
inline JResult<uint16_t> read_u16(const Json& v) { return read_int<uint16_t>(v); }
inline JResult<uint32_t> read_u32(const Json& v) { return read_int<uint32_t>(v); }
inline JResult<uint64_t> read_u64(const Json& v) { return read_int<uint64_t>(v); }
inline JResult<int16_t> read_i16(const Json& v) { return read_int<int16_t>(v); }
inline JResult<int32_t> read_i32(const Json& v) { return read_int<int32_t>(v); }
inline JResult<int64_t> read_i64(const Json& v) { return read_int<int64_t>(v); }
// Any value, as it is (the elements of a list of free-form values).
inline JResult<Json> read_any(const Json& v) { return v; }

// Unit-variant enumeration given as a string.
template <class E>
JResult<E> read_enum(const Json& v, std::string_view enum_name,
                     const std::vector<std::pair<std::string_view, E>>& variants) {
  if (!v.is_string()) return jfail(invalid_type(v, std::string("enum ") + std::string(enum_name)));
  const auto& s = v.get_ref<const std::string&>();
  for (const auto& [name, value] : variants)
    if (name == s) return value;
  std::vector<std::string_view> names;
  for (const auto& p : variants) names.push_back(p.first);
  return jfail(unknown_variant(s, names));
}

// A list of T.
template <class F>
auto read_vec(const Json& v, F&& f) -> JResult<std::vector<typename std::invoke_result_t<F, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  if (!v.is_array()) return jfail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = f(e);
    if (!r) return jfail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Null reads as absent.
template <class F>
auto read_nullable(const Json& v, F&& f) -> JResult<std::optional<typename std::invoke_result_t<F, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Json&>::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = f(v);
  if (!r) return jfail(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

// Declarative record reader. Register the fields in declared order, then call read().
class Record {
 public:
  explicit Record(std::string struct_name) : name_(std::move(struct_name)) {}

  template <class T, class F>
  Record& required(std::string_view key, T& out, F&& f) {
    add(key, Presence::Required, [&out, f](const Json& v) -> std::optional<std::string> {
      auto r = f(v);
      if (!r) return std::move(r).error();
      out = std::move(*r);
      return std::nullopt;
    });
    return *this;
  }
  // `out` holds the default already; null is refused.
  template <class T, class F>
  Record& defaulted(std::string_view key, T& out, F&& f) {
    add(key, Presence::Default, [&out, f](const Json& v) -> std::optional<std::string> {
      auto r = f(v);
      if (!r) return std::move(r).error();
      out = std::move(*r);
      return std::nullopt;
    });
    return *this;
  }
  // Absent or null: not given.
  template <class T, class F>
  Record& optional(std::string_view key, std::optional<T>& out, F&& f) {
    add(key, Presence::Optional, [&out, f](const Json& v) -> std::optional<std::string> {
      if (v.is_null()) { out.reset(); return std::nullopt; }
      auto r = f(v);
      if (!r) return std::move(r).error();
      out = std::move(*r);
      return std::nullopt;
    });
    return *this;
  }
  // Accept the array form (default true).
  Record& allow_array(bool yes) { allow_array_ = yes; return *this; }

  // Returns the reader's description of the first error, or nothing on success.
  std::optional<std::string> read(const Json& v);

 private:
  enum class Presence { Required, Default, Optional };
  struct Field {
    std::string key;
    Presence presence;
    std::function<std::optional<std::string>(const Json&)> read;
  };
  void add(std::string_view key, Presence p, std::function<std::optional<std::string>(const Json&)> fn) {
    fields_.push_back(Field{std::string(key), p, std::move(fn)});
  }
  std::string name_;
  std::vector<Field> fields_;
  bool allow_array_ = true;
};

// One step of the way from a document's outermost value to a value inside it.
struct PathStep {
  bool is_index = false;
  size_t index = 0;  // an array element
  std::string key;   // an object member
};

// Parses a whole document read from a file. Refuses a byte-order mark, invalid UTF-8, nesting deeper
// than `max_depth` (before anything deeper is built), a number beyond the range of a double, anything
// but white space after the value (a NUL byte included), and (when `refuse_duplicates`) a key given
// twice in one object. The description ends with " at line L column C" where it has a place. The work
// is linear in the length of the text.
struct ParseOptions {
  size_t max_depth = limits::kJsonDepth;
  bool refuse_duplicates = false;
  // With `refuse_duplicates`: objects nested at least this deep (the top-level object is 1) refuse a
  // repeated key; shallower ones let the later occurrence win.
  size_t duplicates_from_depth = 1;
  // With `refuse_duplicates`: when set, decides for each object in place of the depth rule, given the
  // path to it from the outermost value (empty for the outermost value itself).
  std::function<bool(const std::vector<PathStep>& path)> refuse_duplicates_at = nullptr;
  // The text may carry secrets (the interface's messages, a decrypted export): the reader's own
  // copies of its strings are wiped as each is taken, and its buffer of them never grows after the
  // first key or string (it would free a copy of a longer one), so only the text and the tree hold
  // them. The reader's copy of the text of each token is wiped in every case.
  bool may_hold_secrets = false;
};
JResult<Json> parse_document(std::string_view text, ParseOptions opts = {});

// Arguments and messages from the interface: the same rules and limits, and the later of two equal
// keys wins; read as text that may hold secrets.
JResult<Json> parse_lenient(std::string_view text);

// The scalar members of the outermost object with the given keys, read from text that may be broken,
// too big or too deep to be parsed: what was met before the first fault. Builds no tree.
std::map<std::string, Json> peek_scalar_members(std::string_view text, const std::vector<std::string_view>& keys);

// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_compact(const Json& v);
// The same for a value that may hold secrets (an answer to the interface): the text's buffer grows
// wiped and the writer's own buffer is wiped after it, so the text is the one copy made.
std::string dump_compact_wiped(const Json& v);

// Compact text written piece by piece into one buffer, for a big value written straight from its
// records instead of from a tree of values for the whole: each value goes in as dump_compact writes
// it, the punctuation and keys between them as given. The text is kept as bytes.
class CompactWriter {
 public:
  // `expected_size`: room made beforehand, so that a big text does not move through ever larger buffers.
  explicit CompactWriter(size_t expected_size = 0);
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;
  void value(const Json& v);
  void raw(std::string_view text);
  // The text so far; the writer is empty afterwards.
  std::vector<uint8_t> take();

 private:
  std::vector<uint8_t> out_;
  nlohmann::detail::serializer<Json> serializer_;
};
// Two-space indented text (the layout of the system's files), no final newline. `expected_size`, when
// known (the size of the file it replaces), is room made beforehand: a big text then grows without
// being moved through ever larger buffers.
std::string dump_pretty(const Json& v, size_t expected_size = 0);

}  // namespace json
}  // namespace sk
