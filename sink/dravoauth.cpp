/*
 * Seals and opens session buffers with AES-128 in CTR mode, keeping the IV in front of the
 * ciphertext. Sealing draws the IV from OpenSSL's random generator, which is first reseeded from
 * /dev/random if it reports itself unready; opening reads the IV back from the first 16 bytes.
 * Both directions end in one shared EVP routine that differs only in the calls it picks. The
 * remaining calls write out the cipher's name or test a given name against it.
 */
#include "dravoauth.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "voltc.h"
#include "sinklog.h"

namespace Dravo {

namespace {
// The CTR counter block is one AES block, 16 bytes whatever the key length.
constexpr int kIvLen = 16;
constexpr int kMaxTries = 9;

enum AesStatus {
    AES_OK = 0,
    AES_NULL_ARG = 1,
    AES_NO_CONTEXT = 2,
    AES_INIT_FAILED = 3,
    AES_UPDATE_FAILED = 4,
    AES_FINAL_FAILED = 5,
};

// Returns AES_OK or the code of the step that failed, and writes *outLen only on success. The key
// must hold 16 bytes and out at least inLen, since CTR keeps the length: 100 bytes in give 100
// bytes out.
int AesCtr(bool encrypt, const unsigned char* in, int inLen, const unsigned char* key, const unsigned char* iv,
           unsigned char* out, int* outLen)
{
    if (in == nullptr || key == nullptr || iv == nullptr || out == nullptr || outLen == nullptr || inLen < 0) {
        return AES_NULL_ARG;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return AES_NO_CONTEXT;
    }
    int status = AES_OK;
    int len = 0;
    int finalLen = 0;
    int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv);
    if (ok != 1) {
        status = AES_INIT_FAILED;
    } else if ((encrypt ? EVP_EncryptUpdate(ctx, out, &len, in, inLen)
                        : EVP_DecryptUpdate(ctx, out, &len, in, inLen)) != 1) {
        status = AES_UPDATE_FAILED;
    } else if ((encrypt ? EVP_EncryptFinal_ex(ctx, out + len, &finalLen)
                        : EVP_DecryptFinal_ex(ctx, out + len, &finalLen)) != 1) {
        status = AES_FINAL_FAILED;
    } else {
        *outLen = len + finalLen;
    }
    // Every path after the allocation meets here, so the context, which holds key material, is
    // released on failure too.
    EVP_CIPHER_CTX_free(ctx);
    return status;
}
} // namespace

DravoAuth* DravoAuth::GetInstance()
{
    static DravoAuth instance;
    return &instance;
}

// The IV is copied to the front last, once the cipher has succeeded, and *outLen is set after
// that. A false return therefore leaves *outLen untouched, though out may already hold ciphertext.
// With inLen 84 the result is 100 bytes.
bool DravoAuth::DravoEncryptData(int alg, const unsigned char* key, const char* in, int inLen, char* out,
                                 int* outLen) const
{
    if (alg != 1) {
        MIRAVO_LOGD("encrypt not CTR for extension");
        return false;
    }
    if (key == nullptr || in == nullptr || out == nullptr || outLen == nullptr || inLen <= 0) {
        MIRAVO_LOGD("encrypt para error");
        return false;
    }
    unsigned char iv[kIvLen];
    // Reusing an IV under the same key would repeat the CTR keystream, so a failed draw ends the
    // call.
    if (!GetAESIv(iv, kIvLen)) {
        MIRAVO_LOGE("get session IV error.");
        return false;
    }
    // The ciphertext goes straight behind the IV: no temporary copy of the data.
    int enLen = 0;
    int status = AES_128Encry(reinterpret_cast<const unsigned char*>(in), inLen, key, iv,
                              reinterpret_cast<unsigned char*>(out) + kIvLen, &enLen);
    if (status != 0 || enLen != inLen) {
        MIRAVO_LOGD("encrypt error enLen [%u][%u]", static_cast<unsigned>(status), static_cast<unsigned>(enLen));
        return false;
    }
    if (memcpy_s(out, kIvLen, iv, kIvLen) != 0) {
        MIRAVO_LOGD(" memcpy_s failed");
        return false;
    }
    *outLen = inLen + kIvLen;
    return true;
}

bool DravoAuth::DravoDecryptData(int alg, const unsigned char* key, const char* in, int inLen, char* out,
                                 int* outLen) const
{
    if (alg != 1) {
        MIRAVO_LOGD("decrypt not CTR for extension");
        return false;
    }
    // A buffer of exactly 16 bytes is an IV without data and is refused; 17 bytes give one byte of
    // plaintext.
    if (key == nullptr || in == nullptr || out == nullptr || outLen == nullptr || inLen <= kIvLen) {
        MIRAVO_LOGD("decrypt para error");
        return false;
    }
    unsigned char iv[kIvLen];
    if (memcpy_s(iv, sizeof(iv), in, kIvLen) != 0) {
        MIRAVO_LOGD("memcpy_s failed");
        return false;
    }
    int deLen = 0;
    int status = AES_128Decrypt(reinterpret_cast<const unsigned char*>(in) + kIvLen, inLen - kIvLen, key, iv,
                                reinterpret_cast<unsigned char*>(out), &deLen);
    if (status != 0 || deLen != inLen - kIvLen) {
        MIRAVO_LOGD("decrypt error and Len [%u]", static_cast<unsigned>(deLen));
        return false;
    }
    *outLen = inLen - kIvLen;
    return true;
}

