/*
 * Compares the text built for a forwarded request with exact expected heads, first as a whole and
 * then only in the lines that describe the body. A ServiceRequest and a target made from a URL go
 * into build_request_head, and the returned string is checked byte for byte. The port and the
 * bracketed IPv6 host of the URL must reappear in the Host line. The body is passed by pointer, so
 * its buffer has to outlive the call.
 */
#include <gtest/gtest.h>

#include <string>

#include "remote/forward_request.h"

namespace shell {
namespace {

// The result is dereferenced without a check, so the URL must be one that make_service_target
// accepts.
ServiceTarget target_on(std::string_view url) { return *make_service_target(url, std::string(64, 'f')); }

TEST(RequestHead, WritesEveryLineInItsOrder) {
  relaykit::Bytes body{'{', '}'};
  ServiceRequest request{.method = "POST",
                         .path = "/api/x?y=1",
                         .screen_id = "tab-01",
                         .screen_name = "Anna's iPad",
                         .content_type = "application/json",
                         .body = &body};
  EXPECT_EQ(build_request_head(target_on("http://127.0.0.1:4000/"), request),
            "POST /api/x?y=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:4000\r\n"
            "Connection: close\r\n"
            "Accept: application/json, text/plain, */*\r\n"
            "X-Lumareth-Remote: " +
                std::string(64, 'f') +
                "\r\n"
                "X-Lumareth-Screen: tab-01\r\n"
                "X-Lumareth-Screen-Name: Anna%27s%20iPad\r\n"
                "Content-Type: application/json\r\n"
                "Content-Length: 2\r\n"
                "\r\n");
}

struct FramingCase {
  std::string method;
  bool with_body;
  std::optional<std::string> content_type;
  std::string expected_tail;  // the lines after the bridge headers
};

TEST(RequestHead, SendsContentLinesOnlyWhereTheyBelong) {
  // Without a body, POST, PUT and PATCH still state a length of 0, while GET and DELETE send no
  // content line. A content type holding a tab or the byte 0x7f is left out, but the length of 3
  // stays.
  const FramingCase cases[] = {
      {"GET", false, std::nullopt, "\r\n"},
      {"DELETE", false, std::nullopt, "\r\n"},
      {"POST", false, std::nullopt, "Content-Length: 0\r\n\r\n"},
      {"PUT", false, std::nullopt, "Content-Length: 0\r\n\r\n"},
      {"PATCH", false, std::nullopt, "Content-Length: 0\r\n\r\n"},
      {"GET", true, "text/plain", "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\n"},
      {"POST", true, "a/b;\tq=1", "Content-Length: 3\r\n\r\n"},
      {"POST", true, "a/b\x7f", "Content-Length: 3\r\n\r\n"},
  };
  relaykit::Bytes body{'a', 'b', 'c'};
  for (const auto& c : cases) {
    ServiceRequest request{.method = c.method,
                           .path = "/api/x",
                           .screen_id = "s",
                           .screen_name = "n",
                           .content_type = c.content_type,
                           .body = c.with_body ? &body : nullptr};
    std::string head = build_request_head(target_on("http://[::1]:9/"), request);
    EXPECT_TRUE(head.starts_with(c.method + " /api/x HTTP/1.1\r\nHost: [::1]:9\r\n")) << head;
    // 27 is the length of the searched line with its CR LF, so the tail starts right after it.
    auto tail = head.substr(head.find("X-Lumareth-Screen-Name: n\r\n") + 27);
    EXPECT_EQ(tail, c.expected_tail) << c.method << " " << c.content_type.value_or("-");
  }
}

}  // namespace
}  // namespace shell
