// Screens' requests through the bridge to the fake local service.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "asyncrt/oneshot.h"
#include "fake_service.h"
#include "host/service_handler.h"
#include "remote/forward_request.h"

namespace bridge_test {
namespace {

using relaykit::AnsweredRequest;
using relaykit::HeaderList;
using relaykit::ScreenRequest;

// All tests of the suite share one service process, including what it remembers between requests,
// while each test gets its own runtime.
class ForwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() { delete service_; }

  // Runs one request to its end on the calling thread's time and returns the whole answer. The
  // default screen name holds an apostrophe and a space on purpose, as the echo test checks how
  // they are escaped in a header.
  AnsweredRequest forward(std::shared_ptr<const shell::ServiceTarget> target, ScreenRequest request,
                          HeaderList headers = {}, std::string screen_id = "tab-01", std::string name = "Anna's iPad") {
    return runtime_.block_on(shell::forward_screen_request(std::move(target), screen_named(screen_id, name),
                                                           std::move(request), std::move(headers)));
  }
  AnsweredRequest get(std::string path) { return forward(service_->target(), ScreenRequest{"GET", path, {}, false}); }

  static FakeService* service_;
  asyncrt::Runtime runtime_{2};
};
FakeService* ForwardTest::service_ = nullptr;

// Cuts the error code out of the JSON text without parsing it. It relies on the body having no
// space after the colon and gives an empty string when there is no such key.
std::string error_code_of(const relaykit::ScreenAnswer& answer) {
  auto text = text_of(answer.body);
  auto start = text.find("\"error\":\"");
  if (start == std::string::npos) return {};
  // Steps over the nine characters of "error":" to the first character of the code.
  start += 9;
  return text.substr(start, text.find('"', start) - start);
}

// The echo path answers with the request as the service received it, so comparing the body checks
// header order, spelling and line ends exactly.
TEST_F(ForwardTest, WritesTheExactRequestTheServiceReceives) {
  struct Case {
    ScreenRequest request;
    HeaderList headers;
    std::string expected_lines;  // after the bridge headers
  };
  // A content type given by the screen replaces the default, but one containing a tab is left out
  // entirely and other headers are dropped. Without a body, POST still sends Content-Length: 0
  // while GET and DELETE send no body headers, even if a content type was given. An empty body
  // differs from none: it gets both headers, with length 0.
  const Case cases[] = {
      {{"POST", "/api/echo?q=a/b", bytes_of("{\"a\":1}"), false},
       {},
       "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {{"PUT", "/api/echo", bytes_of("\x01\x02"), true},
       {},
       "Content-Type: application/octet-stream\r\nContent-Length: 2\r\n\r\n\x01\x02"},
      {{"PATCH", "/api/echo", bytes_of("x"), false},
       {{"content-type", "text/plain"}, {"x-other", "dropped"}},
       "Content-Type: text/plain\r\nContent-Length: 1\r\n\r\nx"},
      {{"POST", "/api/echo", bytes_of("x"), false}, {{"content-type", "a/b;\tq=1"}}, "Content-Length: 1\r\n\r\nx"},
      {{"post", "/api/echo", std::nullopt, false}, {}, "Content-Length: 0\r\n\r\n"},
      {{"get", "/api/echo", std::nullopt, false}, {{"content-type", "text/plain"}}, "\r\n"},
      {{"DELETE", "/api/echo", std::nullopt, false}, {}, "\r\n"},
      {{"GET", "/api/echo", bytes_of(""), false}, {}, "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
  };
  auto addr = shell::socket_address_text(service_->target()->addr);
  for (const auto& c : cases) {
    // The bridge is expected to send the method in upper case, so "post" must arrive as POST. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    std::string method = c.request.method;
    for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto answered = forward(service_->target(), c.request, c.headers);
    EXPECT_EQ(answered.answer.status, 200);
    EXPECT_EQ(answered.answer.content_type, "application/octet-stream");
    EXPECT_EQ(text_of(answered.answer.body),
              method + " " + c.request.path + " HTTP/1.1\r\nHost: " + addr +
                  "\r\nConnection: close\r\nAccept: application/json, text/plain, */*\r\n"
                  "X-Lumareth-Remote: " +
                  kToken +
                  "\r\nX-Lumareth-Screen: tab-01\r\n"
                  "X-Lumareth-Screen-Name: Anna%27s%20iPad\r\n" +
                  c.expected_lines)
        << method << " " << c.request.path;
  }
}

// Successes and the service's own error statuses must come through alike: a 404 or 500 keeps its
// status, type and body.
TEST_F(ForwardTest, PassesOnEachScriptedAnswer) {
  struct Case {
    std::string path;
    std::uint16_t status;
    std::string content_type;
    std::string body;
    HeaderList headers;
  };
  // Cases that list no headers expect none to be passed on. The bytes ff fe 41 must arrive
  // unchanged, so bodies may not be treated as text.
  const Case cases[] = {
      {"/api/raw/length", 200, "text/plain", "hello"},
      {"/api/raw/chunked", 200, "text/plain", "hello world"},
      {"/api/raw/gzip-chunked", 200, "", "abc"},
      {"/api/raw/until-close", 200, "text/plain", "until the end"},
      {"/api/raw/length-abc", 200, "", "the rest"},
      {"/api/raw/headers-64", 200, "", "fits"},
      {"/api/raw/not-utf8", 200, "application/octet-stream", "\xff\xfe\x41"},
      {"/api/raw/kept",
       200,
       "image/png",
       "ok",
       {{"x-element-size", "10, 20"},
        {"content-disposition", "attachment; filename=\"a.png\""},
        {"x-design-asset-type", "icon"},
        {"x-element-pixels", "100"},
        {"x-element-cut", "1"}}},
      {"/api/status/404", 404, "application/json", "{\"status\":404}"},
      {"/api/status/500", 500, "application/json", "{\"status\":500}"},
  };
  for (const auto& c : cases) {
    auto answered = get(c.path);
    EXPECT_EQ(answered.answer.status, c.status) << c.path;
    EXPECT_EQ(answered.answer.content_type, c.content_type) << c.path;
    EXPECT_EQ(text_of(answered.answer.body), c.body) << c.path;
    EXPECT_EQ(answered.headers, c.headers) << c.path;
  }
}

// An answer that is broken off or malformed becomes a 502, one beyond a size cap a 413. Both carry
// the bridge's own JSON body and none of the service's headers.
TEST_F(ForwardTest, AnswersWhatCannotBeReadAsTheBridgesOwnError) {
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"/api/raw/short", 502}, {"/api/raw/headers-65", 502},   {"/api/raw/malformed", 502},
      {"/api/raw/empty", 502}, {"/api/raw/over-raw-cap", 413}, {"/api/raw/over-body-cap", 413},
  };
  for (const auto& [path, status] : cases) {
    auto answered = get(path);
    EXPECT_EQ(answered.answer.status, status) << path;
    EXPECT_EQ(answered.answer.content_type, "application/json; charset=utf-8") << path;
    EXPECT_TRUE(answered.headers.empty()) << path;
    auto body = text_of(answered.answer.body);
    // The two caps share status 413 and are told apart by their message, so the path's ending
    // picks the expected text.
    std::string expected = status == 502                    ? "Lumareth's service on the computer did not answer."
                           : path.ends_with("over-raw-cap") ? "Too much for the connection"
                                                            : "The answer is too big";
    EXPECT_NE(body.find(expected), std::string::npos) << path << ": " << body;
  }
}

