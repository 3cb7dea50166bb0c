// The service URL is read the way the web view reads it: the same origin for
// what it loads, a reason for what it refuses.
#include "main/service_url.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "main/capabilities.h"

namespace shell {
namespace {

struct Case {
  const char* url;
  const char* origin;  // nullptr: refused
  const char* reason = "";
};

const Case kCases[] = {
    {"http://127.0.0.1:43127/", "http://127.0.0.1:43127"},
    {"HTTP://127.0.0.1:43127/x?y#z", "http://127.0.0.1:43127"},
    {"http://127.1:5000/", "http://127.0.0.1:5000"},
    {"http://0x7f.1:5000", "http://127.0.0.1:5000"},
    {"http://2130706433:5000/", "http://127.0.0.1:5000"},
    {"http://0177.0.0.1:5000/", "http://127.0.0.1:5000"},
    {"http://127.0.0.1.:5000/", "http://127.0.0.1:5000"},
    {"http://%31%32%37.0.0.1:5000/", "http://127.0.0.1:5000"},
    {"  http:\\\\127.0.0.1:5000\\a", "http://127.0.0.1:5000"},
    {"http://user:pass@127.0.0.1:5000/", "http://127.0.0.1:5000"},
    {"http://127.0.0.1:80/", "http://127.0.0.1"},
    {"http://127.0.0.1:/", "http://127.0.0.1"},
    {"http://127.0.0.1:00080/", "http://127.0.0.1"},
    {"http://127.0.0.1:65535/", "http://127.0.0.1:65535"},
    {"http://LocalHost:5000/", "http://localhost:5000"},
    {"http://[::1]:5000/", "http://[::1]:5000"},
    {"http://[0:0:0:0:0:0:0:1]:5000/", "http://[::1]:5000"},
    {"http://[::ffff:127.0.0.1]:5000/", "http://[::ffff:7f00:1]:5000"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]"},
    {"https://127.0.0.1:443/", "https://127.0.0.1"},
    {"http://127.0.0.1:99999/", nullptr, "the port 99999 is out of range (0 to 65535)"},
    {"http://127.0.0.1:65536/", nullptr, "the port 65536 is out of range (0 to 65535)"},
    {"http://127.0.0.1:5x/", nullptr, "the port 5x is not a number"},
    {"http://256.0.0.1:5000/", nullptr, "the IPv4 address 256.0.0.1 is not valid"},
    {"http://127.0.0.0.1:5000/", nullptr, "the IPv4 address 127.0.0.0.1 is not valid"},
    {"http://1.2.3.09:5000/", nullptr, "the IPv4 address 1.2.3.09 is not valid"},
    {"http://[::1:5000/", nullptr, "the IPv6 address [::1:5000 has no closing bracket"},
    {"http://[1::2::3]/", nullptr, "the IPv6 address [1::2::3] is not valid"},
    {"http://:5000/", nullptr, "the URL has no host"},
    {"http://exa mple.com/", nullptr, "the host exa mple.com holds a character that hosts may not"},
    {"", nullptr, "it is not an absolute URL (no scheme)"},
    {"127.0.0.1:5000", nullptr, "it is not an absolute URL (no scheme)"},
    {"/relative", nullptr, "it is not an absolute URL (no scheme)"},
};

TEST(ServiceUrl, ReadsTheOriginOrSaysWhyNot) {
  for (const Case& c : kCases) {
    auto url = parse_service_url(c.url);
    if (c.origin) {
      ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error();
      EXPECT_EQ(url->origin, c.origin) << c.url;
    } else {
      ASSERT_FALSE(url.has_value()) << c.url << " gave " << url->origin;
      EXPECT_EQ(url.error(), c.reason) << c.url;
    }
  }
}

// WebKit's own reading of each URL: the origin of what it loads, or none.
TEST(ServiceUrl, AgreesWithTheWebView) {
  for (const Case& c : kCases) {
    g_autoptr(WebKitSecurityOrigin) origin = webkit_security_origin_new_for_uri(c.url);
    g_autofree gchar* text = origin ? webkit_security_origin_to_string(origin) : nullptr;
    std::string web_view = text ? text : "";
    if (web_view == "null") web_view.clear();
    EXPECT_EQ(web_view, c.origin ? c.origin : "") << c.url;
  }
}

TEST(ServiceUrl, OnlyTheLoopbackAddressWithAPortIsTheServicesOrigin) {
  EXPECT_EQ(service_origin("http://127.1:43127/").value(), "http://127.0.0.1:43127");
  for (const char* refused : {"http://127.0.0.1:99999/", "http://127.0.0.1/", "http://localhost:5000/",
                              "http://[::1]:5000/", "https://127.0.0.1:5000/", "http://127.0.0.10:5000/"})
    EXPECT_TRUE(service_origin(refused).error().starts_with("not the service's loopback origin: ")) << refused;
  EXPECT_EQ(service_origin("http://127.0.0.1:99999/").error(), "not the service's loopback origin: null");
}

}  // namespace
}  // namespace shell
