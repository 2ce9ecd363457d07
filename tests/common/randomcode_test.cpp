/*
 * Checks the random code generators, the pool used to wipe secrets and the removal of files by
 * overwriting. Random output cannot be compared with fixed values, so the tests check its length,
 * its alphabet, that repeated draws differ and that enough draws use the whole alphabet; the
 * sample sizes keep chance failures very rare. Buffers carry a guard byte to catch writes past the
 * end. The last test makes the random device useless in a child process, so the parent and the
 * other tests keep a working one.
 */
#include "randomcode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "childprocess.h"
#include "errorcode.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

using NevraTest::Launch;
using NevraTest::ReadFile;
using NevraTest::RunProgram;
using NevraTest::TempDir;
using NevraTest::WriteFile;

using Nevra::RandomCode;
using namespace Nevra::ErrorCode;

// 79 characters, which have to match the generator's set exactly: a surplus one here is never seen
// and a lacking one is rejected, and the Passphrases test fails either way.
const std::string kPasswdChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789~@#%^*_=+[{}],./?";
const std::string kDigits = "0123456789";
const std::string kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Lies outside ASCII, so no generated character can be mistaken for it.
constexpr unsigned char kCanary = 0xA5;

// The numbers only tell the classes apart; Passphrases counts how many different ones occur.
// Whatever is neither letter nor digit falls into the last class.
int ClassOf(char c)
{
    if (c >= 'a' && c <= 'z') {
        return 0;
    }
    if (c >= 'A' && c <= 'Z') {
        return 1;
    }
    if (c >= '0' && c <= '9') {
        return 2;
    }
    return 3;
}

// True for empty text too, so callers check the length or the return code separately.
bool OnlyFrom(const std::string& text, const std::string& set)
{
    return text.find_first_not_of(set) == std::string::npos;
}

using Generator = int (*)(unsigned char*, unsigned int);

struct LengthCase {
    unsigned int length;
    bool accepted;
};

// Runs the generator on canary-guarded buffers of each length and checks what it wrote.
void CheckLengths(Generator generate, const std::vector<LengthCase>& cases, const std::string& set)
{
    for (const auto& c : cases) {
        // One byte more than the generator is told about, which also keeps the buffer non-empty
        // for length 0.
        std::vector<unsigned char> buffer(c.length + 1, kCanary);
        int ret = generate(buffer.data(), c.length);
        EXPECT_EQ(buffer[c.length], kCanary) << c.length; // nothing written past the length
        if (!c.accepted) {
            EXPECT_EQ(ret, -1) << c.length;
            // A refused length must leave the whole buffer untouched, not just return an error.
            EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kCanary), static_cast<long>(buffer.size())) << c.length;
            continue;
        }
        EXPECT_EQ(ret, 0) << c.length;
        // Leaves out the guard byte at the end.
        std::string text(buffer.begin(), buffer.end() - 1);
        EXPECT_TRUE(OnlyFrom(text, set)) << text;
    }
    // 8 is a length both generators accept, so the -1 can only come from the null pointer.
    EXPECT_EQ(generate(nullptr, 8), -1);
}

TEST(RandomCodes, Pins)
{
    CheckLengths(RandomCode::GetPinRandNum, {{6, true}, {7, true}, {256, true}, {5, false}, {257, false}, {0, false}},
                 kDigits);
    // Every digit turns up over enough draws: the whole set is in use.
    std::set<char> seen;
    // 20 pins give 120 digits. A given digit is absent with a chance of 0.9^120, so even for all
    // ten together a false failure comes about 3 times in 100,000 runs.
    for (int i = 0; i < 20; ++i) {
        unsigned char pin[6];
        ASSERT_EQ(RandomCode::GetPinRandNum(pin, 6), 0);
        seen.insert(pin, pin + 6);
    }
    EXPECT_EQ(seen.size(), kDigits.size());
}

TEST(RandomCodes, Ssids)
{
    struct Case {
        unsigned int length;
        bool accepted;
    };
    const Case cases[] = {{16, true}, {6, true}, {256, true}, {5, false}, {257, false}};
    for (const auto& c : cases) {
        std::string ssid = RandomCode::GetSsidRandNum(c.length);
        // A refused length is reported by an empty string, as this function has no return code.
        EXPECT_EQ(ssid.size(), c.accepted ? c.length : 0u) << c.length;
        EXPECT_TRUE(OnlyFrom(ssid, kLetters)) << ssid;
    }
    EXPECT_NE(RandomCode::GetSsidRandNum(16), RandomCode::GetSsidRandNum(16));
}

TEST(RandomCodes, Passphrases)
{
    CheckLengths(RandomCode::GetPasswdRandNum, {{8, true}, {9, true}, {63, true}, {256, true}, {7, false}, {257, false}},
                 kPasswdChars);
    std::set<char> seen;
    // 300 * 8 = 2400 characters over an alphabet of 79 is about 30 of each, enough for every one
    // to turn up.
    for (int i = 0; i < 300; ++i) {
        unsigned char buffer[8];
        ASSERT_EQ(RandomCode::GetPasswdRandNum(buffer, 8), 0);
        // Started anew for each passphrase, unlike seen: every single one must mix at least two
        // classes.
        std::set<int> classes;
        for (unsigned char c : buffer) {
            classes.insert(ClassOf(static_cast<char>(c)));
            seen.insert(static_cast<char>(c));
        }
        EXPECT_GE(classes.size(), 2u) << std::string(buffer, buffer + 8);
    }
    EXPECT_EQ(seen.size(), kPasswdChars.size());
}

