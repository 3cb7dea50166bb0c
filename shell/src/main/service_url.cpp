// Scheme, host and port of an absolute URL by the WHATWG URL rules: leniency
// about slashes and white space, IPv4 in its short and hexadecimal forms,
// IPv6 compression, domains through UTS #46, ports up to 65535.
#include "main/service_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "webview/text.h"

namespace shell {
namespace {

using webview::cat;

// Reads the scheme, host and port of a URL and builds its origin text. parse_service_url cleans
// the input, lets read_scheme cut off the scheme, slices out the authority and gives its parts to
// parse_host and parse_port. parse_host takes a bracketed host as IPv6; another host is
// percent-decoded and converted to ASCII first, and only then tested for being IPv4. The first
// step that fails ends the parse with its reason. A scheme outside the list here skips host and
// port and keeps the origin "null".
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Has an entry for every scheme that is_special accepts; keep the two in step, as parse_port drops
// a port only when it matches the value given here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Leading and trailing C0 controls and spaces go, tabs and line breaks
// anywhere.
std::string cleaned(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::expected<std::string, std::string> read_scheme(std::string_view& rest) {
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0])))
    return std::unexpected("it is not an absolute URL (no scheme)");
  std::string scheme;
  for (char c : rest.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected("it is not an absolute URL (no scheme)");
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  rest.remove_prefix(colon + 1);
  return scheme;
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal; none when it is not a
// number at all. Values beyond 32 bits are capped, which is out of range
// everywhere.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // The prefix picks the radix: "0x7f" is 127 and "010" is 8. A lone "0" is too short for either
  // prefix and stays decimal, and "0x" with no digits after it gives 0.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    // 99 is above every radix, so any other character is refused by the same test that refuses the
    // 8 in "08".
    int digit = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
                : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                                               : 99;
    if (digit >= radix) return std::nullopt;
    // The cap also prevents overflow: a value of at most 2^40 times 16 still fits in 64 bits,
    // however many digits follow.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                    std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "127.0.0.1." has four parts. The list is never empty, which
  // ends_in_a_number and parse_ipv4 rely on when they read the last element.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  std::string_view last = ipv4_parts(host).back();
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return true;
  // A bare "0x" counts as a number too, as all_of holds for an empty range. A last label such as
  // "09" also passes as digits above; parse_ipv4 then refuses it, and it is not taken for a
  // domain.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = ipv4_parts(host);
  auto refused = [&] { return std::unexpected(cat("the IPv4 address ", host, " is not valid")); };
  if (parts.size() > 4) return refused();
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    // An empty part, as in "1..2", is refused here, because ipv4_number would read it as 0.
    auto n = part.empty() ? std::nullopt : ipv4_number(part);
    if (!n) return refused();
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return refused();
  std::uint64_t address = numbers.back();
  // The last part fills all bytes that the earlier ones leave. With two parts it must be below
  // 2^24, with four below 2^8, and a single part may use all 32 bits.
  if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return refused();
  // For "127.1" this adds 127 << 24 to 1, which prints as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return cat(address >> 24, '.', (address >> 16) & 255, '.', (address >> 8) & 255, '.', address & 255);
}

