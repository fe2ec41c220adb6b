// The WSL distribution list: the line parser, the decoding of wsl.exe's output, and the command run
// against a fake wsl.exe.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "pty/wsl_list.hpp"
#include "support/headless/headless_shell.hpp"
#include "state/app_state.hpp"
#include "fake_wsl.hpp"
#include "tests/support/command_checks.hpp"

using namespace sk;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> utf16le(std::u16string_view s, bool bom) {
  std::vector<uint8_t> out;
  if (bom) out = {0xFF, 0xFE};
  for (char16_t c : s) {
    out.push_back(uint8_t(c & 0xFF));
    out.push_back(uint8_t(c >> 8));
  }
  return out;
}

Json list_json(const std::vector<WslDistro>& v) {
  Json a = Json::array();
  for (const auto& d : v) a.push_back(wsl_distro_json(d));
  return a;
}

const char16_t* kTable16 =
    u"  NAME            STATE           VERSION\r\n"
    u"* Ubuntu-22.04    Running         2\r\n"
    u"  Debian          Stopped         1\r\n"
    u"  Ubuntu-ção      Stopped         2\r\n";
const char* kTable8 =
    "  NAME            STATE           VERSION\r\n"
    "* Ubuntu-22.04    Running         2\r\n"
    "  Debian          Stopped         1\r\n"
    "  Ubuntu-ção      Stopped         2\r\n";
const char* kTableJson =
    R"([{"name":"Ubuntu-22.04","isDefault":true,"running":true,"version":2},)"
    R"({"name":"Debian","isDefault":false,"running":false,"version":1},)"
    R"({"name":"Ubuntu-ção","isDefault":false,"running":false,"version":2}])";

}  // namespace

TEST(WslListLine, Table) {
  struct Case {
    std::string line;
    const char* json;  // nullptr: no record
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"* Ubuntu    Running   2", R"({"name":"Ubuntu","isDefault":true,"running":true,"version":2})"},
      {"  *  Ubuntu Running 2", R"({"name":"Ubuntu","isDefault":true,"running":true,"version":2})"},
      {"*Ubuntu Stopped 1", R"({"name":"Ubuntu","isDefault":true,"running":false,"version":1})"},
      {"**Ubuntu", R"({"name":"Ubuntu","isDefault":true,"running":false,"version":null})"},
      {"  Debian    RUNNING   2", R"({"name":"Debian","isDefault":false,"running":true,"version":2})"},
      {"  Debian    rUnNiNg   2", R"({"name":"Debian","isDefault":false,"running":true,"version":2})"},
      {"  Debian    Runnin   2", R"({"name":"Debian","isDefault":false,"running":false,"version":2})"},
      {"  Debian    Installing", R"({"name":"Debian","isDefault":false,"running":false,"version":null})"},
      {"  Debian    Stopped   -1", R"({"name":"Debian","isDefault":false,"running":false,"version":null})"},
      {"  Debian    Stopped   2.0", R"({"name":"Debian","isDefault":false,"running":false,"version":null})"},
      {"  Debian    Stopped   two", R"({"name":"Debian","isDefault":false,"running":false,"version":null})"},
      {"  Debian    Stopped   +2", R"({"name":"Debian","isDefault":false,"running":false,"version":2})"},
      {"  Debian    Stopped   +", R"({"name":"Debian","isDefault":false,"running":false,"version":null})"},
      {"  Debian    Stopped   4294967295 extra", R"({"name":"Debian","isDefault":false,"running":false,"version":4294967295})"},
      {"  Debian    Stopped   4294967296", R"({"name":"Debian","isDefault":false,"running":false,"version":null})"},
      {"  Debian", R"({"name":"Debian","isDefault":false,"running":false,"version":null})"},
      {"  Alpine\u00a0Running\u30002 \u2003", R"({"name":"Alpine","isDefault":false,"running":true,"version":2})"},
      {"  Debian Running 2\0\0"s, R"({"name":"Debian","isDefault":false,"running":true,"version":2})"},
      {"*", nullptr},
      {"  **  ", nullptr},
      {"   \t ", nullptr},
      {"", nullptr},
      {"\0\0"s, nullptr},
  };
  for (const auto& c : cases) {
    auto d = parse_wsl_list_line(c.line);
    if (!c.json) {
      EXPECT_FALSE(d) << c.line;
    } else {
      ASSERT_TRUE(d) << c.line;
      EXPECT_EQ(json::dump_compact(wsl_distro_json(*d)), c.json) << c.line;
    }
  }
}

