// Draws random bytes, numbers and codes from OpenSSL's generator, and overwrites secrets in memory
// and on disk. The byte, passphrase, PIN and SSID generators first run ProduceRandSeed, which
// mixes bytes read from /dev/random into OpenSSL, and they give up if that fails; the characters
// then come one at a time through DrawNumber and DrawChar. The only state kept here is a 256-byte
// pool guarded by a mutex: CreateRandomPool fills it and ClearSenData copies from it. Until the
// first successful fill the pool holds zeros, so CreateRandomPool should run before ClearSenData
// is relied on for a random last pass.
#define LOG_TAG "UTILS"
#include "randomcode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "errorcode.h"
#include "logger.h"
#include "voltc.h"

namespace Nevra {

using namespace ErrorCode;
using CommonStatus::ACTION_SUCCESS;

namespace {

constexpr int SEED_SIZE = 64;
// Counts failures in a row, since a successful read sets the count back to 0. With RANDOM_WAIT_MS,
// a source that stays silent is given up after about nine seconds.
constexpr int MAX_READ_FAILURES = 9;
constexpr int RANDOM_WAIT_MS = 1000;
constexpr unsigned int POOL_SIZE = 256;
constexpr unsigned int PASSWD_MIN = 8;
constexpr unsigned int CODE_MIN = 6;
constexpr unsigned int CODE_MAX = 256;
// Inclusive limit: a file of exactly 1048576 bytes is still overwritten. It also bounds the buffer
// that SafeCoverRemove allocates and keeps the size within the int that GetRandNumBytes takes.
constexpr off_t MAX_COVER_FILE_SIZE = 1048576;

const char PASSWD_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789~@#%^*_=+[{}],./?";
const char PIN_CHARS[] = "0123456789";
const char SSID_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Filled once when the core library starts; the third pass of ClearSenData copies from it.
unsigned char g_randomPool[POOL_SIZE] = {0};
// The pool is drawn anew when the discovery service starts again while other threads may be
// wiping their secrets with it.
std::mutex g_poolMutex;

// Joins four random bytes, first byte highest, into one number: 01 02 03 04 gives 0x01020304. On
// failure value is left as it was, so callers must check the result.
bool DrawNumber(unsigned int& value)
{
    unsigned char bytes[4] = {0};
    if (RAND_priv_bytes(bytes, sizeof(bytes)) != 1) {
        return false;
    }
    // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    value = (static_cast<unsigned int>(bytes[0]) << 24) | (static_cast<unsigned int>(bytes[1]) << 16) |
            (static_cast<unsigned int>(bytes[2]) << 8) | static_cast<unsigned int>(bytes[3]);
    return true;
}

// Draws one character of the set (its size without the terminating NUL).
template <size_t N>
bool DrawChar(const char (&set)[N], unsigned char& out)
{
    unsigned int value = 0;
    if (!DrawNumber(value)) {
        return false;
    }
    // N counts the terminating NUL, so the remainder is taken by N - 1 and the NUL can never be
    // drawn. For PIN_CHARS N is 11: a value of 27 gives 27 % 10 = 7, the character '7'.
    out = static_cast<unsigned char>(set[value % (N - 1)]);
    return true;
}

// Gives 0 for lower case, 1 for upper case, 2 for digits and 3 for everything else.
// GetPasswdRandNum uses the result as an index into arrays of four, so a new class needs those
// arrays and their sum enlarged too.
int CharClass(unsigned char c)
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

// A generator that failed half-way must not leave a part-new code, nor an old one the caller
// might take for new: the buffer is wiped and the failure reported.
int FailCode(unsigned char* buffer, unsigned int length)
{
    OPENSSL_cleanse(buffer, length);
    return -1;
}

// Writes size bytes from the start of the file. pwrite carries its own offset, so passes can
// follow each other on one descriptor without seeking back.
bool OverwritePass(int fd, const unsigned char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as a failure as well, because retrying it could loop without
        // progress. A short write just moves done on: after 4096 of 10000 bytes, the next call
        // writes 5904 at offset 4096.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Each pass must reach the disk, or the page cache would only keep the last one.
    return ::fsync(fd) == 0;
}

} // namespace

// Reads until length bytes have arrived, as one read may return fewer. A length of 0 or less skips
// the loop and reports success with nothing written.
int RandomCode::GetDevRandBytes(char* buffer, int length)
{
    if (buffer == nullptr) {
        LOG_ERROR("null buf input, error code: %s",
                  ErrorInfo::Instance().GetErrorCodeInfo(CommonStatus::POINTER_IS_NULL).c_str());
        return CommonStatus::POINTER_IS_NULL;
    }
    int fd = ::open("/dev/random", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("Failed to open /dev/random, error code: %s", std::strerror(errno));
        return CommonStatus::GET_RANDOM_SEEDS_FAILED;
    }
    int got = 0;
    int failures = 0;
    while (got < length) {
        ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(length - got));
        if (n > 0) {
            got += static_cast<int>(n);
            failures = 0;
            continue;
        }
        // An interrupted read is repeated at once and does not use up a try.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // Not enough entropy yet: wait for it instead of spinning; a wait that sees nothing
            // for a whole second counts as a failed try, so the loop cannot wait forever.
            struct pollfd pfd {fd, POLLIN, 0};
            // Only a poll that reports the descriptor ready goes back to reading for free; a
            // timeout or a poll error falls through to the failure count below.
            if (::poll(&pfd, 1, RANDOM_WAIT_MS) > 0) {
                continue;
            }
        }
        if (++failures >= MAX_READ_FAILURES) {
            LOG_ERROR("get random number failed, out of try times.");
            ::close(fd);
            return CommonStatus::GET_RANDOM_SEEDS_FAILED;
        }
    }
    ::close(fd);
    return ACTION_SUCCESS;
}