// Several cases break more than one rule, and the code returned shows which check ran first: path,
// then screen id, then method, then body size. The first case, for example, has a bad path, a bad
// id and a refused method, yet must report only the path.
TEST_F(ForwardTest, RefusesBeforeConnectingInTheOrderOfTheChecks) {
  struct Case {
    std::string path;
    std::string screen_id;
    std::string method;
    std::size_t body_size;
    std::string error;
  };
  const std::size_t limit = shell::kMaxRequestBody;
  const Case cases[] = {
      {"/other", "bad id", "HEAD", 40 << 20, "remote_bad_path"},
      {"/api/a/.%2e/b", "tab", "GET", 0, "remote_bad_path"},
      {"/api/x", "", "HEAD", 40 << 20, "remote_bad_screen"},
      {"/api/x", std::string(129, 'a'), "GET", 0, "remote_bad_screen"},
      {"/api/x", "tab", "HEAD", 40 << 20, "remote_bad_method"},
      {"/api/x", "tab", "CONNECT", 0, "remote_bad_method"},
      {"/api/x", "tab", "POST", limit + 1, "remote_too_large"},
      {"/api/x", "tab", "POST", limit, "remote_service"},  // the limit itself passes, and nothing listens
  };
  // With nothing listening, a request that passed all checks would end in remote_service, so any
  // other code shows that it was refused beforehand.
  auto nowhere = unused_target();
  for (const auto& c : cases) {
    std::optional<relaykit::Bytes> body;
    // Size 0 means no body at all, not an empty one.
    if (c.body_size) body.emplace(c.body_size, 'b');
    auto answered = forward(nowhere, ScreenRequest{c.method, c.path, std::move(body), false}, {}, c.screen_id);
    EXPECT_EQ(error_code_of(answered.answer), c.error) << c.path << " " << c.method;
  }
}

