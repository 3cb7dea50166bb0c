// SHA-256 of byte streams and files, as lower-case hexadecimal text.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace speech {

// An incremental SHA-256 over OpenSSL's EVP interface; one owner, one thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const char> bytes);
  // The digest of everything fed so far; the hasher is spent afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Reads the file in 1 MiB pieces; the error is the read's.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace speech
