// The local vocabulary file: its reading, its exact written form and the
// operations that change it. Every read-change-write runs under one
// process-wide lock and an exclusive lock on the sibling file "<name>.lock",
// so neither concurrent requests nor two services sharing the file lose
// each other's updates.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vocab/heard_meant_list.h"
#include "vocab/vocabulary.h"

namespace speech {

// Why `save_words` refused a list.
struct WordsError {
  enum class Kind { BadWord, TooLong, TooMany };
  Kind kind;
  std::string word;  // BadWord: the entry as given; TooLong: the collapsed word

  // "bad_word", "word_too_long" or "too_many_words".
  const char* code() const;
  bool operator==(const WordsError&) const = default;
};

std::string describe_words_error(const WordsError& error);

// The file's bytes: pretty JSON, two-space indentation, no final newline.
std::string serialise_local_file(const LocalFile& file);
// The file's content, or nothing when the text is not a readable vocabulary file.
std::optional<LocalFile> parse_local_file(std::string_view text);

// Never fails: a missing, unreadable or unparsable file reads as empty.
LocalFile load_local_file(const std::filesystem::path& path);
// Replaces the file whole through a sibling temporary file of mode 0600
// ("<stem>.tmp-<pid>").
std::expected<void, std::error_code> save_local_file(const std::filesystem::path& path, const LocalFile& file);
// Removes the temporary files of `path` that a writer killed mid-write left.
void remove_stale_temporary_files(const std::filesystem::path& path);

// Why `save_words` did not save: the list was refused, or the file could not be written.
using SaveWordsError = std::variant<WordsError, std::error_code>;
// Cleans and checks the entries, then replaces the file's words; the words as saved.
std::expected<std::vector<std::string>, SaveWordsError> save_words(const std::filesystem::path& path,
                                                                   const std::vector<std::string>& entries);
// Learns the pairs in order; the number of pairs now in the file.
std::expected<std::size_t, std::error_code> add_learned_pairs(const std::filesystem::path& path,
                                                              const HeardMeantList& pairs);
// Removes the pairs with this id, or every pair without one; the number removed.
std::expected<std::size_t, std::error_code> forget_pair(const std::filesystem::path& path,
                                                        const std::optional<std::string>& id);

}  // namespace speech