// Adds entropy to OpenSSL's generator and does not replace its state. The result of RAND_poll is
// ignored, so success depends on the /dev/random read alone.
int RandomCode::ProduceRandSeed()
{
    (void)RAND_poll();
    char seed[SEED_SIZE] = {0};
    if (GetDevRandBytes(seed, SEED_SIZE) != ACTION_SUCCESS) {
        LOG_ERROR("Get random number failed.");
        return CommonStatus::GET_RANDOM_SEEDS_FAILED;
    }
    RAND_seed(seed, SEED_SIZE);
    // The seed is wiped once OpenSSL has taken it in, so no copy stays behind on the stack.
    OPENSSL_cleanse(seed, sizeof(seed));
    return ACTION_SUCCESS;
}

int RandomCode::GetRandNumBytes(unsigned char* buffer, int length)
{
    if (buffer == nullptr) {
        LOG_ERROR("null data input, error code: %s",
                  ErrorInfo::Instance().GetErrorCodeInfo(CommonStatus::POINTER_IS_NULL).c_str());
        return -1;
    }
    if (length < 1) {
        LOG_ERROR("Input number[%d] error", length);
        return -1;
    }
    if (ProduceRandSeed() != ACTION_SUCCESS) {
        LOG_ERROR("get random seed failed.");
        return -1;
    }
    if (RAND_priv_bytes(buffer, length) != 1) {
        LOG_ERROR("GetRandNumBytes RAND_bytes failed");
        return -1;
    }
    return 0;
}

// Draws straight from OpenSSL without the reseeding that the other generators do first. A failed
// draw is logged and gives 0.
unsigned int RandomCode::GetDevRandNum()
{
    unsigned int value = 0;
    if (!DrawNumber(value)) {
        LOG_ERROR("GetDevRandNum RAND_priv_bytes failed");
        return 0;
    }
    return value;
}

