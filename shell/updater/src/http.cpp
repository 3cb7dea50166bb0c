// libcurl transfers restricted to https, with the configured CA, a size cap
// and the request time-out (for a download: the longest it may stall).
#include "http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "error_value.h"

namespace updater {
namespace {

// Runs blocking HTTPS GETs through libcurl, sending the body either to a string or to an open
// descriptor. Both public functions fill a Sink and pass it to perform, which sets up one easy
// handle and hands the Sink to the header and body callbacks. The callbacks enforce the size cap
// and stop a transfer by returning 0, leaving the reason in the Sink. After the transfer, perform
// reads those reasons before libcurl's own result code and turns the outcome into one Error.
constexpr long kMaxRedirects = 5;
// A package arrives in pieces of up to this size: fewer writes and callbacks
// than libcurl's 16 KiB default.
constexpr long kDownloadBuffer = 512 * 1024;

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Concurrent first transfers wait here until a single curl_global_init has finished; later calls
// pass straight through.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer's callbacks share.
struct Sink {
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  // libcurl reports a stopped callback only as a write error, so this flag and write_error keep
  // the real cause for perform.
  bool too_large = false;
  std::string write_error;
  std::string* text = nullptr;  // the feed
  int fd = -1;                  // the package
  const ChunkCallback* on_chunk = nullptr;
};

// A plain decimal Content-Length; anything else states no size.
std::optional<std::uint64_t> plain_decimal(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // libcurl hands over header lines with their CRLF still attached, so " 1024\r\n" has to become
  // "1024" before parsing.
  while (!value.empty() &&
         (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Parsing must consume the whole value: "10, 10" stops at the comma and an overflowing number
  // sets ec, and both count as no stated size.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) sink->total.reset();  // each redirect hop starts afresh
  constexpr std::string_view kLength = "content-length:";
  // The strict comparison leaves at least one character after the colon; the name is lowered
  // because header names ignore case.
  if (line.size() > kLength.size()) {
    std::string name(line.substr(0, kLength.size()));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == kLength) {
      sink->total = plain_decimal(line.substr(kLength.size()));
      // An announced size above the cap ends the transfer before its body is fetched.
      if (sink->total && *sink->total > sink->max_bytes) {
        sink->too_large = true;
        return 0;
      }
    }
  }
  return size * count;
}

// Loops because write may accept only part of the data; on failure the errno text goes to `error`
// at once, before another call can change it.
bool write_all(int fd, const char* data, std::size_t size, std::string& error) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // The cap is tested before the piece is stored, so it also holds without a Content-Length. With
  // a cap of 100 and 90 received, a piece of 20 is refused whole, while one of 10 still fits.
  if (sink->received + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->received += n;
  if (sink->text) {
    sink->text->append(data, n);
  } else if (!write_all(sink->fd, data, n, sink->write_error)) {
    return 0;
  }
  // Reported only after the bytes are stored: Updater::download tells its hasher how far the file
  // has grown from this call.
  if (sink->on_chunk && *sink->on_chunk) (*sink->on_chunk)(n, sink->total);
  return n;
}

std::expected<void, Error> perform(const Settings& settings, const std::string& url, Sink& sink, bool download) {
  if (!url.starts_with("https://")) return fail(ErrorKind::Other, "the update address is not https: " + url);
  global_init();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail(ErrorKind::Other, "the HTTP client could not be made");
  CURL* c = easy.get();
  // libcurl keeps this pointer, so the buffer must outlive the transfer; it starts empty so that
  // the last check can fall back to curl_easy_strerror.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, so the prefix check above is not enough: this keeps a later hop from
  // leaving https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Stops libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("lumareth-updater/" + settings.current.to_string()).c_str());
  long seconds = static_cast<long>(settings.timeout.count());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, seconds);
  if (download) {
    // A download is given up when it stays below 1 byte per second for `seconds`; a total limit
    // would cut off a large package that is still arriving slowly.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kDownloadBuffer);
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, seconds);
  }
  curl_blob ca{};
  // With no configured CA, libcurl's default certificates stay in use.
  if (!settings.ca_pem.empty()) {
    ca.data = const_cast<char*>(settings.ca_pem.data());
    ca.len = settings.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Statuses of 400 and above fail without their error page reaching on_body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (sink.too_large)
    return fail(ErrorKind::Other,
                "the answer from " + url + " is larger than " + std::to_string(sink.max_bytes) + " bytes");
  if (!sink.write_error.empty()) return fail(ErrorKind::Other, "the package could not be written: " + sink.write_error);
  // The range test catches what CURLOPT_FAILONERROR lets through, such as a 304.
  if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && (status < 200 || status > 299)))
    return fail(ErrorKind::NetworkStatus, url + " answered with status " + std::to_string(status));
  if (rc != CURLE_OK)
    return fail(ErrorKind::Unreachable,
                "the request to " + url + " failed: " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
  return {};
}

}  // namespace

std::expected<std::string, Error> fetch_text(const Settings& settings, const std::string& url,
                                             std::uint64_t max_bytes) {
  std::string text;
  Sink sink{.max_bytes = max_bytes, .text = &text};
  if (auto done = perform(settings, url, sink, false); !done) return std::unexpected(done.error());
  return text;
}

std::expected<void, Error> fetch_to_file(const Settings& settings, const std::string& url, int fd,
                                         const ChunkCallback& on_chunk) {
  // The descriptor stays open and belongs to the caller; after a failure it may already hold part
  // of the body.
  Sink sink{.max_bytes = settings.max_package_bytes, .fd = fd, .on_chunk = &on_chunk};
  return perform(settings, url, sink, true);
}

}  // namespace updater
