#include "lib/json.hpp"

#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "lib/secret_string.hpp"

// The reader keeps the text of the token it is reading in a vector of its input's characters (for its
// error messages), grown as the token is read and freed when the reading ends: the input here gives
// characters of a type of its own, whose allocator wipes what it frees.
namespace sk::json {
enum WipedChar : unsigned char {};
}  // namespace sk::json

template <>
struct std::char_traits<sk::json::WipedChar> {
  using char_type = sk::json::WipedChar;
  using int_type = int;
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr char_type to_char_type(int_type c) noexcept { return char_type(static_cast<unsigned char>(c)); }
  static constexpr int_type to_int_type(char_type c) noexcept { return int_type(static_cast<unsigned char>(c)); }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
};

template <>
class std::allocator<sk::json::WipedChar> {
 public:
  using value_type = sk::json::WipedChar;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;
  constexpr allocator() noexcept = default;
  template <class U>
  constexpr allocator(const std::allocator<U>&) noexcept {}
  value_type* allocate(size_type n) { return static_cast<value_type*>(::operator new(n)); }
  void deallocate(value_type* p, size_type n) noexcept {
    OPENSSL_cleanse(p, n);
    ::operator delete(p);
  }
  friend bool operator==(const allocator&, const allocator&) noexcept { return true; }
};

namespace sk::json {

static std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out += '"';
  return out;
}

static std::string float_text(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + quote(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& expected) {
  std::string list;
  if (expected.empty()) {
    list = "no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", got, list);
}

bool is_secret_key(std::string_view key) {
  std::string k(key);
  for (auto& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
  // "auth" holds a connection's credentials: a secret put in any of its members stays out of the text.
  return k.find("password") != std::string::npos || k.find("passphrase") != std::string::npos ||
         k.find("secret") != std::string::npos || k == "auth";
}

std::string redact_values(std::string_view d) {
  std::string out;
  out.reserve(d.size());
  size_t i = 0;
  auto at = [&](std::string_view word) { return d.substr(i, word.size()) == word; };
  while (i < d.size()) {
    bool done = false;
    for (std::string_view kind : {"integer `", "floating point `", "boolean `"}) {
      if (!at(kind)) continue;
      size_t close = d.find('`', i + kind.size());
      if (close == std::string_view::npos) break;
      out.append(kind.substr(0, kind.size() - 2));
      i = close + 1;
      done = true;
      break;
    }
    if (done) continue;
    if (at("unknown variant `")) {  // a secret put where a variant name belongs
      size_t close = d.find('`', i + 17);
      if (close != std::string_view::npos) {
        out.append("unknown variant");
        i = close + 1;
        continue;
      }
    }
    if (at("string \"")) {
      size_t j = i + 8;
      while (j < d.size() && d[j] != '"') j += d[j] == '\\' ? 2 : 1;
      if (j < d.size()) {
        out.append("string");
        i = j + 1;
        continue;
      }
    }
    out.push_back(d[i++]);
  }
  return out;
}

JResult<std::string> read_string(const Json& v) {
  if (!v.is_string()) return jfail(invalid_type(v, "a string"));
  return v.get<std::string>();
}
JResult<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return jfail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
JResult<double> read_f64(const Json& v) {
  if (!v.is_number()) return jfail(invalid_type(v, "f64"));
  return v.get<double>();
}

std::optional<std::string> Record::read(const Json& v) {
  if (v.is_object()) {
    std::vector<bool> seen(fields_.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != it.key()) continue;
        if (auto err = fields_[i].read(it.value())) return is_secret_key(fields_[i].key) ? redact_values(*err) : *err;
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < fields_.size(); ++i)
      if (!seen[i] && fields_[i].presence == Presence::Required) return missing_field(fields_[i].key);
    return std::nullopt;
  }
  if (v.is_array() && allow_array_) {
    if (v.size() > fields_.size())
      return fmt::format("invalid length {}, expected fewer elements in array", v.size());
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (i < v.size()) {
        if (auto err = fields_[i].read(v[i])) return is_secret_key(fields_[i].key) ? redact_values(*err) : *err;
      } else if (fields_[i].presence == Presence::Required) {
        return fmt::format("invalid length {}, expected {} with {} element{}", i, name_, fields_.size(),
                           fields_.size() == 1 ? "" : "s");
      }
    }
    return std::nullopt;
  }
  return invalid_type(v, name_);
}

