#ifndef MIRAVO_DRAVOAUTH_H
#define MIRAVO_DRAVOAUTH_H

#include <cstddef>

namespace Dravo {

// The session cipher: a sealed buffer is a fresh 16-byte random IV followed by
// the AES-128-CTR ciphertext (the IV is the initial big-endian counter block).
// Mode 1 is the only mode. The object holds no state and is thread-safe.
class DravoAuth {
public:
    static DravoAuth* GetInstance();

    // out must hold inLen + 16 bytes; *outLen = inLen + 16.
    bool DravoEncryptData(int alg, const unsigned char* key, const char* in, int inLen, char* out,
                          int* outLen) const;
    // inLen must be above 16; out must hold inLen - 16 bytes; *outLen = inLen - 16.
    bool DravoDecryptData(int alg, const unsigned char* key, const char* in, int inLen, char* out,
                          int* outLen) const;

    unsigned GetVersion() const;
    bool GetEncryptInfo(char* buf, int size) const;
    int GetEncryptMatch(const char* name, unsigned long len) const;
    bool GetAESIv(unsigned char* iv, int len) const;
    bool ProduceRandSeed() const;
    bool GetDevRandBytes(char* buf, int len) const;
    int AES_128Encry(const unsigned char* in, int inLen, const unsigned char* key,
                     const unsigned char* iv, unsigned char* out, int* outLen) const;
    int AES_128Decrypt(const unsigned char* in, int inLen, const unsigned char* key,
                       const unsigned char* iv, unsigned char* out, int* outLen) const;
};

void StrlwrRelease(char* buf, int len);

} // namespace Dravo

#endif
