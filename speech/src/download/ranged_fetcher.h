// The narrow HTTP seam of the download: one GET from a byte offset on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "cancel/cancel_token.h"

namespace speech {

// The body of one answer, read in order. Owned by one thread.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Bytes read into `into` (0 at the end of the body), or the read error's
  // text. A read waiting for data ends with an error as soon as the token
  // given to `get` is cancelled.
  virtual std::expected<std::size_t, std::string> read(std::span<char> into) = 0;
};

struct FetchAnswer {
  std::unique_ptr<BodyReader> body;
  bool partial = false;  // HTTP 206: the body starts at the offset asked for
};

// Shared by every Downloader; safe to call from several threads at once.
class RangedFetcher {
 public:
  virtual ~RangedFetcher() = default;
  // GET `url`, with "Range: bytes=<offset>-" when offset is above 0. A status
  // of 400 or more is the error "the download server answered <status>"; a
  // failure to get an answer is the client's own error text. Cancelling
  // `cancel` ends the wait for the answer, and later reads of its body, at
  // once with an error; the caller tells that from a failure by the token.
  // The token must outlive the answer's body.
  virtual std::expected<FetchAnswer, std::string> get(const std::string& url, std::uint64_t offset,
                                                      const CancelToken& cancel) = 0;
};

// The process's HTTP agent.
struct HttpAgentOptions {
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds read_timeout{60};  // longest wait for any data on the socket
  long max_redirects = 5;
  std::string user_agent = "tessavar-speech/0.3.1";
};

// libcurl: no proxy, redirects to http and https only, the system's root
// certificates, idle connections reused.
std::shared_ptr<RangedFetcher> make_http_fetcher(const HttpAgentOptions& options = {});

}  // namespace speech
