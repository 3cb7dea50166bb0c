// The RangedFetcher over libcurl. Each body is pulled by its reader: the
// transfer is driven by a multi handle while the reader reads, copying what
// arrives into the reader's buffer, and paused whenever what does not fit
// there reaches a bound, so memory stays bounded whatever the part's size.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "download/ranged_fetcher.h"

namespace speech {
namespace {

constexpr std::size_t kHighWater = 256 * 1024;
// How long one wait for the socket lasts before the cancel token is looked at again.
constexpr int kPollMs = 50;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer: its handles, the bytes received and not yet read, and the end.
// libcurl's pieces go straight into the reader's buffer; only a piece that
// does not fit waits in `overflow_`.
class Transfer {
 public:
  Transfer(CURLM* multi, CURL* easy, const CancelToken& cancel) : multi_(multi), easy_(easy), cancel_(cancel) {
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_multi_add_handle(multi_, easy_);
  }
  ~Transfer() { curl_multi_remove_handle(multi_, easy_); }

  // Bytes of the body put into `into`: what waited, then what libcurl
  // receives, driving the transfer until some bytes came or it ended. A
  // cancelled token ends it (libcurl's transfer callback aborts it).
  std::size_t read_into(std::span<char> into) {
    std::size_t n = take_overflow(into);
    into_ = into;
    delivered_ = n;
    pump(n > 0);
    into_ = {};
    return delivered_;
  }

  // Drives the transfer until body bytes are at hand or it has ended; only
  // once, without waiting, when `once`.
  void pump(bool once = false) {
    for (;;) {
      if (paused_ && overflow_.empty()) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect();
      if (once || delivered_ > 0 || !overflow_.empty() || done_) return;
      if (cancel_.is_cancelled()) {
        done_ = true;
        result_ = CURLE_ABORTED_BY_CALLBACK;
        return;
      }
      curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }
  }

  bool done() const { return done_; }
  CURLcode result() const { return result_; }
  long status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  std::string error_text() const { return error_[0] ? std::string(error_) : std::string(curl_easy_strerror(result_)); }
  // The transfer ended because the connection did, closed or reset by the
  // server, before the body was whole: the caller counts what arrived.
  bool cut_short() const {
    if (result_ == CURLE_PARTIAL_FILE) return true;
    long os_error = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error);
    return result_ == CURLE_RECV_ERROR && os_error == ECONNRESET;
  }

 private:
  std::size_t take_overflow(std::span<char> into) {
    std::size_t n = std::min(into.size(), overflow_.size() - overflow_at_);
    if (n == 0) return 0;
    std::memcpy(into.data(), overflow_.data() + overflow_at_, n);
    overflow_at_ += n;
    if (overflow_at_ == overflow_.size()) {
      overflow_.clear();
      overflow_at_ = 0;
    }
    return n;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self_ptr)->cancel_.is_cancelled() ? 1 : 0;
  }

  static size_t on_data(char* bytes, size_t, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::size_t room = self->into_.size() - std::min(self->into_.size(), self->delivered_);
    // A paused piece comes again whole: pause only before taking any of it.
    if (room == 0 && self->overflow_.size() >= kHighWater) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t direct = std::min(room, count);
    if (direct > 0) std::memcpy(self->into_.data() + self->delivered_, bytes, direct);
    self->delivered_ += direct;
    self->overflow_.insert(self->overflow_.end(), bytes + direct, bytes + count);
    return count;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  CURLM* multi_;
  CURL* easy_;
  const CancelToken& cancel_;
  std::span<char> into_;  // the reader's buffer while it reads
  std::size_t delivered_ = 0;
  std::vector<char> overflow_;  // at most kHighWater and one piece
  std::size_t overflow_at_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  char error_[CURL_ERROR_SIZE] = {};
};

// A connection kept for reuse: the multi handle owns the connection cache.
struct Connection {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Connection() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

class HttpFetcher;

class HttpBody : public BodyReader {
 public:
  HttpBody(std::shared_ptr<HttpFetcher> owner, std::unique_ptr<Connection> connection,
           std::unique_ptr<Transfer> transfer)
      : owner_(std::move(owner)), connection_(std::move(connection)), transfer_(std::move(transfer)) {}
  ~HttpBody() override;

  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    if (std::size_t n = transfer_->read_into(into)) return n;
    // A body cut short is not a read error: the caller counts what arrived.
    if (transfer_->result() != CURLE_OK && !transfer_->cut_short()) return std::unexpected(transfer_->error_text());
    return 0;
  }

 private:
  std::shared_ptr<HttpFetcher> owner_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Transfer> transfer_;
};

class HttpFetcher : public RangedFetcher, public std::enable_shared_from_this<HttpFetcher> {
 public:
  explicit HttpFetcher(HttpAgentOptions options) : options_(std::move(options)) { global_init(); }

  std::expected<FetchAnswer, std::string> get(const std::string& url, std::uint64_t offset,
                                              const CancelToken& cancel) override {
    auto connection = idle_connection();
    configure(connection->easy, url, offset);
    auto transfer = std::make_unique<Transfer>(connection->multi, connection->easy, cancel);
    transfer->pump();
    // Once an answer's status line has come, the end of the transfer, even
    // one seen by this first pump, is the body's to report after the bytes
    // that came before it.
    long status = transfer->status();
    if (transfer->done() && transfer->result() != CURLE_OK && (status < 200 || status >= 300))
      return std::unexpected(transfer->error_text());
    if (status >= 400) return std::unexpected("the download server answered " + std::to_string(status));
    bool partial = status == 206;
    return FetchAnswer{std::make_unique<HttpBody>(shared_from_this(), std::move(connection), std::move(transfer)),
                       partial};
  }

  void give_back(std::unique_ptr<Connection> connection) {
    std::lock_guard guard(lock_);
    if (idle_.size() < 4) idle_.push_back(std::move(connection));
  }

 private:
  std::unique_ptr<Connection> idle_connection() {
    std::lock_guard guard(lock_);
    if (idle_.empty()) return std::make_unique<Connection>();
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }

  void configure(CURL* easy, const std::string& url, std::uint64_t offset) {
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
    // No overall deadline: a transfer only fails when the socket stays silent.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.read_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // Socket reads as large as a reader's buffer: a sixteenth of the calls.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kHighWater));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // and no proxy from the environment
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (offset > 0) curl_easy_setopt(easy, CURLOPT_RANGE, (std::to_string(offset) + "-").c_str());
  }

  HttpAgentOptions options_;
  std::mutex lock_;  // guards idle_
  std::vector<std::unique_ptr<Connection>> idle_;
};

HttpBody::~HttpBody() {
  bool clean = transfer_->done() && transfer_->result() == CURLE_OK;
  transfer_.reset();
  if (clean) owner_->give_back(std::move(connection_));
}

}  // namespace

std::shared_ptr<RangedFetcher> make_http_fetcher(const HttpAgentOptions& options) {
  return std::make_shared<HttpFetcher>(options);
}

}  // namespace speech
