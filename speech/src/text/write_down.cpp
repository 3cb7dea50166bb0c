// The write-down rules: AED first, tags and white space cleaned, lower-cased,
// then a second pass by the English recogniser for text without CJK.
#include "text/write_down.h"

#include "common/unicode.h"
#include "text/text_helpers.h"

namespace speech {
namespace {

// "<" + one or more of a-z or "_" + ">" becomes one space; any other "<" stays.
std::string replace_tags(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      size_t j = i + 1;
      while (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || text[j] == '_')) ++j;
      // At least one letter or underscore and a closing mark are needed, so "<a_b>" becomes a
      // space while "<>", "<A>" and an unclosed "<a" are copied as they stand.
      if (j > i + 1 && j < text.size() && text[j] == '>') {
        out += ' ';
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::expected<RecogniserGuard, WriteDownError> lock_recognisers(OfflineRecognisers& recognisers) {
  RecogniserGuard guard(recognisers.recogniser_lock, std::try_to_lock);
  if (guard.owns_lock()) return guard;
  // fetch_add gives the count before this caller: at 0 or 1 it may wait, at 2 two already do, so
  // it takes its own increment back and fails.
  if (recognisers.lock_waiters.fetch_add(1) >= 2) {
    recognisers.lock_waiters.fetch_sub(1);
    return std::unexpected(WriteDownError::WritersBusy);
  }
  guard.lock();
  // The count drops only once the lock is held, since it covers waiters and not the holder.
  recognisers.lock_waiters.fetch_sub(1);
  return guard;
}

std::string write_down(OfflineRecognisers& recognisers, std::span<const float> samples, bool english_allowed,
                       const std::string& hotwords) {
  std::string aed_text = recognisers.aed->decode(samples, "");
  // Tags go first, as the spaces they leave are then collapsed; a result of tags alone becomes
  // empty and skips the second pass.
  std::string text = common::unicode::to_lower(collapse_white_space(replace_tags(aed_text)));
  if (english_allowed && !text.empty() && !contains_cjk(text) && recognisers.english) {
    std::string english = recognisers.english->decode(samples, hotwords);
    // An empty English result falls back to the AED text; a non-empty one is returned as given,
    // without lower-casing or tag removal.
    if (!english.empty()) return english;
  }
  return text;
}

std::vector<std::string> write_down_all(OfflineRecognisers& recognisers, std::span<const std::vector<float>> segments) {
  std::vector<std::string> texts;
  for (const std::vector<float>& segment : segments) {
    std::string text = write_down(recognisers, segment, true, "");
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace speech
