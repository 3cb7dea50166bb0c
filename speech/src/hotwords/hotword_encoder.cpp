// Token table reading, pair-merge encoding and the phrase rules of hotwords.
#include "hotwords/hotword_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "common/unicode.h"
#include "common/unique_fd.h"
#include "text/text_helpers.h"

namespace speech {
namespace {

using common::unicode::Utf8Cursor;

// Counts phrases accepted by build_hotwords, not phrases given to it.
constexpr size_t kMaxPhrases = 200;
constexpr size_t kMaxTokens = 24;
// The word-start mark; each encoded run and each CJK character's token begins with it.
const std::string kWordStart = "\u2581";

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is repeated instead of failing the whole file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// Takes one optional plus and then digits up to the end of the text. A minus sign, trailing
// characters or a value beyond 32 bits give no id.
std::optional<uint32_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_kept_letter(char32_t c) { return c >= 0xAA && common::unicode::is_alphabetic(c); }

// ASCII letters, "-", "'" and Alphabetic characters from U+00AA stay; all else is a space.
std::string normalise_phrase(std::string_view phrase) {
  std::string out;
  Utf8Cursor cursor(phrase);
  while (!cursor.done()) {
    char32_t c = cursor.next();
    bool keep = is_ascii_letter(c) || c == '-' || c == '\'' || is_kept_letter(c);
    // A dropped character leaves a space, so "A/B" becomes "A B" and its parts do not run together
    // as "AB".
    out += keep ? common::unicode::to_utf8(c) : std::string(" ");
  }
  return out;
}

bool has_enough_letters(std::string_view text) {
  size_t cjk = 0;
  size_t letters = 0;
  Utf8Cursor cursor(text);
  while (!cursor.done()) {
    char32_t c = cursor.next();
    // Tested first, as CJK characters are alphabetic too and would otherwise count as letters. The
    // two counts are not added up: one CJK character with one letter is not enough.
    if (is_cjk(c)) {
      ++cjk;
    } else if (is_ascii_letter(c) || is_kept_letter(c)) {
      ++letters;
    }
  }
  return cjk >= 2 || letters >= 2;
}

// Encodes the letters gathered so far, adds their tokens and empties the run for the next use. An
// empty run succeeds with nothing added; false means the run cannot be written in known tokens.
bool append_run(const HotwordEncoder& encoder, std::string& run, std::vector<std::string>& tokens) {
  if (run.empty()) return true;
  auto encoded = encode_hotword(encoder, run);
  run.clear();
  if (!encoded) return false;
  tokens.insert(tokens.end(), encoded->begin(), encoded->end());
  return true;
}

// The phrase's tokens word by word, CJK characters as "▁" + character.
std::optional<std::vector<std::string>> tokenise_phrase(const HotwordEncoder& encoder,
                                                        const std::vector<std::string_view>& words) {
  std::vector<std::string> tokens;
  for (std::string_view word : words) {
    std::string run;
    Utf8Cursor cursor(word);
    while (!cursor.done()) {
      char32_t c = cursor.next();
      if (!is_cjk(c)) {
        run += common::unicode::to_utf8(c);
        continue;
      }
      // The letters before a CJK character are encoded first, which keeps the tokens in spoken
      // order. One run or character without a token rejects the whole phrase.
      if (!append_run(encoder, run, tokens)) return std::nullopt;
      std::string token = kWordStart + common::unicode::to_utf8(c);
      if (!encoder.tokens.contains(token)) return std::nullopt;
      tokens.push_back(std::move(token));
    }
    if (!append_run(encoder, run, tokens)) return std::nullopt;
  }
  return tokens;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::expected<HotwordEncoder, std::string> read_tokens(const std::string& path) {
  auto content = read_whole_file(path);
  if (!content) return std::unexpected(content.error());
  if (!common::unicode::is_valid_utf8(*content)) return std::unexpected(std::string("the file is not valid UTF-8"));
  HotwordEncoder encoder;
  std::string_view text = *content;
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = common::unicode::trim(text.substr(start, end - start));
    start = end + 1;
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    // The line splits at its first space. Lines without a readable id are skipped without an
    // error, and a symbol that comes twice keeps its later id.
    if (auto id = parse_id(line.substr(space + 1))) encoder.tokens[std::string(line.substr(0, space))] = *id;
  }
  return encoder;
}

// Starts from the word-start mark and single characters, then keeps joining the neighbouring pair
// whose joined text has the lowest id. With "at" 5, "▁c" 9 and "▁cat" 20, the word "cat" goes from
// ▁ c a t to ▁ c at, then ▁c at, then ▁cat.
std::optional<std::vector<std::string>> encode_hotword(const HotwordEncoder& encoder, std::string_view word) {
  std::vector<std::string> symbols{kWordStart};
  Utf8Cursor cursor(word);
  while (!cursor.done()) symbols.push_back(common::unicode::to_utf8(cursor.next()));
  while (symbols.size() >= 2) {
    size_t best = symbols.size();
    uint32_t best_id = 0;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto found = encoder.tokens.find(symbols[i] + symbols[i + 1]);
      // best equal to symbols.size() means no pair found yet. The strict comparison leaves the
      // leftmost of equal pairs in place.
      if (found != encoder.tokens.end() && (best == symbols.size() || found->second < best_id)) {
        best = i;
        best_id = found->second;
      }
    }
    if (best == symbols.size()) break;
    symbols[best] += symbols[best + 1];
    // Each round shortens the list by one, so the loop ends.
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  // Joined symbols are in the table by construction, but a character that was never joined may not
  // be, and then the word has no encoding.
  bool all_known = std::ranges::all_of(symbols, [&](const std::string& s) { return encoder.tokens.contains(s); });
  if (!all_known) return std::nullopt;
  return symbols;
}

std::string build_hotwords(const HotwordEncoder& encoder, std::span<const std::string> phrases) {
  std::vector<std::string> added;
  std::unordered_set<std::string> seen;
  for (const std::string& phrase : phrases) {
    if (added.size() >= kMaxPhrases) break;
    std::string normalised = normalise_phrase(phrase);
    std::vector<std::string_view> words = hotword_words(normalised);
    std::string joined;
    for (std::string_view word : words) joined += (joined.empty() ? "" : " ") + std::string(word);
    if (joined.empty() || !has_enough_letters(joined)) continue;
    auto tokens = tokenise_phrase(encoder, words);
    // A phrase with too many tokens is left out whole, not cut short.
    if (!tokens || tokens->empty() || tokens->size() > kMaxTokens) continue;
    std::string text = join(*tokens, " ");
    // Duplicates are found by their tokens, so phrases that differ only in dropped characters,
    // such as "New York" and "New York!", count once. The first one keeps its place.
    if (seen.insert(text).second) added.push_back(std::move(text));
  }
  // Spaces part the tokens of a phrase and "/" parts the phrases; normalise_phrase has already
  // turned a "/" in the input into a space.
  return join(added, "/");
}

}  // namespace speech