// The hotspot's WPA2 tooling must take every passphrase we make.
TEST(RandomCodes, PassphrasesAreAcceptedByWpaPassphrase)
{
    const std::string ssid = RandomCode::GetSsidRandNum(16);
    // WPA2 passphrases have 8 to 63 characters, so the longer ones the generator also makes are
    // left out.
    for (unsigned int length : {8u, 12u, 16u, 32u, 63u}) {
        for (int round = 0; round < 10; ++round) {
            std::vector<unsigned char> buffer(length);
            ASSERT_EQ(RandomCode::GetPasswdRandNum(buffer.data(), length), 0);
            const std::string pass(buffer.begin(), buffer.end());
            std::string out;
            Launch check;
            check.argv = {"wpa_passphrase", ssid, pass};
            ASSERT_EQ(RunProgram(check, &out), 0) << pass << "\n" << out;
            // The leading tab matters: the tool also prints the plain passphrase in a commented
            // "#psk=" line, which this pattern does not match.
            const size_t psk = out.find("\tpsk=");
            ASSERT_NE(psk, std::string::npos) << pass << "\n" << out;
            // Skips the 5 characters of the pattern and expects exactly 64 hex digits, the 256-bit
            // key, before anything else follows.
            EXPECT_EQ(out.find_first_not_of("0123456789abcdef", psk + 5), psk + 5 + 64) << out;
        }
    }
}

TEST(RandomCodes, RawBytes)
{
    char dev[64] = {0};
    EXPECT_EQ(RandomCode::GetDevRandBytes(nullptr, 8), CommonStatus::POINTER_IS_NULL);
    // Zero bytes count as success here, whereas GetRandNumBytes below refuses a length of 0.
    EXPECT_EQ(RandomCode::GetDevRandBytes(dev, 0), 0);
    EXPECT_EQ(RandomCode::GetDevRandBytes(dev, 64), 0);
    EXPECT_EQ(RandomCode::ProduceRandSeed(), 0);

    unsigned char a[32] = {0};
    unsigned char b[32] = {0};
    EXPECT_EQ(RandomCode::GetRandNumBytes(nullptr, 32), -1);
    EXPECT_EQ(RandomCode::GetRandNumBytes(a, 0), -1);
    EXPECT_EQ(RandomCode::GetRandNumBytes(a, 32), 0);
    EXPECT_EQ(RandomCode::GetRandNumBytes(b, 32), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
    EXPECT_NE(RandomCode::GetDevRandNum(), RandomCode::GetDevRandNum());
}

TEST(RandomCodes, PoolAndClearing)
{
    // Has to come first: the checks below need a filled pool. Lengths from 1 to 256 give the same
    // start address, and those outside give null.
    RandomCode::CreateRandomPool();
    EXPECT_EQ(RandomCode::GetRandomPool(0), nullptr);
    EXPECT_EQ(RandomCode::GetRandomPool(257), nullptr);
    unsigned char* pool = RandomCode::GetRandomPool(256);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(RandomCode::GetRandomPool(1), pool);
    const std::vector<unsigned char> zeros(256, 0);
    EXPECT_NE(std::memcmp(pool, zeros.data(), 256), 0);

    std::vector<unsigned char> secret(16, 'k');
    RandomCode::ClearSenData(secret.data(), 16);
    // Wiping copies the start of the pool over the secret, so the result can be predicted from the
    // pool.
    EXPECT_EQ(std::memcmp(secret.data(), pool, 16), 0);

    std::vector<unsigned char> large(300, 'k');
    RandomCode::ClearSenData(large.data(), 300);
    // 300 bytes are more than the pool's 256, so the wipe falls back to a constant fill of 0x01.
    EXPECT_EQ(std::count(large.begin(), large.end(), 0x01), 300);

    std::vector<unsigned char> untouched(4, 'k');
    RandomCode::ClearSenData(untouched.data(), 0);
    // A zero or negative length and a null pointer are ignored without touching memory.
    RandomCode::ClearSenData(untouched.data(), -1);
    RandomCode::ClearSenData(nullptr, 4);
    EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 'k'), 4);
}

