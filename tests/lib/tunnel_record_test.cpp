// The tunnel record as the interface sends it.
#include <gtest/gtest.h>

#include "lib/records.hpp"

using namespace sk;

// Two records come as objects and one as an array. The first leaves out bindHost and so gets
// 127.0.0.1.
TEST(TunnelRecord, ReadsTheObjectWithDefaultsAndIgnoresOtherKeys) {
  auto t = json::read_tunnel(Json{{"id", "t1"}, {"name", "Banco"}, {"kind", "local"}, {"sshConnectionId", "c1"},
                                  {"bindPort", 5432}, {"destHost", "db"}, {"destPort", 5432}, {"autoStart", true}});
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->bind_host, "127.0.0.1");
  EXPECT_EQ(t->bind_port, 5432);
  EXPECT_EQ(t->dest_host, "db");
  EXPECT_EQ(t->kind, Tunnel::Kind::Local);

  // Port 0 is taken as it stands. A null destHost and an absent destPort both read as an empty
  // optional.
  auto d = json::read_tunnel(Json{{"id", "t2"}, {"name", "Socks"}, {"kind", "dynamic"}, {"sshConnectionId", "c1"},
                                  {"bindHost", "::1"}, {"bindPort", 0}, {"destHost", nullptr}});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->bind_host, "::1");
  EXPECT_FALSE(d->dest_host);
  EXPECT_FALSE(d->dest_port);

  // The array form goes by position: id, name, kind, connection, bind host, bind port. Six
  // elements are enough, since the two destination fields may be missing at the end.
  auto arr = json::read_tunnel(Json::array({"t3", "R", "remote", "c1", "0.0.0.0", 80}));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->kind, Tunnel::Kind::Remote);
  EXPECT_EQ(arr->bind_host, "0.0.0.0");
}

// Each case changes one key of a base record that has what the reader requires, so the error can
// only come from that key.
TEST(TunnelRecord, RefusesWhatTheReaderCannotTake) {
  Json base{{"id", "t"}, {"name", "n"}, {"kind", "local"}, {"sshConnectionId", "c"}, {"bindPort", 1}};
  struct Case {
    const char* key;
    Json value;  // null: the key is removed
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"bindPort", 65536, "65536"},
      {"bindPort", -1, "-1"},
      {"bindPort", nullptr, "missing field `bindPort`"},
      {"kind", "reverse", "local"},
      {"id", nullptr, "missing field `id`"},
      {"destPort", "80", "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json v = base;
    if (c.value.is_null()) v.erase(c.key);
    else v[c.key] = c.value;
    auto r = json::read_tunnel(v);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  // Five elements stop just before the bind port, which has no default; the error names the full
  // length of 8.
  auto short_array = json::read_tunnel(Json::array({"t", "n", "local", "c", "127.0.0.1"}));
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().find("struct Tunnel with 8 elements"), std::string::npos) << short_array.error();
}
