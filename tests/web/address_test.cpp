// The address rule of embedded pages and the URL parser beneath it, as tables.
#include <gtest/gtest.h>

#include "web/address.hpp"
#include "web/url.hpp"
#include "web/view_args.hpp"

using namespace sk;

namespace {

struct AddressCase {
  const char* given;
  const char* opened;  // null: refused with `error`
  const char* error;
};

}  // namespace

TEST(WebAddress, TheRuleAcceptsWebPagesAndNamesWhatItRefuses) {
  const AddressCase cases[] = {
      // trimmed, "http://" put in front when there is no "://"
      {"  localhost:8080/admin  ", "http://localhost:8080/admin", nullptr},
      {" localhost:3000 ", "http://localhost:3000/", nullptr},
      {"\t10.0.0.5:8080\n", "http://10.0.0.5:8080/", nullptr},
      {"\xE2\x80\x83" "example.org" "\xC2\xA0", "http://example.org/", nullptr},  // Unicode white space
      {"HTTPS://Example.COM:443/a/./b/../c?q=1#f", "https://example.com/a/c?q=1#f", nullptr},
      {"http://example.com:80", "http://example.com/", nullptr},
      {"https://example.com:8443/", "https://example.com:8443/", nullptr},
      {"http://user:p%40ss@host/", "http://user:p%40ss@host/", nullptr},
      {"http://a b/", nullptr, "endereço inválido: http://a b/"},
      {"http:\\\\back\\slash\\x", "http://http//back/slash/x", nullptr},  // no "://": host "http", an empty port, an empty segment
      {"http://host/a b?c d#e f", "http://host/a%20b?c%20d#e%20f", nullptr},
      {"http://host/é?ü", "http://host/%C3%A9?%C3%BC", nullptr},
      {"http://host/%2e%2E/x/%2e", "http://host/x/", nullptr},
      {"http://host?x'y", "http://host/?x%27y", nullptr},
      // the examples of the rule
      {"FTP://10.0.0.5", nullptr, "protocolo não suportado: ftp"},
      {"file:///c:/x", nullptr, "protocolo não suportado: file"},
      {"mailto:x", nullptr, "endereço inválido: mailto:x"},
      {"", nullptr, "endereço inválido: "},
      {"   ", nullptr, "endereço inválido: "},
      {"javascript://alert(1)", nullptr, "protocolo não suportado: javascript"},
      {"ws://host/", nullptr, "protocolo não suportado: ws"},
      {"http://", nullptr, "endereço inválido: http://"},
      {"http://host:65536/", nullptr, "endereço inválido: http://host:65536/"},
      {"http://host:12ab/", nullptr, "endereço inválido: http://host:12ab/"},
      {"http://user@/", nullptr, "endereço inválido: http://user@/"},
      {"localhost/go?to=http://x", nullptr, "endereço inválido: localhost/go?to=http://x"},
      // host names through the IDNA mapping
      {"http://Bücher.example/", "http://xn--bcher-kva.example/", nullptr},
      {"münchen.de", "http://xn--mnchen-3ya.de/", nullptr},
      {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/", nullptr},
      {"http://ex%41mple.com/", "http://example.com/", nullptr},
      {"http://exa%20mple.com/", nullptr, "endereço inválido: http://exa%20mple.com/"},
      {"http://exa<mple.com/", nullptr, "endereço inválido: http://exa<mple.com/"},
      // IPv4 in every form the standard reads
      {"http://0x7f.1/", "http://127.0.0.1/", nullptr},
      {"http://2130706433/", "http://127.0.0.1/", nullptr},
      {"http://0177.0.0.1/", "http://127.0.0.1/", nullptr},
      {"http://256.0.0.1/", nullptr, "endereço inválido: http://256.0.0.1/"},
      {"http://1.2.3.4.5/", nullptr, "endereço inválido: http://1.2.3.4.5/"},
      // IPv6 in its canonical text
      {"http://[::1]:8080/", "http://[::1]:8080/", nullptr},
      {"[::1]:3000", "http://[::1]:3000/", nullptr},
      {"http://[2001:DB8:0:0:0:0:0:1]/", "http://[2001:db8::1]/", nullptr},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", nullptr},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]/", "http://[::ffff:102:304]/", nullptr},
      {"http://[1:0:2::3]/", "http://[1:0:2::3]/", nullptr},
      {"http://[::1/", nullptr, "endereço inválido: http://[::1/"},
      {"http://[12345::]/", nullptr, "endereço inválido: http://[12345::]/"},
      {"http://[fe80::1%25eth0]/", nullptr, "endereço inválido: http://[fe80::1%25eth0]/"},
  };
  for (const auto& c : cases) {
    auto r = normalize_web_url(c.given);
    if (c.opened) {
      ASSERT_TRUE(r) << c.given << ": " << r.error().display();
      EXPECT_EQ(*r, c.opened) << c.given;
    } else {
      ASSERT_FALSE(r) << c.given << " gave " << *r;
      EXPECT_EQ(r.error().kind(), AppError::Kind::Msg) << c.given;
      EXPECT_EQ(r.error().display(), c.error) << c.given;
    }
  }
}

