#ifndef NEVRA_COMMON_RANDOMCODE_H
#define NEVRA_COMMON_RANDOMCODE_H

#include <string>

namespace Nevra {

// Random bytes, PINs, passphrases and SSIDs, and the erasing of secrets.
class RandomCode {
public:
    RandomCode() = delete;

    // Fills buffer from /dev/random: ACTION_SUCCESS, POINTER_IS_NULL or GET_RANDOM_SEEDS_FAILED.
    static int GetDevRandBytes(char* buffer, int length);
    static int ProduceRandSeed();
    // 0, or -1.
    static int GetRandNumBytes(unsigned char* buffer, int length);
    static unsigned int GetDevRandNum();
    // length 8 to 256 characters, no terminator written; 0, or -1 (a failed draw wipes the buffer).
    static int GetPasswdRandNum(unsigned char* buffer, unsigned int length);
    // length 6 to 256 digits, no terminator written; 0, or -1 (a failed draw wipes the buffer).
    static int GetPinRandNum(unsigned char* buffer, unsigned int length);
    // length 6 to 256 letters; "" on failure.
    static std::string GetSsidRandNum(unsigned int length);
    static void CreateRandomPool();
    static unsigned char* GetRandomPool(unsigned int length);
    // Overwrites with 0x00, 0x01, then the pool's bytes (buffers up to 256 bytes).
    static void ClearSenData(unsigned char* buffer, int length);
    // Overwrites a regular file (at most 1 MiB) in place three times, then removes it. 0, -1 or a
    // file status.
    static int SafeCoverRemove(std::string path);
};

} // namespace Nevra

#endif
