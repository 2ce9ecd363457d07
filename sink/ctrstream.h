#ifndef MIRAVO_CTRSTREAM_H
#define MIRAVO_CTRSTREAM_H

#include <cstddef>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Dravo {

// AES-128-CTR over a unit that arrives in fragments: the keystream runs on across
// Update calls, so each fragment is opened straight into its place in the unit.
class CtrStream {
public:
    CtrStream();
    ~CtrStream();
    CtrStream(const CtrStream&) = delete;
    CtrStream& operator=(const CtrStream&) = delete;

    bool Begin(const unsigned char* key, const unsigned char* iv);
    bool Update(const unsigned char* in, size_t len, unsigned char* out);
    // Forgets the key schedule; Update fails until the next Begin.
    void Clear();

private:
    EVP_CIPHER_CTX* mCtx;
};

} // namespace Dravo

#endif
