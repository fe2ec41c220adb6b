#include "lib/json.hpp"

#include <cctype>
#include <cmath>
#include <set>

#include <fmt/format.h>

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
  return k.find("password") != std::string::npos || k.find("passphrase") != std::string::npos ||
         k.find("secret") != std::string::npos;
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

JResult<Json> parse_document(std::string_view text, ParseOptions opts) {
  if (text.size() >= 3 && uint8_t(text[0]) == 0xEF && uint8_t(text[1]) == 0xBB && uint8_t(text[2]) == 0xBF)
    return jfail("expected value at line 1 column 1");
  // One frame per open array or object; `path` holds the member keys and element indices leading to
  // the innermost one (the outermost value has none).
  struct Frame {
    bool array = false;
    size_t index = 0;   // arrays: the next element's index
    std::string key;    // objects: the current member's key
    bool check = false; // objects: refuse a repeated key
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;
  std::vector<PathStep> path;
  size_t objects = 0;
  std::optional<std::string> error;
  size_t depth = 0;
  auto open = [&](bool array) {
    if (!frames.empty()) {
      PathStep step;
      if (frames.back().array) {
        step.is_index = true;
        step.index = frames.back().index++;
      } else {
        step.key = frames.back().key;
      }
      path.push_back(std::move(step));
    }
    Frame f;
    f.array = array;
    if (!array) {
      ++objects;
      if (opts.refuse_duplicates)
        f.check = opts.refuse_duplicates_at ? opts.refuse_duplicates_at(path) : objects >= opts.duplicates_from_depth;
    }
    frames.push_back(std::move(f));
  };
  auto close = [&] {
    if (frames.empty()) return;
    if (!frames.back().array) --objects;
    frames.pop_back();
    if (!path.empty()) path.pop_back();
  };
  auto cb = [&](int d, Json::parse_event_t ev, Json& parsed) -> bool {
    (void)d;
    if (error) return false;
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        ++depth;
        if (depth > opts.max_depth) error = "recursion limit exceeded";
        open(ev == Json::parse_event_t::array_start);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        --depth;
        close();
        break;
      case Json::parse_event_t::key:
        if (!frames.empty()) {
          auto& f = frames.back();
          f.key = parsed.get<std::string>();
          if (f.check && !f.keys.insert(f.key).second) error = fmt::format("duplicate field `{}`", f.key);
        }
        break;
      case Json::parse_event_t::value:
        if (!frames.empty() && frames.back().array) ++frames.back().index;
        break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (error) return jfail(*error);
    return j;
  } catch (const Json::parse_error& e) {
    if (error) return jfail(*error);
    auto [line, col] = line_col(text, e.byte == 0 ? 0 : e.byte - 1);
    std::string reason = strip_nlohmann_prefix(e.what());
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return jfail(fmt::format("EOF while parsing a value at line {} column {}", line, col));
    return jfail(fmt::format("{} at line {} column {}", reason, line, col + 1));
  }
}

JResult<Json> parse_lenient(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return jfail(strip_nlohmann_prefix(e.what()));
  }
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace sk::json