int RandomCode::GetPasswdRandNum(unsigned char* buffer, unsigned int length)
{
    if (buffer == nullptr) {
        LOG_ERROR("null buf input, error code: %s",
                  ErrorInfo::Instance().GetErrorCodeInfo(CommonStatus::POINTER_IS_NULL).c_str());
        return -1;
    }
    // Checked before anything touches the buffer: a length out of range returns -1 with the buffer
    // unchanged, while later failures go through FailCode and wipe length bytes.
    if (length < PASSWD_MIN || length > CODE_MAX) {
        LOG_ERROR("Input passwd length error, len = %u", length);
        return -1;
    }
    if (ProduceRandSeed() != ACTION_SUCCESS) {
        LOG_ERROR("get random seed failed.");
        return FailCode(buffer, length);
    }
    // Records the classes of all characters but the last. The last one is judged separately, so
    // that a rejected draw leaves no mark here.
    bool seen[4] = {false, false, false, false};
    for (unsigned int i = 0; i < length; ++i) {
        if (!DrawChar(PASSWD_CHARS, buffer[i])) {
            LOG_ERROR("get random number failed.");
            return FailCode(buffer, length);
        }
        if (i + 1 < length) {
            seen[CharClass(buffer[i])] = true;
            continue;
        }
        // The last character is drawn again until the passphrase mixes at least two classes.
        while (true) {
            // Each try starts from a new copy of seen. If the first seven of eight characters are
            // all lower case, a last 'k' gives a sum of 1 and is drawn again, while '4' gives 2
            // and ends the loop. If the first seven already mix two classes, the first draw is
            // kept.
            bool classes[4] = {seen[0], seen[1], seen[2], seen[3]};
            classes[CharClass(buffer[i])] = true;
            if (classes[0] + classes[1] + classes[2] + classes[3] >= 2) {
                break;
            }
            if (!DrawChar(PASSWD_CHARS, buffer[i])) {
                LOG_ERROR("get random number failed.");
                return FailCode(buffer, length);
            }
        }
    }
    return 0;
}

int RandomCode::GetPinRandNum(unsigned char* buffer, unsigned int length)
{
    if (buffer == nullptr) {
        LOG_ERROR("null buf input, error code: %s",
                  ErrorInfo::Instance().GetErrorCodeInfo(CommonStatus::POINTER_IS_NULL).c_str());
        return -1;
    }
    if (length < CODE_MIN || length > CODE_MAX) {
        LOG_ERROR("Input number[%u] error", length);
        return -1;
    }
    if (ProduceRandSeed() != ACTION_SUCCESS) {
        LOG_ERROR("get random seed failed.");
        return FailCode(buffer, length);
    }
    for (unsigned int i = 0; i < length; ++i) {
        if (!DrawChar(PIN_CHARS, buffer[i])) {
            LOG_ERROR("get random number failed.");
            return FailCode(buffer, length);
        }
    }
    return 0;
}

// Builds the text in a local string, so a draw that fails half-way returns "" and no partial name
// gets out.
std::string RandomCode::GetSsidRandNum(unsigned int length)
{
    if (length < CODE_MIN || length > CODE_MAX) {
        LOG_ERROR("Input number[%u] error", length);
        return "";
    }
    if (ProduceRandSeed() != ACTION_SUCCESS) {
        LOG_ERROR("get random seed failed.");
        return "";
    }
    std::string ssid(length, '\0');
    for (unsigned int i = 0; i < length; ++i) {
        unsigned char c = 0;
        if (!DrawChar(SSID_CHARS, c)) {
            LOG_ERROR("get random number failed.");
            return "";
        }
        ssid[i] = static_cast<char>(c);
    }
    return ssid;
}

void RandomCode::CreateRandomPool()
{
    // Drawn into a local buffer before the lock is taken, because reseeding may wait for seconds
    // and would hold up threads in ClearSenData. If the draw fails, the pool keeps its earlier
    // bytes.
    unsigned char fresh[POOL_SIZE] = {0};
    if (GetRandNumBytes(fresh, POOL_SIZE) != 0) {
        LOG_ERROR("create random pool\u00a0error");
        return;
    }
    std::lock_guard<std::mutex> lock(g_poolMutex);
    std::memcpy(g_randomPool, fresh, POOL_SIZE);
}