TEST(WslListOutput, DecodingAndLines) {
  // With and without a byte-order mark in UTF-16LE, and UTF-8, give the same list.
  EXPECT_EQ(json::dump_compact(list_json(parse_wsl_list_output(utf16le(kTable16, true)))), kTableJson);
  EXPECT_EQ(json::dump_compact(list_json(parse_wsl_list_output(utf16le(kTable16, false)))), kTableJson);
  EXPECT_EQ(json::dump_compact(list_json(parse_wsl_list_output(bytes_of(kTable8)))), kTableJson);

  // Nothing after the header.
  EXPECT_TRUE(parse_wsl_list_output({}).empty());
  EXPECT_TRUE(parse_wsl_list_output(bytes_of("U")).empty());
  EXPECT_TRUE(parse_wsl_list_output(std::vector<uint8_t>{0xFF, 0xFE}).empty());
  // The first line is dropped even when it looks like a distribution; a last line without a line
  // feed counts; an empty rest does not.
  auto list = parse_wsl_list_output(bytes_of("* Header Running 2\nA Running 1\n\n  \r\nB Stopped 2"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "A");
  EXPECT_EQ(list[1].name, "B");
  // Carriage returns and NULs leave no trace in the names (a NUL-padded UTF-16 tail).
  list = parse_wsl_list_output(utf16le(std::u16string(u"H\r\nUbuntu\r\nDebian Running 2\0\0", 29), false));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Ubuntu");
  EXPECT_EQ(list[1].name, "Debian");
  EXPECT_TRUE(list[1].running);

  // Decoding: an odd last byte is dropped, an unpaired surrogate and bad UTF-8 become U+FFFD.
  auto odd = utf16le(u"H\nA", true);
  odd.push_back('x');
  EXPECT_EQ(decode_wsl_output(odd), "H\nA");
  EXPECT_EQ(decode_wsl_output(utf16le(std::u16string_view(u"AB\xD800" u"C"), true)), "AB\uFFFDC");
  EXPECT_EQ(decode_wsl_output(utf16le(u"\U0001F600", true)), "\U0001F600");
  EXPECT_EQ(decode_wsl_output(bytes_of("ab\xff" "c")), "ab\uFFFD" "c");
  // Only the first 16 units are looked at to tell UTF-16 from UTF-8.
  auto late = utf16le(u"0123456789abcdefX", false);
  late[33] = 0x01;  // the 17th unit: U+0158
  EXPECT_EQ(decode_wsl_output(late), "0123456789abcdef\u0158");
  auto early = utf16le(u"0123456789abcdef", false);
  early[31] = 0x01;  // the 16th unit: not UTF-16 of ASCII, so UTF-8
  EXPECT_EQ(decode_wsl_output(early).size(), early.size());
}

class WslListCommand : public FakeWslTest {
 protected:
  WslListCommand() : FakeWslTest("list") {}
  std::string list() {
    auto r = shell_->invoke("wsl_list");
    EXPECT_TRUE(succeeded(r));
    return r ? json::dump_compact(*r) : "";
  }
};

TEST_F(WslListCommand, AnswersTheParsedList) {
  fake_->write_bytes("list.bin", utf16le(kTable16, true));
  EXPECT_EQ(list(), kTableJson);
  fake_->write_bytes("list.bin", utf16le(kTable16, false));
  EXPECT_EQ(list(), kTableJson);
  fake_->write_bytes("list.bin", bytes_of(kTable8));
  EXPECT_EQ(list(), kTableJson);
  fake_->write("list.bin", "X");
  EXPECT_EQ(list(), "[]");
}

TEST_F(WslListCommand, AnyFailureAnswersEmpty) {
  // A non-zero exit, whatever was printed.
  fake_->write_bytes("list.bin", utf16le(kTable16, true));
  fake_->write("list.code", "1");
  EXPECT_EQ(list(), "[]");
  fake_->remove("list.code");

  // No wsl.exe on PATH.
  EXPECT_EQ(without_wsl([&] { return list(); }), "[]");

  // A wsl.exe that never ends is killed, with what it started, once the deadline has passed.
  fake_->touch("list.hang");
  EXPECT_TRUE(wsl_list_blocking(2000ms).empty());
  int pid = fake_->read_pid("list.pid"), child = fake_->read_pid("list.child");
  ASSERT_GT(pid, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_dead(pid));
  for (int i = 0; i < 1000 && !process_dead(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_dead(child));
}
