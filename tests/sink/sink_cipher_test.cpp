// The session cipher, checked against the openssl command line.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dravoauth.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

using NevraTest::ReadFile;
using NevraTest::RunCommand;
using NevraTest::TempDir;
using NevraTest::ToHex;

// The cipher gets these bytes raw and openssl gets them as hex, so both sides work with one key.
const unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Repeatable test data. Taken modulo 256, i * 131 repeats after 256 bytes, so the i >> 8 term
// shifts the pattern there. Bytes(100, 3) starts with 21, 152, 27.
std::string Bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

// Runs "openssl enc -aes-128-ctr" over data with the given IV.
std::string OpensslCtr(const TempDir& dir, const std::string& data, const unsigned char* iv)
{
    std::string in = dir / "in.bin";
    std::string out = dir / "out.bin";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(in, std::ios::binary) << data;
    int status = -1;
    // No -d is passed: CTR mode XORs the same keystream in both directions, so this one command
    // both seals and opens.
    RunCommand("openssl enc -aes-128-ctr -nosalt -K " + ToHex(kKey, 16) + " -iv " + ToHex(iv, 16) + " -in '" + in +
                   "' -out '" + out + "'",
               &status);
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // a string.
    EXPECT_EQ(status, 0);
    return ReadFile(out);
}

Dravo::DravoAuth& Auth()
{
    return *Dravo::DravoAuth::GetInstance();
}

TEST(SessionCipher, SealedBuffersOpenWithOpenssl)
{
    TempDir dir;
    // Lengths below, at and just above one 16-byte block, then longer runs. 4099 bytes take 257
    // blocks, so the counter's low byte wraps once whatever IV was drawn.
    for (size_t len : {1u, 5u, 16u, 17u, 1000u, 4099u}) {
        SCOPED_TRACE(len);
        std::string plain = Bytes(len, static_cast<unsigned>(len));
        std::vector<char> sealed(len + 16);
        int sealedLen = 0;
        // The sealed form is the 16-byte IV followed by as many cipher bytes as there were plain
        // ones, so 5 bytes become 21.
        ASSERT_TRUE(Auth().DravoEncryptData(1, kKey, plain.data(), static_cast<int>(len), sealed.data(), &sealedLen));
        ASSERT_EQ(sealedLen, static_cast<int>(len) + 16);
        std::string cipher(sealed.data() + 16, len);
        EXPECT_EQ(OpensslCtr(dir, cipher, reinterpret_cast<unsigned char*>(sealed.data())), plain);
    }
}

TEST(SessionCipher, OpensWhatOpensslSealedIncludingCounterCarries)
{
    TempDir dir;
    struct IvCase {
        const char* name;
        unsigned char iv[16];
    };
    const IvCase cases[] = {
        {"plain", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        // The low 64 bits overflow after the first block: the carry must reach the high half.
        {"carry across 64 bits", {0, 0, 0, 0, 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
        {"wrap of all 128 bits", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 100 bytes need seven blocks. In the carry case the low half is at its maximum for the
        // second block and 0 for the third, where the high half must go from 7 to 8.
        std::string plain = Bytes(100, 3);
        std::string sealed = std::string(reinterpret_cast<const char*>(c.iv), 16) + OpensslCtr(dir, plain, c.iv);
        std::vector<char> out(plain.size());
        int outLen = 0;
        ASSERT_TRUE(Auth().DravoDecryptData(1, kKey, sealed.data(), static_cast<int>(sealed.size()), out.data(),
                                            &outLen));
        ASSERT_EQ(outLen, static_cast<int>(plain.size()));
        EXPECT_EQ(std::string(out.data(), out.size()), plain);
    }
}

TEST(SessionCipher, EdgesOfSealingAndOpening)
{
    const char plain[5] = {'h', 'e', 'l', 'l', 'o'};
    char a[21];
    char b[21];
    int la = 0;
    int lb = 0;
    ASSERT_TRUE(Auth().DravoEncryptData(1, kKey, plain, 5, a, &la));
    ASSERT_TRUE(Auth().DravoEncryptData(1, kKey, plain, 5, b, &lb));
    EXPECT_EQ(la, 21);
    EXPECT_NE(std::memcmp(a, b, 16), 0) << "every seal draws a fresh IV";
    // The same text under another IV meets another keystream; five equal bytes by chance would be
    // a 1 in 2^40 event.
    EXPECT_NE(std::memcmp(a + 16, b + 16, 5), 0);
    char out[32];
    int outLen = 0;
    ASSERT_TRUE(Auth().DravoDecryptData(1, kKey, a, la, out, &outLen));
    EXPECT_EQ(outLen, 5);
    EXPECT_EQ(std::memcmp(out, plain, 5), 0);

    EXPECT_FALSE(Auth().DravoDecryptData(1, kKey, a, 16, out, &outLen)) << "an IV alone opens to nothing";
    // CTR has no padding or tag, so a cut buffer opens to the matching prefix: 17 bytes give the
    // first letter.
    ASSERT_TRUE(Auth().DravoDecryptData(1, kKey, a, 17, out, &outLen));
    EXPECT_EQ(outLen, 1);
    EXPECT_EQ(out[0], 'h');

    // The filler shows any write to the buffer. A refused algorithm number must leave both it and
    // the length of 7 as they were.
    char untouched[32];
    std::memset(untouched, 0x5a, sizeof(untouched));
    int len = 7;
    EXPECT_FALSE(Auth().DravoEncryptData(2, kKey, plain, 5, untouched, &len));
    EXPECT_FALSE(Auth().DravoDecryptData(2, kKey, a, la, untouched, &len));
    EXPECT_EQ(len, 7);
    for (char c : untouched) {
        EXPECT_EQ(c, 0x5a);
    }
}

TEST(SessionCipher, AlgorithmNameMatching)
{
    struct MatchCase {
        const char* name;
        unsigned long len;
        int match;
    };
    // Case does not matter and a longer name may follow the nine letters, but a length of 8, or
    // one of 64 that exceeds the string, must not match.
    const MatchCase cases[] = {
        {"AES128CTR", 9, 1}, {"aes128ctr", 9, 1}, {"AES128CTR", 8, 0}, {"AES128CTR", 64, 0},
        {"aes128ctr-x", 11, 1}, {"aes256gcm", 9, 0}, {"", 0, 0}, {nullptr, 9, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Auth().GetEncryptMatch(c.name, c.len), c.match) << (c.name ? c.name : "null") << " " << c.len;
    }
    char info[16];
    ASSERT_TRUE(Auth().GetEncryptInfo(info, sizeof(info)));
    EXPECT_STREQ(info, "aes128ctr");
    EXPECT_FALSE(Auth().GetEncryptInfo(nullptr, 16));
    EXPECT_EQ(Auth().GetVersion(), 1u);
}
} // namespace