TEST(WebAddress, PagesMayOnlyReplaceThemselvesWithWebPages) {
  for (const char* url : {"http://127.0.0.1:8000/next", "https://x/", "HTTP://X/"}) EXPECT_TRUE(is_web_page_url(url)) << url;
  for (const char* url : {"file:///etc/hostname", "javascript:alert(1)", "skarvel://localhost/index.html",
                          "about:blank", "data:text/html,x", "ftp://x/", "", "http://"})
    EXPECT_FALSE(is_web_page_url(url)) << url;
}

TEST(WebLabel, KeepsLettersDigitsAndHyphensOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"3f2b8c1e-0a4d-4e6f-9b7a-1c2d3e4f5a6b", "web-3f2b8c1e-0a4d-4e6f-9b7a-1c2d3e4f5a6b"},
      {"ab", "web-ab"},
      {"a_b", "web-ab"},
      {"a b.c", "web-abc"},
      {"tab-é-1", "web-tab--1"},
      {"", "web-"},
      {"__", "web-"},
  };
  for (auto [id, label] : cases) EXPECT_EQ(webview_label(id), label) << id;
}

TEST(WebBounds, ReadsAnObjectOrFourNumbersAndAppliesSizesOfAtLeastOne) {
  struct Case {
    const char* json;
    ViewBounds applied;
    const char* error;  // non-null: the reader's description
  };
  const Case cases[] = {
      {R"({"x":10,"y":20.5,"width":300,"height":200,"extra":true})", {10, 20.5, 300, 200}, nullptr},
      {R"([-5,-6,0.5,0])", {-5, -6, 1, 1}, nullptr},
      {R"({"height":-3,"width":1.5,"y":0,"x":0})", {0, 0, 1.5, 1}, nullptr},
      {R"({"x":1,"y":2,"width":3})", {}, "missing field `height`"},
      {R"([1,2,3])", {}, "invalid length 3, expected struct Bounds with 4 elements"},
      {R"([1,2,3,4,5])", {}, "invalid length 5, expected fewer elements in array"},
      {R"({"x":"1","y":2,"width":3,"height":4})", {}, "invalid type: string \"1\", expected f64"},
      {R"(null)", {}, "invalid type: null, expected struct Bounds"},
  };
  for (const auto& c : cases) {
    auto r = read_bounds(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    ViewBounds b = applied_bounds(*r);
    EXPECT_EQ(b.x, c.applied.x) << c.json;
    EXPECT_EQ(b.y, c.applied.y) << c.json;
    EXPECT_EQ(b.width, c.applied.width) << c.json;
    EXPECT_EQ(b.height, c.applied.height) << c.json;
  }
  ViewBounds nan = applied_bounds({0, 0, std::nan(""), std::nan("")});
  EXPECT_EQ(nan.width, 1);
  EXPECT_EQ(nan.height, 1);
}