// The pool is drawn anew when the discovery service starts again, while a cast thread wipes its
// keys with it: every wipe still ends with a whole copy of one pool (the thread sanitizer run
// checks that the two never touch the pool at once).
TEST(RandomCodes, PoolDrawnAnewWhileSecretsAreWiped)
{
    std::atomic<bool> done{false};
    std::thread refill([&]() {
        for (int i = 0; i < 200; ++i) {
            RandomCode::CreateRandomPool();
        }
        done = true;
    });
    int wipes = 0;
    // The second condition forces at least one wipe even if the other thread has finished before
    // the loop begins.
    while (!done.load() || wipes == 0) {
        std::vector<unsigned char> secret(256, 'k');
        RandomCode::ClearSenData(secret.data(), 256);
        // Among 256 random bytes a given value is expected once, so 64 is far out of reach by
        // chance. An untouched secret would count 256 here, and the constant fill would count 256
        // in the next check.
        EXPECT_LT(std::count(secret.begin(), secret.end(), 'k'), 64);
        EXPECT_LT(std::count(secret.begin(), secret.end(), 0x01), 64);
        ++wipes;
    }
    refill.join();
}

class CoverRemove : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(CoverRemove, Files)
{
    struct Case {
        const char* name;
        size_t size; // bytes of 'S'
        int result;
        bool remains;
    };
    // The limit is 1 MiB inclusive. One byte more is refused before anything is overwritten, so
    // the file must remain with its content unchanged.
    const Case cases[] = {
        {"small", 100, 0, false},
        {"empty", 0, 0, false},
        {"limit", 1048576, 0, false},
        {"oversize", 1048577, -1, true},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        WriteFile(path, std::string(c.size, 'S'));
        EXPECT_EQ(RandomCode::SafeCoverRemove(path), c.result) << c.name;
        EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.remains) << c.name;
        if (c.remains) {
            EXPECT_EQ(ReadFile(path), std::string(c.size, 'S')) << c.name;
        }
    }
    EXPECT_EQ(RandomCode::SafeCoverRemove(dir / "missing"), -1);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    EXPECT_EQ(RandomCode::SafeCoverRemove(dir / "folder"), -1);
}

// The data is overwritten where it lies: another name of the same file sees the new bytes.
TEST_F(CoverRemove, HardLinkSeesOverwrittenBytes)
{
    const std::string secret(4096, 'S');
    WriteFile(dir / "key", secret);
    // The second name keeps the data reachable after the first is removed, which is the only way
    // to see what the overwriting left.
    ASSERT_EQ(::link((dir / "key").c_str(), (dir / "other").c_str()), 0);
    EXPECT_EQ(RandomCode::SafeCoverRemove(dir / "key"), 0);
    EXPECT_NE(::access((dir / "key").c_str(), F_OK), 0);
    const std::string after = ReadFile(dir / "other");
    ASSERT_EQ(after.size(), secret.size());
    EXPECT_NE(after, secret);
    EXPECT_NE(after, std::string(secret.size(), '\x01')); // the last pass is random bytes
    // Random bytes hold no long run of the secret's byte.
    EXPECT_EQ(after.find("SSSS"), std::string::npos);
}

TEST_F(CoverRemove, SymbolicLinkIsNotFollowed)
{
    WriteFile(dir / "target", "target content");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    // The link is refused outright; overwriting through it would destroy the target.
    EXPECT_EQ(RandomCode::SafeCoverRemove(dir / "link"), -1);
    EXPECT_EQ(ReadFile(dir / "target"), "target content");
}

// Without a working /dev/random every generator says so, and leaves no code behind.
TEST(RandomCodes, FailedSeedingIsReported)
{
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "secret", "secret");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child gets its own mount namespace, and making it private keeps the bind mount from
        // spreading back to the system. With an empty file over /dev/random, reads hit the end at
        // once. Without the rights for this, 77 tells the parent to skip.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "empty").c_str(), "/dev/random", nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(77);
        }
        // Each failed check adds its own power of two, so the exit status names them all: 5 = 1 +
        // 4 means that both the pin and the passphrase generator returned something other than -1.
        // The eight bits add up to 255 at most, which still fits an exit status.
        int failures = 0;
        // Filled with plausible digits beforehand, so zeros afterwards prove that the generator
        // cleared the buffer itself. The guard byte shows that it cleared no more than that.
        unsigned char pin[7] = {'1', '2', '3', '4', '5', '6', kCanary};
        failures += RandomCode::GetPinRandNum(pin, 6) == -1 ? 0 : 1;
        failures += (std::count(pin, pin + 6, 0) == 6 && pin[6] == kCanary) ? 0 : 2;
        unsigned char pass[9] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd', kCanary};
        failures += RandomCode::GetPasswdRandNum(pass, 8) == -1 ? 0 : 4;
        failures += (std::count(pass, pass + 8, 0) == 8 && pass[8] == kCanary) ? 0 : 8;
        failures += RandomCode::GetSsidRandNum(16).empty() ? 0 : 16;
        unsigned char bytes[4] = {0};
        failures += RandomCode::GetRandNumBytes(bytes, 4) == -1 ? 0 : 32;
        failures += RandomCode::SafeCoverRemove(dir / "secret") == -1 ? 0 : 64;
        // If the random pass cannot be made, the file has to stay instead of being removed without
        // a proper overwrite.
        failures += ::access((dir / "secret").c_str(), F_OK) == 0 ? 0 : 128;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status is meaningful only if the child ended by itself and not through a signal.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "needs a private mount namespace";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits";
}

} // namespace
