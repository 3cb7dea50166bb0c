// minisign verification over OpenSSL's Ed25519 and BLAKE2b-512.
#include "updater/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/base64.h"
#include "common/child_process.h"
#include "common/unicode.h"
#include "digest_context.h"

namespace updater {
namespace {

// Parses minisign key and signature files and checks a package against them with Ed25519. Callers
// first turn the base64-wrapped files into a PublicKey and a Signature, then call verify_file, or
// verify_digest when they already hold the package's BLAKE2b-512. Both check the key id and the
// signature over the trusted comment before the package's own signature, and return the comment
// only when everything verified. signed_version then extracts the version from that comment, so it
// should be given only a verified one.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kVersionToken = "version:";
// Two bytes of algorithm, eight of key id, then the Ed25519 key: 42 in all. A signature has the
// same ten-byte head before its 64 bytes, making 74.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::unexpected<MinisignError> fail(MinisignFailure kind, std::string detail) {
  return std::unexpected(MinisignError{kind, std::move(detail)});
}

// The decoded file as lines without their ends.
std::expected<std::vector<std::string>, MinisignError> decoded_lines(std::string_view base64_file, const char* what) {
  auto bytes = common::decode_base64(base64_file);
  if (!bytes) return fail(MinisignFailure::NotBase64, std::string(what) + " is not base64");
  std::string text(bytes->begin(), bytes->end());
  if (!common::unicode::is_valid_utf8(text)) return fail(MinisignFailure::NotText, std::string(what) + " is not text");
  std::vector<std::string> lines;
  std::size_t at = 0;
  // A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
  // Callers therefore check the count before indexing.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Accepts files with CRLF ends; a '\r' left on the trusted comment would also break its
    // signature.
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

// Gives nullopt both for bad base64 and for a wrong length; the parsers decode once more on
// failure to tell the two apart in their error.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view line) {
  auto bytes = common::decode_base64(line);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing, which is also why the message goes
  // through the one-shot EVP_DigestVerify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results, a mismatch or an OpenSSL error, both come out as
  // false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Hashes from the descriptor's current position to the end, in chunks, so memory use doesn't grow
// with the package. verify_file passes a descriptor it has just opened, which starts at 0.
std::expected<std::array<std::uint8_t, 64>, MinisignError> blake2b_of(int fd) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return fail(MinisignFailure::Unreadable, "BLAKE2b-512 is not available");
  std::vector<std::uint8_t> chunk(kDigestReadChunk);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(MinisignFailure::Unreadable, std::string("the package cannot be read: ") + std::strerror(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 64> digest;
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  return digest;
}

// Legacy signatures sign the whole file: it is mapped, not read into memory.
std::expected<bool, MinisignError> verify_whole_file(const PublicKey& key, const Signature& sig, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(MinisignFailure::Unreadable, "the package cannot be read");
  std::size_t size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is checked as an empty message instead.
  if (size == 0) return ed25519_verify(key, {}, sig.signature);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return fail(MinisignFailure::Unreadable, "the package cannot be mapped");
  // The result is kept in a variable so that the mapping is released on both outcomes.
  bool ok = ed25519_verify(key, {static_cast<const std::uint8_t*>(map), size}, sig.signature);
  ::munmap(map, size);
  return ok;
}

}  // namespace

// Base64 is undone twice: once for the whole key file, then for its second line, which holds the
// key itself.
std::expected<PublicKey, MinisignError> parse_public_key(std::string_view base64_file) {
  auto lines = decoded_lines(base64_file, "the public key");
  if (!lines) return std::unexpected(lines.error());
  if (lines->size() < 2 || !(*lines)[0].starts_with(kUntrusted))
    return fail(MinisignFailure::Malformed, "the public key is not a minisign key file");
  auto raw = decode_exact<kKeyBytes>((*lines)[1]);
  if (!raw) {
    if (!common::decode_base64((*lines)[1])) return fail(MinisignFailure::NotBase64, "the public key is not base64");
    return fail(MinisignFailure::Malformed, "the public key has the wrong length");
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail(MinisignFailure::UnsupportedAlgorithm, "the public key is not Ed25519");
  PublicKey key;
  // Bytes 0 and 1 were the algorithm, 2 to 9 are the key id and 10 to 41 the key.
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<Signature, MinisignError> parse_signature(std::string_view base64_file) {
  auto lines = decoded_lines(base64_file, "the signature");
  if (!lines) return std::unexpected(lines.error());
  // Expects four lines: untrusted comment, signature, trusted comment, global signature. The count
  // is tested first so that the indexing stays in range; further lines are ignored.
  if (lines->size() < 4 || !(*lines)[0].starts_with(kUntrusted) || !(*lines)[2].starts_with(kTrusted))
    return fail(MinisignFailure::Malformed, "the signature is not a minisign signature file");
  auto raw = decode_exact<kSignatureBytes>((*lines)[1]);
  auto global = decode_exact<64>((*lines)[3]);
  if (!raw || !global) {
    if (!common::decode_base64((*lines)[1]) || !common::decode_base64((*lines)[3]))
      return fail(MinisignFailure::NotBase64, "the signature is not base64");
    return fail(MinisignFailure::Malformed, "the signature has the wrong length");
  }
  Signature sig;
  // "ED" marks a signature over the file's BLAKE2b-512 digest, "Ed" one over the file itself. This
  // choice decides which path verify_file takes and whether verify_digest can be used.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    sig.prehashed = false;
  else
    return fail(MinisignFailure::UnsupportedAlgorithm, "the signature's algorithm is not supported");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Stored without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = (*lines)[2].substr(kTrusted.size());
  sig.global_signature = *global;
  return sig;
}

namespace {

// The key id, then the global signature over the trusted comment.
std::expected<void, MinisignError> verify_comment(const PublicKey& key, const Signature& sig) {
  // The id only selects the error: a package signed with a different key is reported as such
  // rather than as a bad signature.
  if (key.key_id != sig.key_id) return fail(MinisignFailure::OtherKey, "the package was signed with another key");
  // The signed message is the 64 signature bytes followed by the comment, so a 20-byte comment
  // makes 84 bytes. This ties the comment to this one signature; moved to another package's
  // signature, it would not verify.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key, global_message, sig.global_signature))
    return fail(MinisignFailure::BadSignature, "the trusted comment's signature does not verify");
  return {};
}

}  // namespace

std::expected<std::string, MinisignError> verify_file(const PublicKey& key, const Signature& sig,
                                                      const std::filesystem::path& file) {
  // Done before the file is opened, so a wrong key or an altered comment is refused without
  // reading the package.
  if (auto comment = verify_comment(key, sig); !comment) return std::unexpected(comment.error());
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd)
    return fail(MinisignFailure::Unreadable, std::string("the package cannot be opened: ") + std::strerror(errno));
  bool ok = false;
  if (sig.prehashed) {
    auto digest = blake2b_of(fd.get());
    if (!digest) return std::unexpected(digest.error());
    ok = ed25519_verify(key, *digest, sig.signature);
  } else {
    auto whole = verify_whole_file(key, sig, fd.get());
    if (!whole) return std::unexpected(whole.error());
    ok = *whole;
  }
  if (!ok) return fail(MinisignFailure::BadSignature, "the package's signature does not verify");
  return sig.trusted_comment;
}

// The digest must be the BLAKE2b-512 of the whole package, which the caller vouches for; no file
// is read here. Legacy signatures are refused because they can't be checked from a digest.
std::expected<std::string, MinisignError> verify_digest(const PublicKey& key, const Signature& sig,
                                                        const std::array<std::uint8_t, 64>& digest) {
  if (!sig.prehashed)
    return fail(MinisignFailure::UnsupportedAlgorithm, "the signature is over the whole file, not its digest");
  if (auto comment = verify_comment(key, sig); !comment) return std::unexpected(comment.error());
  if (!ed25519_verify(key, digest, sig.signature))
    return fail(MinisignFailure::BadSignature, "the package's signature does not verify");
  return sig.trusted_comment;
}

// Returns the first non-empty version token between spaces or tabs: "timestamp:1 version:1.2.3"
// gives "1.2.3". A bare "version:" is skipped, and so are the empty tokens that repeated
// separators produce.
std::optional<std::string> signed_version(std::string_view comment) {
  std::size_t at = 0;
  while (at < comment.size()) {
    std::size_t end = comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view token = comment.substr(at, end - at);
    if (token.starts_with(kVersionToken) && token.size() > kVersionToken.size())
      return std::string(token.substr(kVersionToken.size()));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace updater
