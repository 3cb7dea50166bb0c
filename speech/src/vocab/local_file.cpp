/*
 * Turns the vocabulary file's JSON text into a LocalFile and back, and applies changes to the file
 * on disk. Parsing goes over the text twice, once for the value tree and once through
 * DuplicateKeys, and a text is refused if either pass or the final reading of the fields fails. A
 * change takes ChangeLock, loads with load_for_change, edits a copy and hands both to store, which
 * needs the loaded state to know whether the old file must be moved aside. Learned pairs go
 * through PairLearner, which keeps list order; the newest-first sort and the cut to the limit come
 * after it.
 */
#include "vocab/local_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "common/atomic_file.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/random.h"
#include "common/stale_temporaries.h"
#include "common/unicode.h"
#include "common/unique_fd.h"
#include "text/text_helpers.h"
#include "vocab/vocabulary_json.h"

namespace speech {
namespace {

using common::json::Value;
namespace fs = std::filesystem;

// Names of objects inside a JSON text, for finding repeated keys.
std::string member_path(std::string_view key) { return "." + std::to_string(key.size()) + ":" + std::string(key); }
// The two helpers chain into one name: the first pair of a file in object form is ".5:pairs[0]".
// The length before a key keeps a key that itself contains dots or brackets from spelling another
// object's path: the key "a.1:b" gives ".5:a.1:b", while "b" inside "a" gives ".1:a.1:b".
std::string element_path(std::size_t index) { return "[" + std::to_string(index) + "]"; }

// Guards every read-change-write of a vocabulary file in this process; taken
// before the file lock below.
std::mutex g_file_lock;

// The cross-process half: an exclusive flock on the sibling "<name>.lock",
// held across one read-change-write so that two services sharing the file
// never lose each other's updates. When the lock file cannot be made (a
// folder we may not write to), the change goes ahead and its write reports
// the real error.
class FileLock {
 public:
  // The folder is made first, since on a first save the open would otherwise fail for want of it.
  // The suffix is appended, not swapped for the extension, so "words.json" is locked through
  // "words.json.lock". The lock file stays behind after use.
  explicit FileLock(const fs::path& path) {
    std::error_code ignored;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
    fd_ = common::UniqueFd(::open((fs::path(path) += ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_) return;
    // A signal can interrupt the wait for the lock; that is no failure, so the wait starts again.
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  common::UniqueFd fd_;  // closing it releases the lock
};

// Both locks for one read-change-write of the file at `path`.
struct ChangeLock {
  // Members are built in the order they are declared, so the mutex is held before the lock file is
  // opened, and they are released in reverse. The mutex is not recursive: code holding a
  // ChangeLock must not call save_words, add_learned_pairs or forget_pair.
  explicit ChangeLock(const fs::path& path) : in_process(g_file_lock), across_processes(path) {}
  std::lock_guard<std::mutex> in_process;
  FileLock across_processes;
};

// Finds object keys that repeat within one object. Each object is named by its
// path from the top: ".<length>:<key>" for members, "[<index>]" for elements.
class DuplicateKeys : public nlohmann::json_sax<Value> {
 public:
  // The empty path names the top value. A second "count" in the first pair is found as
  // {".5:pairs[0]", "count"}.
  bool repeated(const std::string& path, std::string_view key) const {
    return found_.contains({path, std::string(key)});
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // The parser reports a key before its value, so the key is also kept in the frame, where
  // child_path finds it if the value turns out to be an object or array.
  bool key(string_t& key) override {
    auto& frame = stack_.back();
    if (!frame.keys.insert(key).second) found_.insert({frame.path, key});
    frame.key = key;
    return true;
  }
  // Returning false makes sax_parse return false, which parse_local_file turns into a refusal.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // One object or array that is still open. `keys` and `key` serve objects, `index` serves arrays.
  struct Frame {
    bool object;
    std::string path;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;
  };

  // Must run before the new frame is pushed, because it reads the parent from the back of the
  // stack. In an array it also moves the index on, so a second call for the same child would give
  // the wrong name.
  std::string child_path() {
    if (stack_.empty()) return {};
    auto& parent = stack_.back();
    if (parent.object) return parent.path + member_path(parent.key);
    return parent.path + element_path(parent.index++);
  }
  // Scalars have no path but take up a place in an array: in [1,{"a":2}] the object must be named
  // "[1]", which needs the index advanced by the 1 before it.
  bool scalar() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
    return true;
  }
  bool open(bool object) {
    auto path = child_path();
    stack_.push_back({object, std::move(path), {}, {}, 0});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  std::set<std::pair<std::string, std::string>> found_;
};

// Looks just at the five keys a pair is read from, so a repeat of another key in a pair does no
// harm. A pair written as an array has no keys and passes. Call it once pairs_from_json has
// accepted `pairs`.
bool pairs_repeat_keys(const DuplicateKeys& duplicates, const std::string& pairs_path, const Value& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i)
    for (const char* key : {"id", "heard", "meant", "count", "lastAt"})
      if (duplicates.repeated(pairs_path + element_path(i), key)) return true;
  return false;
}

// Takes the object form or the array form [words, pairs]. A part that is absent leaves its list
// empty; a part that is present but unreadable, null included, refuses the whole file, so a
// damaged list is not mistaken for an empty one. `duplicates` must come from the same text as
// `value`.
std::optional<LocalFile> read_file_value(const Value& value, const DuplicateKeys& duplicates) {
  const Value* words = nullptr;
  const Value* pairs = nullptr;
  std::string pairs_path;
  if (value.is_object()) {
    if (duplicates.repeated("", "words") || duplicates.repeated("", "pairs")) return std::nullopt;
    if (auto it = value.find("words"); it != value.end()) words = &*it;
    if (auto it = value.find("pairs"); it != value.end()) pairs = &*it;
    pairs_path = member_path("pairs");
  } else if (value.is_array() && value.size() <= 2) {
    if (value.size() > 0) words = &value[0];
    if (value.size() > 1) pairs = &value[1];
    // The name element_path gives the second element, so repeats inside pairs are found in the
    // array form too.
    pairs_path = "[1]";
  } else {
    return std::nullopt;
  }
  LocalFile file;
  if (words) {
    auto read = strings_from_json(*words);
    if (!read) return std::nullopt;
    file.words = std::move(*read);
  }
  if (pairs) {
    auto read = pairs_from_json(*pairs);
    if (!read || pairs_repeat_keys(duplicates, pairs_path, *pairs)) return std::nullopt;
    file.pairs = std::move(*read);
  }
  return file;
}

// A clock set before 1970 gives 0; cast directly, the negative count would wrap to a huge time and
// sort as the newest.
std::uint64_t wall_clock_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The file as it stands, and whether something was there that could not be
// read or parsed.
struct Loaded {
  LocalFile file;
  bool unparsable = false;
};

// A missing file is an ordinary empty start. Other read errors and texts that do not parse are
// marked, so that store does not overwrite them.
Loaded load_for_change(const fs::path& path) {
  auto text = common::read_file(path);
  if (!text) return {{}, text.error() != std::errc::no_such_file_or_directory};
  auto file = parse_local_file(*text);
  if (!file) return {{}, true};
  return {std::move(*file), false};
}

// Writes `file` in place of what was loaded; a file that did not parse is
// first moved aside as "<name>.bad-<unix ms>" so nothing the person wrote is lost.
std::expected<void, std::error_code> store(const fs::path& path, const Loaded& loaded, const LocalFile& file) {
  // If the move fails, the error is returned before anything is written and the old file stays
  // where it is.
  if (loaded.unparsable) {
    std::error_code error;
    fs::rename(path, fs::path(path) += (".bad-" + std::to_string(wall_clock_ms())), error);
    if (error) return std::unexpected(error);
  }
  return save_local_file(path, file);
}

// Covers the ASCII comma and the full-width one, U+FF0C. Tabs and line breaks are control
// characters and so count too.
bool is_forbidden(char32_t c) { return common::unicode::is_control(c) || c == U',' || c == U'\uFF0C'; }

// Code points from U+10000 up take two UTF-16 units, so 59 letters and one emoji make 61.
std::size_t utf16_length(std::u32string_view text) {
  std::size_t length = 0;
  for (char32_t c : text) length += c >= 0x10000 ? 2 : 1;
  return length;
}

// Stops at the first entry that breaks a rule. The number of words is checked after the loop, so
// repeats and blank entries do not count towards it, and a bad word late in an overlong list is
// reported before the list's length.
std::expected<std::vector<std::string>, WordsError> clean_words(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const auto& entry : entries) {
    auto trimmed = common::unicode::to_code_points(common::unicode::trim(entry));
    // Tested on the trimmed entry before white space is collapsed: a tab at either end is
    // harmless, while one inside must be refused and not quietly become a space.
    if (std::ranges::any_of(trimmed, is_forbidden))
      return std::unexpected(WordsError{WordsError::Kind::BadWord, entry});
    auto word = collapse_white_space(entry);
    if (word.empty()) continue;
    if (utf16_length(common::unicode::to_code_points(word)) > kMaxWordLength)
      return std::unexpected(WordsError{WordsError::Kind::TooLong, word});
    // Repeats are judged by lower-cased text and the first spelling wins: "Kubectl", "kubectl"
    // leaves "Kubectl".
    if (seen.insert(common::unicode::to_lower(word)).second) kept.push_back(std::move(word));
  }
  if (kept.size() > kMaxWords) return std::unexpected(WordsError{WordsError::Kind::TooMany, {}});
  return kept;
}

// The stored pairs while learned pairs are added one after another: the first
// stored pair (in list order) with a given heard text, or with a given heard
// and meant text, is found by the lower-cased texts instead of by walking the
// list, so that adding any number of pairs costs time linear in their number.
class PairLearner {
 public:
  // Adding in list order makes positions match the stored order, which "first" relies on. Stored
  // pairs that share a heard text are kept as they are, not merged.
  explicit PairLearner(std::vector<Pair> pairs) {
    for (auto& pair : pairs) add(std::move(pair));
  }

  // A learned pair that reverses a stored one (its heard is the stored meant
  // and its meant the stored heard, ignoring case) removes it; one whose heard
  // is stored updates that pair; any other is added.
  void learn(HeardMeantView learned, std::uint64_t now) {
    std::string heard = common::unicode::to_lower(learned.heard), meant = common::unicode::to_lower(learned.meant);
    // The reversal is looked up first, with the texts swapped. Stored "jason" for "JSON" and
    // learned "JSON" for "Jason" gives the key ("jason", "json"), which finds the stored pair; it
    // goes and the learned one is not added.
    if (auto reversed = first_of(by_both_, std::pair(meant, heard))) {
      forget(*reversed);
      return;
    }
    auto known = first_of(by_heard_, heard);
    if (!known) {
      // Six random bytes make an id of twelve hex digits.
      add({common::hex_string(common::random_bytes(6)), std::string(learned.heard), std::string(learned.meant), 1,
           now});
      return;
    }
    Entry& entry = entries_[*known];
    // The same correction again raises the count and keeps the stored spelling. A different
    // meaning takes the pair over and starts its count at 1, while its id and heard text stay.
    if (entry.meant_key == meant) {
      ++entry.pair.count;
    } else {
      // The position must leave the index under the old meant_key before that key is overwritten,
      // or a later reversal would still match the old meaning. by_heard_ needs no change, as the
      // heard text stays.
      by_both_[{entry.heard_key, entry.meant_key}].erase(*known);
      entry.pair.meant = learned.meant;
      entry.meant_key = std::move(meant);
      by_both_[{entry.heard_key, entry.meant_key}].insert(*known);
      entry.pair.count = 1;
    }
    entry.pair.last_at = now;
  }

  // The pairs left, in their order.
  std::vector<Pair> take() {
    // Moves the pairs out, so the learner is not to be used afterwards.
    std::vector<Pair> pairs;
    for (auto& entry : entries_)
      if (!entry.gone) pairs.push_back(std::move(entry.pair));
    return pairs;
  }

 private:
  // A removed pair is flagged and stays in the vector, because erasing it would shift the
  // positions both maps hold.
  struct Entry {
    Pair pair;
    std::string heard_key, meant_key;  // lower-cased
    bool gone = false;
  };
  // Removal can leave an empty set under a key, so an empty set counts as not found. The sets are
  // ordered, so their first element is the earliest pair in the list.
  template <typename Map, typename Key>
  static std::optional<std::size_t> first_of(const Map& map, const Key& key) {
    auto found = map.find(key);
    if (found == map.end() || found->second.empty()) return std::nullopt;
    return *found->second.begin();
  }

  // The position is taken before the push, when the size equals the index the entry will get.
  void add(Pair pair) {
    std::size_t at = entries_.size();
    Entry entry{std::move(pair), {}, {}, false};
    entry.heard_key = common::unicode::to_lower(entry.pair.heard);
    entry.meant_key = common::unicode::to_lower(entry.pair.meant);
    by_heard_[entry.heard_key].insert(at);
    by_both_[{entry.heard_key, entry.meant_key}].insert(at);
    entries_.push_back(std::move(entry));
  }

  void forget(std::size_t at) {
    Entry& entry = entries_[at];
    by_heard_[entry.heard_key].erase(at);
    by_both_[{entry.heard_key, entry.meant_key}].erase(at);
    entry.gone = true;
  }

  std::vector<Entry> entries_;
  // Positions in entries_, lowest first.
  std::map<std::string, std::set<std::size_t>> by_heard_;
  std::map<std::pair<std::string, std::string>, std::set<std::size_t>> by_both_;
};

}  // namespace

const char* WordsError::code() const {
  switch (kind) {
    case Kind::BadWord:
      return "bad_word";
    case Kind::TooLong:
      return "word_too_long";
    case Kind::TooMany:
      return "too_many_words";
  }
  return "bad_word";
}

std::string describe_words_error(const WordsError& error) {
  switch (error.kind) {
    case WordsError::Kind::BadWord:
      return "Put one word or phrase per line, without commas.";
    // Quotes the first 20 code points, cut before encoding so that no UTF-8 sequence is split. One
    // is added to the limit because the sentence says "under".
    case WordsError::Kind::TooLong: {
      auto head = common::unicode::to_code_points(error.word).substr(0, 20);
      return "Keep each word under " + std::to_string(kMaxWordLength + 1) + " characters: \"" +
             common::unicode::to_utf8(head) + "\u2026\" is longer.";
    }
    case WordsError::Kind::TooMany:
      return "Keep at most " + std::to_string(kMaxWords) + " words.";
  }
  return {};
}

// The ordered JSON type keeps keys in the order given here, which is part of the file's exact
// form.
std::string serialise_local_file(const LocalFile& file) {
  common::json::Ordered pairs = common::json::Ordered::array();
  for (const auto& pair : file.pairs)
    pairs.push_back(common::json::Ordered{{"id", pair.id},
                                          {"heard", pair.heard},
                                          {"meant", pair.meant},
                                          {"count", pair.count},
                                          {"lastAt", pair.last_at}});
  common::json::Ordered words = common::json::Ordered::array();
  for (const auto& word : file.words) words.push_back(word);
  return common::json::write_pretty(common::json::Ordered{{"words", std::move(words)}, {"pairs", std::move(pairs)}});
}

std::optional<LocalFile> parse_local_file(std::string_view text) {
  auto value = common::json::read(text);
  if (!value) return std::nullopt;
  // The value tree holds one value per key and so cannot show a repeat; the second pass over the
  // text finds them.
  DuplicateKeys duplicates;
  if (!Value::sax_parse(text, &duplicates)) return std::nullopt;
  return read_file_value(*value, duplicates);
}

// Takes no lock, since a save replaces the file whole. While store has an unparsable file moved
// aside the path is missing, which reads as empty just as the broken file did.
LocalFile load_local_file(const fs::path& path) {
  auto text = common::read_file(path);
  if (!text) return {};
  return parse_local_file(*text).value_or(LocalFile{});
}

std::expected<void, std::error_code> save_local_file(const fs::path& path, const LocalFile& file) {
  std::error_code error;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(error);
  }
  common::AtomicWrite how;
  // Turns "words.json" into "words.tmp-<pid>". The pid keeps processes apart; threads of one
  // process share the name, so changes made here rely on the mutex in ChangeLock.
  how.temp = fs::path(path).replace_extension("tmp-" + std::to_string(::getpid()));
  how.mode = 0600;
  return common::write_file_atomically(path, serialise_local_file(file), how);
}

void remove_stale_temporary_files(const fs::path& path) {
  // Must match the temporary name save_local_file builds: stem, then ".tmp-".
  auto prefix = path.stem().native() + ".tmp-";
  auto folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  common::remove_stale_temporaries(folder,
                                   [&](std::string_view name) { return common::writer_of(name, prefix, false); });
}

std::expected<std::vector<std::string>, SaveWordsError> save_words(const fs::path& path,
                                                                   const std::vector<std::string>& entries) {
  // Done before the lock is taken, so a refused list creates no folder, lock file or vocabulary
  // file.
  auto words = clean_words(entries);
  if (!words) return std::unexpected(words.error());
  ChangeLock lock(path);
  auto loaded = load_for_change(path);
  LocalFile changed = loaded.file;
  changed.words = *words;
  auto stored = store(path, loaded, changed);
  if (!stored) return std::unexpected(stored.error());
  return std::move(*words);
}

std::expected<std::size_t, std::error_code> add_learned_pairs(const fs::path& path, const HeardMeantList& pairs) {
  ChangeLock lock(path);
  auto loaded = load_for_change(path);
  // Nothing to learn means no write, so even an unparsable file stays in place.
  if (pairs.empty()) return loaded.file.pairs.size();
  auto now = wall_clock_ms();
  LocalFile changed = loaded.file;
  PairLearner learner(std::move(changed.pairs));
  for (HeardMeantView learned : pairs) learner.learn(learned, now);
  changed.pairs = learner.take();
  // Pairs touched in this call share one time, so the stable sort puts them first in their list
  // order, with new ones last among them. The cut below then drops the oldest pairs from the end.
  std::ranges::stable_sort(changed.pairs, std::greater{}, &Pair::last_at);
  if (changed.pairs.size() > kMaxStoredPairs) changed.pairs.resize(kMaxStoredPairs);
  if (auto stored = store(path, loaded, changed); !stored) return std::unexpected(stored.error());
  return changed.pairs.size();
}

std::expected<std::size_t, std::error_code> forget_pair(const fs::path& path, const std::optional<std::string>& id) {
  ChangeLock lock(path);
  auto loaded = load_for_change(path);
  LocalFile changed = loaded.file;
  // Ids are compared exactly, and pairs sharing the id go together. Without an id, the exchange
  // empties the list and the size is taken from the old one it returns.
  auto removed = id ? std::erase_if(changed.pairs, [&](const Pair& pair) { return pair.id == *id; })
                    : std::exchange(changed.pairs, {}).size();
  // An unparsable file loads with no pairs, so it ends here and is not moved aside.
  if (removed == 0) return 0;
  if (auto stored = store(path, loaded, changed); !stored) return std::unexpected(stored.error());
  return removed;
}

}  // namespace speech