unsigned DravoAuth::GetVersion() const
{
    return 1;
}

bool DravoAuth::GetEncryptInfo(char* buf, int size) const
{
    static const char kName[] = "aes128ctr";
    if (buf == nullptr) {
        return false;
    }
    // The copy includes the terminator, 10 bytes in all, so a size below 10 fails. Testing size
    // first keeps a negative value from turning into a huge size_t.
    if (size <= 0 || memcpy_s(buf, static_cast<size_t>(size), kName, sizeof(kName)) != 0) {
        MIRAVO_LOGD(" memcpy_s failed");
        return false;
    }
    return true;
}

// Returns 1 when the lowercased name begins with "aes128ctr", else 0. Just those nine characters
// are compared, so "AES128CTR" matches. The limit of 63 leaves room for the terminator in buf.
int DravoAuth::GetEncryptMatch(const char* name, unsigned long len) const
{
    static const char kName[] = "aes128ctr";
    if (name == nullptr || len < 1 || len > 63) {
        return 0;
    }
    char buf[64] = {0};
    // The name need not be terminated within len; strnlen stops at whichever comes first.
    size_t n = strnlen(name, len);
    if (strncpy_s(buf, sizeof(buf), name, n) != 0) {
        MIRAVO_LOGD(" strncpy_s failed");
        return 0;
    }
    StrlwrRelease(buf, static_cast<int>(n));
    return std::strncmp(buf, kName, sizeof(kName) - 1) == 0 ? 1 : 0;
}

// Fills all len bytes, not just the first 16. Reseeding is tried only when RAND_status does not
// return 1, and if that fails too no IV is produced.
bool DravoAuth::GetAESIv(unsigned char* iv, int len) const
{
    if (iv == nullptr || len < kIvLen) {
        MIRAVO_LOGD("ivLen error");
        return false;
    }
    std::memset(iv, 0, static_cast<size_t>(len));
    if (RAND_status() == 1 || ProduceRandSeed()) {
        return RAND_bytes(iv, len) == 1;
    }
    return false;
}

// The result tells only whether /dev/random delivered the 64 seed bytes; what RAND_poll returns is
// not looked at.
bool DravoAuth::ProduceRandSeed() const
{
    RAND_poll();
    char seed[64];
    bool ok = GetDevRandBytes(seed, sizeof(seed));
    if (ok) {
        RAND_seed(seed, sizeof(seed));
    }
    // OPENSSL_cleanse is used because a plain memset on a local about to go out of scope may be
    // optimised away.
    OPENSSL_cleanse(seed, sizeof(seed));
    return ok;
}

bool DravoAuth::GetDevRandBytes(char* buf, int len) const
{
    if (buf == nullptr) {
        MIRAVO_LOGE("null buf input");
        return false;
    }
    int fd = open("/dev/random", O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        MIRAVO_LOGE("Failed to open /dev/random, error code: %s", std::strerror(errno));
        return false;
    }
    int got = 0;
    int failures = 0;
    while (got < len) {
        ssize_t r = read(fd, buf + got, static_cast<size_t>(len - got));
        if (r > 0) {
            got += static_cast<int>(r);
            failures = 0;
            continue;
        }
        // An interrupted read or an empty non-blocking pool is not counted as a failure: the loop
        // sleeps one millisecond and tries again.
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            usleep(1000);
            continue;
        }
        // Counts end-of-file and other errors in a row. Any successful read resets the count, and
        // the ninth consecutive failure gives up.
        if (++failures >= kMaxTries) {
            MIRAVO_LOGE("get random number failed, out of try times.");
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

int DravoAuth::AES_128Encry(const unsigned char* in, int inLen, const unsigned char* key, const unsigned char* iv,
                            unsigned char* out, int* outLen) const
{
    return AesCtr(true, in, inLen, key, iv, out, outLen);
}

int DravoAuth::AES_128Decrypt(const unsigned char* in, int inLen, const unsigned char* key,
                              const unsigned char* iv, unsigned char* out, int* outLen) const
{
    return AesCtr(false, in, inLen, key, iv, out, outLen);
}

void StrlwrRelease(char* buf, int len)
{
    if (buf == nullptr || len <= 0) {
        return;
    }
    // Runs to the terminator, so buf must be NUL-terminated. The cast matters because tolower is
    // undefined for negative char values.
    for (char* p = buf; *p != '\0'; ++p) {
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
}

} // namespace Dravo
