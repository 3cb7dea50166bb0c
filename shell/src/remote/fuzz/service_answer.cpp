// The bridge's reader of the local service's whole answer. What must hold: the
// head reader's views lie inside the bytes and keep its limits; an answer that
// reads, sent again with a Content-Length and again in chunks, reads to the
// same status, content type, kept headers and body.
#include "remote/service_answer.h"

#include <cstdio>

#include "fuzz_support/check.h"
#include "remote/response_head.h"

namespace {

using relaykit::Bytes;

bool inside(std::string_view view, const Bytes& bytes) {
  auto* begin = reinterpret_cast<const char*>(bytes.data());
  return view.empty() || (view.data() >= begin && view.data() + view.size() <= begin + bytes.size());
}

std::string head_of(const shell::CopiedAnswer& copied, std::string_view framing) {
  char status[32];
  std::snprintf(status, sizeof status, "HTTP/1.1 %03u Whatever\r\n", copied.answer.status);
  std::string head = status;
  if (copied.answer.content_type && !copied.answer.content_type->empty())
    head += "Content-Type: " + *copied.answer.content_type + "\r\n";
  for (const auto& [name, value] : copied.headers) head += name + ": " + value + "\r\n";
  return head.append(framing).append("\r\n");
}

Bytes with_length(const shell::CopiedAnswer& copied) {
  auto text = head_of(copied, "Content-Length: " + std::to_string(copied.answer.body.size()) + "\r\n");
  Bytes out(text.begin(), text.end());
  out.insert(out.end(), copied.answer.body.begin(), copied.answer.body.end());
  return out;
}

Bytes chunked(const shell::CopiedAnswer& copied) {
  auto text = head_of(copied, "Transfer-Encoding: chunked\r\n");
  Bytes out(text.begin(), text.end());
  const Bytes& body = copied.answer.body;
  for (std::size_t at = 0, size = 1; at < body.size(); at += size, size = size * 3 + 1) {
    size = std::min(size, body.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx;ext=1\r\n", size);
    out.insert(out.end(), line, line + std::strlen(line));
    out.insert(out.end(), body.begin() + at, body.begin() + at + size);
    out.insert(out.end(), {'\r', '\n'});
  }
  for (char c : std::string_view("0\r\nTrailer: x\r\n\r\n")) out.push_back(c);
  return out;
}

bool same(const shell::CopiedAnswer& a, const shell::CopiedAnswer& b) {
  return a.answer.status == b.answer.status && a.answer.content_type == b.answer.content_type &&
         a.answer.body == b.answer.body && a.headers == b.headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes raw(data, data + size);
  if (auto head = shell::parse_response_head(raw, shell::kMaxAnswerHeaderLines)) {
    FUZZ_CHECK(head->length <= raw.size());
    FUZZ_CHECK(head->status >= 100 && head->status <= 999);
    FUZZ_CHECK(head->headers.size() <= shell::kMaxAnswerHeaderLines);
    for (const auto& header : head->headers) FUZZ_CHECK(inside(header.name, raw) && inside(header.value, raw));
  }
  auto copied = shell::copy_service_answer(std::move(raw));
  if (!copied || copied->answer.status == 413) return 0;
  FUZZ_CHECK(copied->answer.content_type.has_value());
  FUZZ_CHECK(copied->headers.size() <= shell::kMaxAnswerHeaderLines);
  // Sent again with a content type and a framing header, the head must stay within the limit.
  if (copied->headers.size() + 2 > shell::kMaxAnswerHeaderLines) return 0;
  for (const Bytes& again : {with_length(*copied), chunked(*copied)}) {
    auto reread = shell::copy_service_answer(again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(same(*reread, *copied));
  }
  return 0;
}
