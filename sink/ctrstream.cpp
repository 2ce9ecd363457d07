/*
 * Wraps one OpenSSL cipher context, created in the constructor and freed in the destructor: Begin
 * loads key and IV, Update decrypts fragments in stream order, and Clear drops the key.
 */
#include "ctrstream.h"

#include <openssl/evp.h>

#include <climits>

namespace Dravo {

CtrStream::CtrStream() : mCtx(EVP_CIPHER_CTX_new()) {}

CtrStream::~CtrStream()
{
    EVP_CIPHER_CTX_free(mCtx);
}

bool CtrStream::Begin(const unsigned char* key, const unsigned char* iv)
{
    return mCtx != nullptr && key != nullptr && iv != nullptr &&
           EVP_DecryptInit_ex(mCtx, EVP_aes_128_ctr(), nullptr, key, iv) == 1;
}

bool CtrStream::Update(const unsigned char* in, size_t len, unsigned char* out)
{
    // OpenSSL takes the length as an int, so a larger one is refused before the cast.
    if (mCtx == nullptr || len > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    int outLen = 0;
    return EVP_DecryptUpdate(mCtx, out, &outLen, in, static_cast<int>(len)) == 1 &&
           static_cast<size_t>(outLen) == len;
}

void CtrStream::Clear()
{
    if (mCtx != nullptr) {
        // The expanded key gives the key back: it goes with the session.
        EVP_CIPHER_CTX_reset(mCtx);
    }
}

} // namespace Dravo
