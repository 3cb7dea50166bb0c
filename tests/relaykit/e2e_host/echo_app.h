// The harness's application behind the host: requests are answered with what arrived,
// and streams echo what the screen sends, so that a test screen can check what crossed
// the channel in both directions.
#pragma once

#include <functional>

#include "common/json.h"
#include "handler/app_handler.h"

namespace e2e {

// Shared by the host's request and stream tasks on the runtime's threads; it keeps no
// state of its own, and `report` must be thread-safe.
//
// Requests: "/bytes" answers bytes that are not UTF-8 with a content type given only as a
// header; "/large/N" answers N bytes whose byte i is the top byte of (i * 2654435761) mod
// 2^32, as application/octet-stream; every other path answers 200 with the JSON {"base64", "body" (standard base64
// or null), "headers" ([name, value] pairs), "method", "path"} and the header x-echo: 1.
// Streams: "/refuse" is refused with 4401 "Not here."; on any other path text comes back
// as "echo:" + text, binary data as it came, and the text "bye" makes the application
// close with 4000 "done". When the host's side of a stream ends, `report` gets
// {"event": "appStreamClosed", "path", "code", "reason"} (code and reason null when the
// queue ended without a close).
class EchoApp : public relaykit::AppHandler {
 public:
  explicit EchoApp(std::function<void(const common::json::Value&)> report) : report_(std::move(report)) {}

  asyncrt::Task<relaykit::AnsweredRequest> request(relaykit::RemoteScreen screen, relaykit::ScreenRequest request,
                                                   relaykit::HeaderList headers) override;
  asyncrt::Task<relaykit::OpenedStream> open_stream(relaykit::RemoteScreen screen, std::string path,
                                                    relaykit::StreamAccounts accounts) override;

 private:
  asyncrt::Task<void> echo(std::string path, relaykit::AppStreamEnds ends);

  std::function<void(const common::json::Value&)> report_;
};

}  // namespace e2e
