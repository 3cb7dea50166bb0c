// What the updater's file digests share: an owning OpenSSL digest context and
// the size of one read.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>

namespace updater {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

inline constexpr std::size_t kDigestReadChunk = 1 << 20;

}  // namespace updater
