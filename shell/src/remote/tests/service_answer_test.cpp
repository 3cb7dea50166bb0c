/*
 * Feeds raw answer bytes to copy_service_answer and checks whether an answer comes out, and with
 * which status, content type, body and kept headers. A table row holds everything received up to
 * the close of the connection, so one call covers head parsing, framing and header filtering.
 * Chunked coding goes before a content length, a readable length cuts the body, and otherwise the
 * rest of the bytes is the body. An oversized body is tested apart, because it gives an answer of
 * its own instead of none.
 */
#include "remote/service_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

relaykit::Bytes bytes(std::string_view text) { return relaykit::Bytes(text.begin(), text.end()); }
std::string text(const relaykit::Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds a head with exactly the given number of header lines, to test the limit from both sides:
// 64 lines are read, 65 are refused. No length is stated, so "body" is read up to the end.
std::string head_with(std::size_t header_lines) {
  std::string raw = "HTTP/1.1 200 OK\r\n";
  for (std::size_t i = 0; i < header_lines; ++i) raw += "X-Filler-" + std::to_string(i) + ": v\r\n";
  return raw + "\r\nbody";
}

struct AnswerCase {
  std::string what;
  std::string raw;
  // When false, the call must return nothing, and the fields below keep their defaults and are not
  // compared.
  bool yields;
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;
  // Names are expected in lower case, in order of arrival, with duplicates kept: x-element-size
  // appears twice, with 1 and then 2.
  KeptHeaders headers;
};

TEST(ServiceAnswer, ReadsEachKindOfAnswer) {
  // Unreadable numbers are treated differently by place. A Content-Length of 18446744073709551616
  // is 2^64, one more than 64 bits hold, and is ignored, so the body is the rest. The chunk size
  // 10000000000000000 is the same number in hex and refuses the whole answer. The size " +A " is
  // 10 and takes "0123456789". After a chunk's data two bytes are skipped unread, so "abXY0" gives
  // "ab" and then the last chunk, but they must exist: "hello" at the very end is refused.
  const AnswerCase cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhelloEXTRA", true,
       200, "text/plain", "hello"},
      {"read until close", "HTTP/1.0 201 Created\r\n\r\nall of it", true, 201, "", "all of it"},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", true, 204, "", ""},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nokay", true, 200, "", "ok"},
      {"status passed on", "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n{}", true, 404,
       "application/json", "{}"},
      {"last content type wins", "HTTP/1.1 200 OK\r\ncontent-type: a/b\r\nCONTENT-TYPE:   c/d  \r\n\r\n", true, 200,
       "c/d", ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       true, 200, "", "hello world"},
      {"gzip, chunked is chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true, 200, "", "abc"},
      {"chunk sizes in hex with sign and spaces",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n +A \r\n0123456789\r\n0\r\n", true, 200, "", "0123456789"},
      {"bytes after a chunk are not checked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n",
       true, 200, "", "ab"},
      {"chunked wins over a content length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true, 200, "",
       "ab"},
      {"last transfer encoding decides",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n2\r\nab\r\n0\r\n\r\n", true,
       200, "", "2\r\nab\r\n0\r\n\r\n"},
      {"content length abc reads the rest", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nrest", true, 200, "",
       "rest"},
      {"content length with plus", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nrest", true, 200, "", "re"},
      {"unreadable last content length clears it",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: -2\r\n\r\nrest", true, 200, "", "rest"},
      {"overflowing content length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nrest", true, 200,
       "", "rest"},
      {"kept and dropped headers",
       "HTTP/1.1 200 OK\r\nX-Element-Size: 1\r\nETag: \"x\"\r\nSet-Cookie: a=b\r\nContent-Disposition: attachment\r\n"
       "x-element-size: 2\r\nX-Design-Asset-Type: icon\r\nX-Element-Pixels: 3\r\nX-Element-Cut: 4\r\n"
       "X-Lumareth-Remote: secret\r\n\r\n",
       true, 200, "", "",
       KeptHeaders{{"x-element-size", "1"},
                   {"content-disposition", "attachment"},
                   {"x-element-size", "2"},
                   {"x-design-asset-type", "icon"},
                   {"x-element-pixels", "3"},
                   {"x-element-cut", "4"}}},
      {"header values as lossy text",
       "HTTP/1.1 200 OK\r\nContent-Disposition: a\xff"
       "b\r\n\r\n",
       true, 200, "", "",
       KeptHeaders{{"content-disposition",
                    "a\xef\xbf\xbd"
                    "b"}}},
      {"non-UTF-8 body kept as bytes", "HTTP/1.1 200 OK\r\n\r\n\xff\xfe", true, 200, "", "\xff\xfe"},
      {"64 header lines", head_with(64), true, 200, "", "body"},
      {"65 header lines", head_with(65), false},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", false},
      {"incomplete head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", false},
      {"nothing at all", "", false},
      {"not HTTP", "NOT HTTP\r\n\r\n", false},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", false},
      {"no status code", "HTTP/1.1 \r\n\r\n", false},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false},
      {"space before colon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n", false},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", false},
      {"control byte in a value", "HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n", false},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello", false},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\nhello\r\n0\r\n\r\n", false},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n\r\n", false},
      {"lone sign chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n\r\n", false},
      {"overflowing chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n0\r\n\r\n", false},
      {"non-UTF-8 chunk size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;\xff\r\nx\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    auto copied = copy_service_answer(bytes(c.raw));
    // A mismatch ends the test here, so the lines below never dereference an empty result.
    ASSERT_EQ(copied.has_value(), c.yields) << c.what;
    if (!copied) continue;
    EXPECT_EQ(copied->answer.status, c.status) << c.what;
    EXPECT_EQ(copied->answer.content_type, c.content_type) << c.what;
    EXPECT_EQ(text(copied->answer.body), c.body) << c.what;
    // The comparison covers order as well as content, so a dropped header such as Set-Cookie or
    // ETag must be absent altogether.
    EXPECT_EQ(copied->headers, c.headers) << c.what;
  }
}

TEST(ServiceAnswer, RefusesADecodedBodyOver256MiB) {
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  relaykit::Bytes raw(head.begin(), head.end());
  // One byte more than the limit, filled behind the head. With no length and no chunked coding,
  // all of it counts as the body.
  raw.resize(head.size() + kMaxAnswerBody + 1, 'a');
  auto over = copy_service_answer(std::move(raw));
  // Too big is not the same as unreadable: the call still returns an answer, whose status 200 is
  // replaced by 413 and whose body is replaced by a message.
  ASSERT_TRUE(over);
  EXPECT_EQ(over->answer.status, 413);
  EXPECT_NE(text(over->answer.body).find("The answer is too big"), std::string::npos);
}

}  // namespace
}  // namespace shell