std::optional<int> hex_digit(char c) {
  if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// The IPv6 parser of the URL Standard, embedded IPv4 included.
std::optional<std::array<std::uint16_t, 8>> ipv6_pieces(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // piece is the index of the next 16-bit group to fill and i the position in the text; compress
  // holds the index just after the gap once "::" has been read.
  std::size_t piece = 0, i = 0;
  std::optional<std::size_t> compress;
  // Reading past the end gives a NUL, which is no digit, colon or dot, so the look-ahead below
  // needs no length checks.
  auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    // Stepping over one piece leaves it zero, so "::" stands for at least one zero group.
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[i] == ':') {
      // A second "::" is refused, since the length of each gap could not be told.
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && hex_digit(at(i))) value = value * 16 + static_cast<unsigned>(*hex_digit(in[i++])), ++length;
    if (at(i) == '.') {
      // An embedded IPv4 address fills two pieces, so at least two must be free.
      if (length == 0 || piece > 6) return std::nullopt;
      // Goes back over the digits, which were read as hexadecimal, to read them again as decimal.
      i -= length;
      for (int seen = 0; i < in.size(); ++seen) {
        if (seen > 0) {
          // Each part after the first needs a dot before it, and anything after the fourth part is
          // refused.
          if (in[i] != '.' || seen >= 4) return std::nullopt;
          ++i;
        }
        if (!std::isdigit(static_cast<unsigned char>(at(i)))) return std::nullopt;
        int number = -1;
        while (std::isdigit(static_cast<unsigned char>(at(i)))) {
          int digit = in[i++] - '0';
          // A further digit after a leading zero is refused: "0" is accepted, "01" is not.
          if (number == 0) return std::nullopt;
          number = number < 0 ? digit : number * 10 + digit;
          if (number > 255) return std::nullopt;
        }
        // Two parts share one piece: 127 and 0 give 127 * 256 + 0 = 0x7f00. The index therefore
        // moves on after the second and the fourth part only.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + number);
        if (seen == 1 || seen == 3) ++piece;
        if (i == in.size() && seen != 3) return std::nullopt;
      }
      break;
    }
    if (at(i) == ':') {
      // A single colon at the end, as in "1:", is refused. For "1::" the second colon is still to
      // come and is handled at the top of the loop.
      if (++i == in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, and leaves zeros in the gap.
    // For "1::2", piece is 3 and compress is 2, so one swap takes the 2 from index 2 to index 7.
    std::size_t swaps = piece - *compress;
    for (std::size_t to = 7; to != 0 && swaps > 0; --to, --swaps)
      std::swap(address[to], address[*compress + swaps - 1]);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // 8 means that no run was found. Starting at length 1 keeps a lone zero group written out, and
  // the strict comparison below keeps the first of two equally long runs.
  std::size_t best = 8, best_length = 1;
  for (std::size_t start = 0; start < 8;) {
    std::size_t end = start;
    while (end < 8 && address[end] == 0) ++end;
    if (end - start > best_length) best = start, best_length = end - start;
    start = end == start ? start + 1 : end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the start, the piece before has already written one colon, so one more completes the
      // "::".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string piece;
    // Digits are put in front from the lowest up, without leading zeros; the empty test makes a
    // zero piece print as "0".
    for (unsigned v = address[i]; v > 0 || piece.empty(); v /= 16) piece.insert(piece.begin(), kHex[v % 16]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, otherwise the percent sign stays as typed. The text is decoded
    // once only: "%2541" becomes "%41", and parse_host then refuses the percent sign.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
      out += static_cast<char>(*hex_digit(text[i + 1]) * 16 + *hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::unexpected("the host name cannot be read");
  // A longer result makes ICU report a buffer overflow in status, and the name is refused below.
  std::array<char, 1024> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Label length limits are not the URL Standard's; other errors are.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // status tells of a failed call and info.errors of faults in the name. The length test catches a
  // name that maps to nothing, such as one made of soft hyphens only.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length == 0)
    return std::unexpected(cat("the host ", domain, " is not a valid name"));
  return std::string(out.data(), static_cast<std::size_t>(length));
}

std::expected<std::string, std::string> parse_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return std::unexpected(cat("the IPv6 address ", text, " has no closing bracket"));
    auto pieces = ipv6_pieces(text.substr(1, text.size() - 2));
    if (!pieces) return std::unexpected(cat("the IPv6 address ", text, " is not valid"));
    return serialise_ipv6(*pieces);
  }
  if (text.empty()) return std::unexpected("the URL has no host");
  // Decoding comes first, so "%6Cocalhost" is converted as "localhost".
  auto ascii = domain_to_ascii(percent_decoded(text));
  if (!ascii) return ascii;
  // The length is given because the list starts with a NUL, which would otherwise end it at once.
  // The test runs on the decoded name, so "%2F" cannot bring a slash into the host.
  constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 19);
  if (ascii->find_first_of(kForbidden) != std::string::npos || std::any_of(ascii->begin(), ascii->end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      }))
    return std::unexpected(cat("the host ", text, " holds a character that hosts may not"));
  // Tested after the conversion, which turns full-width digits into ASCII ones, so an address
  // written with them is recognised as well.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return std::unexpected(cat("the port ", text, " is not a number"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at each digit, so value stays far below the 32-bit limit however long the text is.
    if (value > 65535) return std::unexpected(cat("the port ", text, " is out of range (0 to 65535)"));
  }
  if (default_port(scheme) == value) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<ServiceUrl, std::string> parse_service_url(std::string_view input) {
  std::string text = cleaned(input);
  // A view into text, which has to stay alive and unchanged while rest and authority are used.
  std::string_view rest = text;
  auto scheme = read_scheme(rest);
  if (!scheme) return std::unexpected(scheme.error());
  ServiceUrl url{.scheme = *scheme, .host = "", .port = std::nullopt, .origin = "null"};
  if (!is_special(url.scheme)) return url;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  // The last "@" ends the user information, so "a@b@c" has the host "c".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  // The search starts at the closing bracket, so the colons inside an IPv6 address are passed
  // over: "[::1]:8080" splits into "[::1]" and "8080". Without a closing bracket no colon is
  // found, and parse_host gets the whole text and reports the bracket.
  std::size_t colon = authority.find(':', close == std::string_view::npos ? authority.size() : close);
  auto host = parse_host(authority.substr(0, colon));
  if (!host) return std::unexpected(host.error());
  auto port = parse_port(colon == std::string_view::npos ? "" : authority.substr(colon + 1), url.scheme);
  if (!port) return std::unexpected(port.error());
  url.host = *host;
  url.port = *port;
  url.origin = cat(url.scheme, "://", url.host);
  if (url.port) url.origin += cat(':', *url.port);
  return url;
}

}  // namespace shell