// --- parsing ---------------------------------------------------------------

static std::pair<size_t, size_t> line_col(std::string_view text, size_t byte_pos) {
  size_t line = 1, col = 0;
  for (size_t i = 0; i < byte_pos && i < text.size(); ++i) {
    if (text[i] == '\n') { ++line; col = 0; } else { ++col; }
  }
  return {line, col};
}

static std::string strip_nlohmann_prefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." → keep the reason.
  auto p = what.find(": ");
  if (what.rfind("[json.exception.", 0) == 0 && p != std::string::npos) what = what.substr(p + 2);
  return what;
}

// The reader quotes the text it stopped at ("; last read: '...'"), which may be part of a secret (a
// password cut off in its string): the description keeps the kind of fault and its place only.
static std::string without_quote(std::string what, const std::string& token) {
  const std::string quote = "; last read: '" + token + "'";
  if (auto at = what.find(quote); at != std::string::npos) what.erase(at, quote.size());
  else if (auto at = what.find("; last read: '"); at != std::string::npos) what.erase(at);
  return what;
}

namespace {

// Builds the tree while the text is read, one frame per open array or object, so that every limit
// (depth, repeated keys, numbers beyond a double) is checked before the value it concerns exists.
// Members are appended in place: the work is linear in the size of the text.
class TreeBuilder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  TreeBuilder(std::string_view text, const ParseOptions& opts) : text_(text), opts_(opts) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  // Copied, not moved: the text is the lexer's token buffer, which keeps its room for the next token
  // (taking it would make the lexer grow a fresh one, step by step, for every long string).
  bool string(string_t& v) {
    taken(v);
    bool ok = put(Json(v));
    wiped(v);
    return ok;
  }
  bool binary(binary_t&) { return fail_here("unexpected binary value"); }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    taken(k);
    Frame& f = frames_.back();
    auto before = find_key(f, k);
    if (before && f.check) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    f.key = k;  // into the room of the previous key; the token buffer keeps its own
    f.repeated = before.has_value();
    f.repeated_at = before.value_or(0);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    if (error_) return false;
    auto [line, col] = line_col(text_, position == 0 ? 0 : position - 1);
    if (ex.id == 406) {  // a number beyond the range of a double
      error_ = fmt::format("number out of range at line {} column {}", line, col + 1);
      return false;
    }
    if (text_.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      error_ = fmt::format("EOF while parsing a value at line {} column {}", line, col);
      return false;
    }
    error_ = fmt::format("{} at line {} column {}", without_quote(strip_nlohmann_prefix(ex.what()), token), line,
                         col + 1);
    return false;
  }

  // Text that may hold secrets: the lexer's token buffer gets room for the whole text with the first
  // key or string (which comes before any long string of an object), and the copy of each string in
  // it is wiped once taken.
  void taken(string_t& token) {
    if (opts_.may_hold_secrets && !token_room_) {
      token_room_ = true;
      token.reserve(text_.size());
    }
  }
  void wiped(string_t& token) {
    if (opts_.may_hold_secrets) OPENSSL_cleanse(token.data(), token.size());
  }

  Json take() { return std::move(root_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Frame {
    Json* value = nullptr;  // the open array or object
    std::string key;        // objects: the current member's key
    bool repeated = false;  // objects: the current key was given before (the later one wins)
    size_t repeated_at = 0; // objects: where that earlier member is
    bool check = false;     // objects: refuse a repeated key
    // Objects: the members so far, moved into the object when it closes. They are gathered here
    // because the object's own storage copies its members, subtrees and all, whenever it grows
    // (its keys are const, so its members cannot move).
    std::vector<std::pair<std::string, Json>> members;
    // Objects past kKeysSearchedInPlace members: where each key is, for finding a repeated one.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  // Where the open object holds the key already, if it does. A small object is searched in place
  // (its members are the keys seen so far, the later of two equal ones having replaced the
  // earlier); a bigger one keeps an index of its keys.
  static constexpr size_t kKeysSearchedInPlace = 16;
  static std::optional<size_t> find_key(Frame& f, const std::string& k) {
    if (!f.index) {
      if (f.members.size() < kKeysSearchedInPlace) {
        for (size_t i = 0; i < f.members.size(); ++i)
          if (f.members[i].first == k) return i;
        return std::nullopt;
      }
      f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < f.members.size(); ++i) f.index->emplace(f.members[i].first, i);
    }
    // A new key is the next member.
    auto [it, added] = f.index->emplace(k, f.members.size());
    if (added) return std::nullopt;
    return it->second;
  }

  bool fail_here(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Places a finished value (or a new container) in the open one; returns where it now lives.
  Json* place(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      auto* arr = f.value->get_ptr<Json::array_t*>();
      arr->push_back(std::move(v));
      return &arr->back();
    }
    if (f.repeated) {
      Json& slot = f.members[f.repeated_at].second;
      slot = std::move(v);
      return &slot;
    }
    f.members.emplace_back(f.key, std::move(v));
    return &f.members.back().second;
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(bool array) {
    if (frames_.size() + 1 > opts_.max_depth) return fail_here("recursion limit exceeded");
    bool check = false;
    if (!array) {
      ++objects_;
      if (opts_.refuse_duplicates) {
        if (opts_.refuse_duplicates_at) {
          path_.clear();
          for (size_t i = 0; i < frames_.size(); ++i) {
            PathStep step;
            if (frames_[i].value->is_array()) {
              step.is_index = true;
              step.index = frames_[i].value->size() - (i + 1 < frames_.size() ? 1 : 0);
            } else {
              step.key = frames_[i].key;
            }
            path_.push_back(std::move(step));
          }
          check = opts_.refuse_duplicates_at(path_);
        } else {
          check = objects_ >= opts_.duplicates_from_depth;
        }
      }
    }
    Json* where = place(array ? Json::array() : Json::object());
    Frame f;
    f.value = where;
    f.check = check;
    frames_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Frame& f = frames_.back();
    if (!f.value->is_array()) {
      --objects_;
      auto& members = static_cast<Json::object_t::Container&>(*f.value->get_ptr<Json::object_t*>());
      members.reserve(f.members.size());
      for (auto& m : f.members) members.emplace_back(std::move(m.first), std::move(m.second));
    }
    frames_.pop_back();
    return true;
  }

  std::string_view text_;
  const ParseOptions& opts_;
  Json root_;
  std::vector<Frame> frames_;
  std::vector<PathStep> path_;
  size_t objects_ = 0;
  bool token_room_ = false;
  std::optional<std::string> error_;
};

// The text, a character at a time, as the reader's own character type.
struct WipedTextInput {
  using char_type = WipedChar;
  const char* at;
  const char* end;
  std::char_traits<char_type>::int_type get_character() noexcept {
    if (at == end) return std::char_traits<char_type>::eof();
    return static_cast<unsigned char>(*at++);
  }
};

}  // namespace

JResult<Json> parse_document(std::string_view text, ParseOptions opts) {
  if (text.size() >= 3 && uint8_t(text[0]) == 0xEF && uint8_t(text[1]) == 0xBB && uint8_t(text[2]) == 0xBF)
    return jfail("expected value at line 1 column 1");
  // The reader takes a NUL byte for the end of the text: read only what comes before it, and refuse
  // the NUL itself as text after the value.
  size_t nul = text.find('\0');
  std::string_view head = text.substr(0, nul);
  TreeBuilder builder(head, opts);
  bool ok = false;
  try {
    ok = nlohmann::detail::parser<Json, WipedTextInput>(WipedTextInput{head.data(), head.data() + head.size()},
                                                        nullptr, /*allow_exceptions=*/true, /*skip_comments=*/false)
             .sax_parse(&builder, /*strict=*/true);
  } catch (const Json::exception& e) {
    return jfail(strip_nlohmann_prefix(e.what()));
  }
  if (builder.error()) return jfail(*builder.error());
  if (!ok) return jfail("invalid JSON");
  if (nul != std::string_view::npos) {
    auto [line, col] = line_col(text, nul);
    return jfail(fmt::format("trailing characters at line {} column {}", line, col + 1));
  }
  return builder.take();
}

JResult<Json> parse_lenient(std::string_view text) {
  ParseOptions opts;
  opts.may_hold_secrets = true;
  return parse_document(text, opts);
}

namespace {

// Reads the text without building anything and keeps the scalar members of the outermost object
// whose keys are asked for; stops at the depth limit or at the first error.
class MemberPeek {
 public:
  using string_t = Json::string_t;
  MemberPeek(const std::vector<std::string_view>& keys, size_t max_depth) : keys_(keys), max_depth_(max_depth) {}
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return put(Json(v)); }
  // The text may be a page's message with secrets: a string is copied only when it is kept, and the
  // reader's copy is wiped.
  bool string(string_t& v) {
    if (wanted()) found[current_] = Json(v);
    OPENSSL_cleanse(v.data(), v.size());
    return true;
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) current_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  std::map<std::string, Json> found;

 private:
  bool open() {
    if (depth_ == 1) current_.clear();  // a container is not a scalar member
    return ++depth_ <= max_depth_;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool wanted() const {
    if (depth_ != 1 || current_.empty()) return false;
    for (auto k : keys_)
      if (k == current_) return true;
    return false;
  }
  bool put(Json&& v) {
    if (wanted()) found[current_] = std::move(v);
    return true;
  }
  const std::vector<std::string_view>& keys_;
  size_t max_depth_;
  size_t depth_ = 0;
  std::string current_;
};

}  // namespace

std::map<std::string, Json> peek_scalar_members(std::string_view text, const std::vector<std::string_view>& keys) {
  MemberPeek peek(keys, ParseOptions{}.max_depth);
  std::string_view head = text.substr(0, text.find('\0'));
  try {
    (void)nlohmann::detail::parser<Json, WipedTextInput>(WipedTextInput{head.data(), head.data() + head.size()},
                                                         nullptr, /*allow_exceptions=*/true, /*skip_comments=*/false)
        .sax_parse(&peek, /*strict=*/false);
  } catch (const Json::exception&) {
  }
  return std::move(peek.found);
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// The serializer's output, appended to a text whose earlier buffers are wiped as it grows.
class WipedTextOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit WipedTextOutput(std::string& out) : out_(out) {}
  void write_character(char c) override {
    reserve_wiped(out_, out_.size() + 1);
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    reserve_wiped(out_, out_.size() + length);
    out_.append(s, length);
  }

 private:
  std::string& out_;
};

}  // namespace