// Returns the shared array itself and not a copy; length is only checked against the pool's size.
// It takes no lock, so ClearSenData locks g_poolMutex before reading through the pointer.
unsigned char* RandomCode::GetRandomPool(unsigned int length)
{
    if (length < 1 || length > POOL_SIZE) {
        LOG_ERROR("Input\u00a0number[%u]\u00a0error", length);
        return nullptr;
    }
    return g_randomPool;
}

// A failed pass is logged and the next one still runs. Null or a length below 1 does nothing.
void RandomCode::ClearSenData(unsigned char* buffer, int length)
{
    if (buffer == nullptr || length <= 0) {
        return;
    }
    size_t size = static_cast<size_t>(length);
    if (memset_s(buffer, size, 0x00, size) != 0) {
        LOG_ERROR("clear sensitive date error, using 0, len = %d", length);
    }
    if (memset_s(buffer, size, 0x01, size) != 0) {
        LOG_ERROR("clear sensitive date error, using 1, len = %d", length);
    }
    unsigned char* pool = GetRandomPool(static_cast<unsigned int>(length));
    // Above 256 bytes there is no third pass: a 300-byte buffer is left filled with 0x01, and
    // GetRandomPool logs an error.
    if (pool == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_poolMutex);
    if (memcpy_s(buffer, size, pool, size) != 0) {
        LOG_ERROR("clear sensitive date error, using random number, len = %d", length);
    }
}

// Any failure before the unlink returns with the file still in place, possibly partly overwritten,
// so a caller must not take a non-zero result to mean that it is gone.
int RandomCode::SafeCoverRemove(std::string path)
{
    // The file itself is overwritten where it lies: no link is followed, nothing is truncated
    // (a truncate would free the old blocks unwritten), and every pass is flushed to disk.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // A missing path, a symbolic link and anything that is not a regular file all end here with
    // the same warning. O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_WARN("filename:%s not exist!", path.c_str());
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    if (st.st_size > MAX_COVER_FILE_SIZE) {
        LOG_WARN("FileSize fileLen:%lld", static_cast<long long>(st.st_size));
        ::close(fd);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // An empty file has nothing to overwrite and goes straight to the unlink.
    if (size > 0) {
        std::vector<unsigned char> data(size, 0x00);
        if (!OverwritePass(fd, data.data(), size)) {
            LOG_ERROR("SafeCoverData WriteToFile failed ret:%d", FileOperStatus::WRITE_FILE_FAILED);
            ::close(fd);
            return FileOperStatus::WRITE_FILE_FAILED;
        }
        std::fill(data.begin(), data.end(), 0x01);
        if (!OverwritePass(fd, data.data(), size)) {
            LOG_ERROR("SafeCoverData WriteToFile failed ret:%d", FileOperStatus::WRITE_FILE_FAILED);
            ::close(fd);
            return FileOperStatus::WRITE_FILE_FAILED;
        }
        // The last pass draws new bytes for the whole file, since the pool holds only 256.
        if (GetRandNumBytes(data.data(), static_cast<int>(size)) != 0) {
            LOG_ERROR("SafeCoverDataRandom GetAuthentRandomNum failed ret:%d", -1);
            ::close(fd);
            return -1;
        }
        if (!OverwritePass(fd, data.data(), size)) {
            LOG_ERROR("SafeCoverDataRandom WriteToFile failed ret:%d", FileOperStatus::WRITE_FILE_FAILED);
            ::close(fd);
            return FileOperStatus::WRITE_FILE_FAILED;
        }
    }
    ::close(fd);
    if (::unlink(path.c_str()) != 0) {
        LOG_WARN("unlink filename:%s failed", path.c_str());
        return -1;
    }
    return 0;
}

} // namespace Nevra