// Shows that a complete answer is not handed over while the service keeps the connection open. One
// request is held in the background while further ones ask the service about it and then release
// it.
TEST_F(ForwardTest, WaitsForTheServiceToCloseTheConnection) {
  auto [done, finished] = asyncrt::oneshot_channel<AnsweredRequest>();
  // Shared ownership keeps the flag alive for the task even if the test returns early.
  auto answered_early = std::make_shared<std::atomic<bool>>(false);
  // Everything the coroutine needs is passed as a parameter and so lives in its frame. Captures
  // would live in the lambda object, which is gone at the end of this statement while the task may
  // still be running.
  runtime_.spawn([](std::shared_ptr<const shell::ServiceTarget> target, asyncrt::OneshotSender<AnsweredRequest> done,
                    std::shared_ptr<std::atomic<bool>> flag) -> asyncrt::Task<void> {
    // Arguments of a co_await are built first: gcc 12 may destroy a temporary there twice.
    auto screen = screen_named("tab", "n");
    ScreenRequest request{"GET", "/api/raw/hold", {}, false};
    HeaderList headers;
    auto answered =
        co_await shell::forward_screen_request(target, std::move(screen), std::move(request), std::move(headers));
    *flag = true;
    done.send(std::move(answered));
  }(service_->target(), std::move(done), answered_early));
  // The service has sent the whole answer and holds the connection open.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until the service reports one held request, so the check below cannot pass merely
  // because the request had not arrived. The deadline keeps a fault from hanging the test.
  while (text_of(get("/api/raw/held-count").answer.body) != "1" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Must come before the release, after which an answer is allowed.
  EXPECT_FALSE(*answered_early) << "answered before the service closed the connection";
  EXPECT_EQ(text_of(get("/api/raw/release").answer.body), "released");
  auto held = runtime_.block_on(finished.recv());
  // Receiving can come back empty, so this guards the accesses below.
  ASSERT_TRUE(held);
  EXPECT_EQ(held->answer.status, 200);
  EXPECT_EQ(text_of(held->answer.body), "held");
}

// Covers the two entry points of the handler: get returns the answer alone, while request also
// returns the headers passed on.
TEST_F(ForwardTest, HandlerGetSendsTheDefaultContentTypeAndDropsHeaders) {
  auto handler = shell::make_service_handler(service_->target());
  auto answer = runtime_.block_on(
      handler->get(screen_named("tab-01", "x"), ScreenRequest{"POST", "/api/echo", bytes_of("{}"), false}));
  // The body {} is two bytes long, hence the length 2. The leading line break makes sure that a
  // whole header line is matched.
  EXPECT_NE(text_of(answer.body).find("\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"),
            std::string::npos);
  auto kept = runtime_.block_on(
      handler->request(screen_named("tab-01", "x"), ScreenRequest{"GET", "/api/raw/kept", {}, false}, {}));
  // The same path yields five headers in the scripted answers above.
  EXPECT_EQ(kept.headers.size(), 5u);
}

}  // namespace
}  // namespace bridge_test
