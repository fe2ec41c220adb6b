// The document reader: the limits it checks before building, what may follow the value, numbers
// beyond a double, repeated keys, and the member peek used on messages that cannot be read whole.
#include <gtest/gtest.h>

#include "lib/json.hpp"
#include "lib/limits.hpp"

using namespace sk;

namespace {

std::string nested(size_t levels, const std::string& inner = "0") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace

TEST(JsonReader, RefusesWhatIsNotOneValueWithinTheLimits) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"deepest accepted", nested(limits::kJsonDepth), ""},
      {"one level deeper", nested(limits::kJsonDepth + 1), "recursion limit exceeded"},
      {"far deeper (no stack is used for it)", nested(200000), "recursion limit exceeded"},
      {"deep objects", std::string("{\"a\":") + [] {
         std::string s;
         for (size_t i = 0; i < limits::kJsonDepth; ++i) s += "{\"a\":";
         return s + "1" + std::string(limits::kJsonDepth + 1, '}');
       }(), "recursion limit exceeded"},
      {"beyond a double", R"({"a":1e400})", "number out of range at line 1 column 10"},
      {"beyond a double, negative", "[-1e999]", "number out of range at line 1 column 7"},
      {"NUL after the value", std::string("{\"a\":1}\0garbage", 15), "trailing characters at line 1 column 8"},
      {"NUL after white space", std::string("{}\n \0", 5), "trailing characters at line 2 column 2"},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), "*"},
      {"text after the value", "{} x", "*"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"white space only", " \n", "EOF while parsing a value at line 2 column 0"},
      {"white space after", "{\"a\":[1,2]} \r\n\t", ""},
      {"2^64 reads as a double", "18446744073709551616", ""},
  };
  for (const auto& c : cases) {
    auto r = json::parse_document(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      if (c.error != "*") {
        EXPECT_EQ(r.error(), c.error) << c.what;
      }
    }
    // Messages from the page follow the same rules.
    EXPECT_EQ(json::parse_lenient(c.text).has_value(), r.has_value()) << c.what;
  }
}

TEST(JsonReader, RepeatedKeysAndTheirPlaces) {
  // Lenient: the later one wins, in the place of the first.
  auto lenient = json::parse_lenient(R"({"a":1,"b":{"x":[1]},"a":{"y":2},"b":3})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error();
  EXPECT_EQ(lenient->dump(), R"({"a":{"y":2},"b":3})");

  json::ParseOptions strict;
  strict.refuse_duplicates = true;
  strict.duplicates_from_depth = 2;
  auto top = json::parse_document(R"({"h":{"k":1},"h":{"k":2}})", strict);
  ASSERT_TRUE(top.has_value()) << top.error();
  EXPECT_EQ((*top)["h"]["k"], 2);
  auto inner = json::parse_document(R"({"h":{"k":1,"k":2}})", strict);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error(), "duplicate field `k`");

  // Objects big and small: a key repeated among a few members or among many, early or late, found
  // alike (the later value in the place of the first), and refused alike by the strict reading.
  for (int members : {3, 15, 16, 17, 40}) {
    for (int repeat_of : {0, members - 1}) {
      std::string text = "{";
      Json expected = Json::object();
      for (int i = 0; i < members; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        expected["k" + std::to_string(i)] = i;
      }
      text += "\"k" + std::to_string(repeat_of) + "\":\"again\",\"last\":0}";
      expected["k" + std::to_string(repeat_of)] = "again";
      expected["last"] = 0;
      auto r = json::parse_lenient(text);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->dump(), expected.dump()) << members << " members, k" << repeat_of << " again";
      json::ParseOptions refuse;
      refuse.refuse_duplicates = true;
      auto refused = json::parse_document(text, refuse);
      ASSERT_FALSE(refused.has_value()) << members;
      EXPECT_EQ(refused.error(), "duplicate field `k" + std::to_string(repeat_of) + "`");
    }
  }

  // The path handed to the per-object rule names the members and elements leading to the object.
  std::vector<std::string> seen;
  json::ParseOptions by_path;
  by_path.refuse_duplicates = true;
  by_path.refuse_duplicates_at = [&](const std::vector<json::PathStep>& path) {
    std::string s;
    for (const auto& p : path) s += p.is_index ? "[" + std::to_string(p.index) + "]" : "." + p.key;
    seen.push_back(s);
    return false;
  };
  ASSERT_TRUE(json::parse_document(R"({"a":[{},[0,{}]],"b":{"c":{}}})", by_path).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"", ".a[0]", ".a[1][1]", ".b", ".b.c"}));
}

TEST(JsonReader, PeeksTheIdOfAMessageThatCannotBeReadWhole) {
  struct Case {
    const char* what;
    std::string text;
    Json id;  // null: not found
  };
  const Case cases[] = {
      {"broken after the id", R"({"t":"invoke","id":7,"args":{)", 7},
      {"too deep after the id", R"({"id":8,"args":)" + nested(100000), 8},
      {"NUL after the value", std::string(R"({"id":9})") + std::string(1, '\0') + "x", 9},
      {"id inside args is not the message's", R"({"args":{"id":5},"id":"x")", "x"},
      {"broken before the id", R"({"t":,"id":3})", nullptr},
      {"not an object", "[1,2]", nullptr},
  };
  for (const auto& c : cases) {
    auto found = json::peek_scalar_members(c.text, {"id"});
    if (c.id.is_null()) {
      EXPECT_EQ(found.count("id"), 0u) << c.what;
    } else {
      ASSERT_EQ(found.count("id"), 1u) << c.what;
      EXPECT_EQ(found["id"], c.id) << c.what;
    }
  }
}

// A message cut off inside a password must not carry the password into its error (which is answered
// to the page or written to the log): the description names the fault and its place, not the text.
TEST(JsonReader, ErrorsNameTheFaultAndItsPlaceButNeverQuoteTheText) {
  const std::string secret = "Xs3nh4-s3cr3ta";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"string never closed", R"({"cmd":"vault_unlock","args":{"password":")" + secret,
       "syntax error while parsing value - invalid string: missing closing quote at line 1 column 57"},
      {"bad escape", R"({"password":")" + secret + R"(\q"})",
       "syntax error while parsing value - invalid string: forbidden character after backslash at line 1 column 29"},
      {"control character", R"({"password":")" + secret + "\x01\"}",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001 at line 1 column 28"},
      {"bare word", R"({"password":)" + secret + "}",
       "syntax error while parsing value - invalid literal at line 1 column 13"},
      {"second line", "{\n\"password\":\"" + secret + "\\",
       "syntax error while parsing value - invalid string: forbidden character after backslash at line 2 column 28"},
  };
  for (const auto& c : cases) {
    for (auto r : {json::parse_document(c.text), json::parse_lenient(c.text)}) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().find(secret.substr(1)), std::string::npos) << c.what << ": " << r.error();
      EXPECT_EQ(r.error().find("last read"), std::string::npos) << c.what << ": " << r.error();
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}
