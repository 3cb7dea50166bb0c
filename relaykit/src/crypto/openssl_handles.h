// Owning handles for the OpenSSL objects relaykit uses.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace relaykit::ossl {

// Turns an OpenSSL free function into a deleter type. As the function is part of the type, a
// handle stores no extra pointer, and handles with different free functions are different types:
// SecretBignum clears its number on release, Bignum just frees it.
template <auto Free>
struct Deleter {
  // The pointer type is deduced, so one template fits the handles below; a free function that does
  // not match fails to compile. unique_ptr skips the call for null.
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using Mac = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using SecretBignum = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// A step that cannot fail on valid input failed inside OpenSSL: nothing sound is left to do.
[[noreturn]] inline void fail(const char* what) {
  // The message goes out first because abort runs no destructors and returns to no caller.
  std::fprintf(stderr, "relaykit: %s failed in OpenSSL\n", what);
  std::abort();
}

}  // namespace relaykit::ossl
