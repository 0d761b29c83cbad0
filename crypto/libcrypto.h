// libcrypto as the rest of the code sees it: owners for its objects and its
// errors as std::error_code values.
#ifndef DHGREET_CRYPTO_LIBCRYPTO_H_
#define DHGREET_CRYPTO_LIBCRYPTO_H_

#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "crypto/errors.h"

namespace dhgreet {

// Owns a libcrypto object and frees it with `free`, which for contexts also
// wipes the keys they hold.
template <class T, void (*free)(T*)>
struct CryptoFree {
  void operator()(T* object) const { free(object); }
};
template <class T, void (*free)(T*)>
using CryptoPtr = std::unique_ptr<T, CryptoFree<T, free>>;

using CipherContext = CryptoPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// The error of the most recent failed libcrypto call on this thread (its
// queue is emptied), or `fallback` when libcrypto queued none. The
// description is libcrypto's own text.
std::error_code cryptoError(CryptoErrc fallback = CryptoErrc::cryptoFailed);

}  // namespace dhgreet

#endif  // DHGREET_CRYPTO_LIBCRYPTO_H_
