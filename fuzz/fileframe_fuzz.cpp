// The file-data frame decoder on a byte buffer. The first input byte picks what the rest is: the
// frame body as it came off the connection; a plaintext this harness seals with the key; or an
// offset and a chunk that it seals with the chunk's true digest, as the phone does. The top bit of
// that byte asks for a small output buffer instead of a full one.
// Every body is also opened here with OpenSSL alone, so an accepted frame must give back exactly
// the offset, check code and chunk it holds, within the frame's and the buffer's bounds.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "errorcode.h"
#include "fileshare/filesharesession.h"
#include "fuzzsupport.h"

namespace {

using Nevra::FileShareSession;
using Bytes = std::vector<unsigned char>;

constexpr unsigned char kKey[FileShareSession::KEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr size_t kHead = 8 + FileShareSession::DIGEST_LEN;

Bytes Ctr(const unsigned char* iv, const unsigned char* in, size_t size)
{
    Bytes out(size + 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, iv) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &len, in, static_cast<int>(size)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    FUZZ_CHECK(ok && static_cast<size_t>(len) == size, "OpenSSL refused the cipher");
    out.resize(size);
    return out;
}

Bytes Sha256(const unsigned char* data, size_t size)
{
    Bytes digest(FileShareSession::DIGEST_LEN);
    unsigned int len = 0;
    FUZZ_CHECK(EVP_Digest(data, size, digest.data(), &len, EVP_sha256(), nullptr) == 1, "no digest");
    return digest;
}

// A fixed IV: the harness must give the same frame for the same input.
Bytes Seal(const Bytes& plain)
{
    Bytes body(FileShareSession::IV_LEN, 0x5A);
    Bytes cipher = Ctr(body.data(), plain.data(), plain.size());
    body.insert(body.end(), cipher.begin(), cipher.end());
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 2 * FileShareSession::MAX_FRAME_LENGTH) {
        return 0;
    }
    const unsigned char mode = data[0] % 3;
    const Bytes rest(data + 1, data + size);
    Bytes body;
    bool trueDigest = false;
    if (mode == 0) {
        body = rest;
    } else if (mode == 1) {
        body = Seal(rest);
    } else {
        // rest: offset (8 bytes, big endian) | chunk
        Bytes offset(rest.begin(), rest.begin() + static_cast<long>(std::min<size_t>(8, rest.size())));
        offset.resize(8, 0);
        Bytes chunk(rest.begin() + static_cast<long>(std::min<size_t>(8, rest.size())), rest.end());
        Bytes plain = offset;
        Bytes digest = Sha256(chunk.data(), chunk.size());
        plain.insert(plain.end(), digest.begin(), digest.end());
        plain.insert(plain.end(), chunk.begin(), chunk.end());
        body = Seal(plain);
        trueDigest = true;
    }

    const size_t bufferSize =
        (data[0] & 0x80) != 0 ? (data[0] & 0x7F) * 33u : static_cast<size_t>(FileShareSession::MAX_FRAME_LENGTH);
    // Exactly bufferSize bytes on the heap, so that a write past them is a sanitizer report.
    std::vector<unsigned char> buffer(std::max<size_t>(bufferSize, 1), 0xEE);
    FileShareSession::FileDataHead head;
    const int ret =
        FileShareSession::DecodeFrame(kKey, body.data(), body.size(), buffer.data(), bufferSize, head);

    const bool sizeFits =
        body.size() >= FileShareSession::FRAME_OVERHEAD && body.size() <= FileShareSession::MAX_FRAME_LENGTH;
    const size_t chunkLen = sizeFits ? body.size() - FileShareSession::FRAME_OVERHEAD : 0;
    const bool expectAccept = sizeFits && chunkLen <= bufferSize;
    FUZZ_CHECK((ret == Nevra::ErrorCode::CommonStatus::ACTION_SUCCESS) == expectAccept,
               "frame of %zu bytes into a buffer of %zu: returned %d", body.size(), bufferSize, ret);
    if (!expectAccept) {
        return 0;
    }

    FUZZ_CHECK(head.dataLength >= 0 && static_cast<size_t>(head.dataLength) == chunkLen &&
                   chunkLen <= FileShareSession::MAX_FRAME_LENGTH - FileShareSession::FRAME_OVERHEAD,
               "chunk length %d for a frame of %zu bytes", head.dataLength, body.size());
    const Bytes plain = Ctr(body.data(), body.data() + FileShareSession::IV_LEN, body.size() - FileShareSession::IV_LEN);
    unsigned long long offset = 0;
    for (size_t i = 0; i < 8; ++i) {
        offset = (offset << 8) | plain[i];
    }
    FUZZ_CHECK(head.offset == offset, "offset %llu, the frame says %llu", head.offset, offset);
    FUZZ_CHECK(std::memcmp(head.checkCode, plain.data() + 8, FileShareSession::DIGEST_LEN) == 0,
               "check code differs from the frame's");
    FUZZ_CHECK(std::equal(plain.begin() + static_cast<long>(kHead), plain.end(), buffer.begin()),
               "chunk differs from the frame's");
    if (trueDigest) {
        const Bytes digest = Sha256(buffer.data(), chunkLen);
        FUZZ_CHECK(std::memcmp(digest.data(), head.checkCode, FileShareSession::DIGEST_LEN) == 0,
                   "the chunk's digest does not match its check code");
    }
    return 0;
}