std::string dump_compact_wiped(const Json& v) {
  using Serializer = nlohmann::detail::serializer<Json>;
  std::string out;
  // The serializer keeps the last piece of each string it escaped in a buffer of its own: it is
  // made in storage that is wiped once it is gone.
  alignas(Serializer) unsigned char storage[sizeof(Serializer)];
  auto* writer = new (storage) Serializer(std::make_shared<WipedTextOutput>(out), ' ', Json::error_handler_t::replace);
  try {
    writer->dump(v, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  } catch (...) {
    writer->~Serializer();
    OPENSSL_cleanse(storage, sizeof storage);
    wipe(out);
    throw;
  }
  writer->~Serializer();
  OPENSSL_cleanse(storage, sizeof storage);
  return out;
}

namespace {

// The serializer's output, appended to a byte buffer.
class ByteOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit ByteOutput(std::vector<uint8_t>& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(uint8_t(c)); }
  void write_characters(const char* s, std::size_t n) override {
    out_.insert(out_.end(), reinterpret_cast<const uint8_t*>(s), reinterpret_cast<const uint8_t*>(s) + n);
  }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace

CompactWriter::CompactWriter(size_t expected_size)
    : serializer_(std::make_shared<ByteOutput>(out_), ' ', Json::error_handler_t::replace) {
  out_.reserve(expected_size);
}

void CompactWriter::value(const Json& v) {
  serializer_.dump(v, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
}

void CompactWriter::raw(std::string_view text) {
  out_.insert(out_.end(), reinterpret_cast<const uint8_t*>(text.data()),
              reinterpret_cast<const uint8_t*>(text.data()) + text.size());
}

std::vector<uint8_t> CompactWriter::take() {
  std::vector<uint8_t> text;
  text.swap(out_);
  return text;
}
std::string dump_pretty(const Json& v, size_t expected_size) {
  if (expected_size == 0) return v.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(expected_size + expected_size / 8);
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(v, /*pretty_print=*/true, /*ensure_ascii=*/false, /*indent_step=*/2);
  return out;
}

}  // namespace sk::json
