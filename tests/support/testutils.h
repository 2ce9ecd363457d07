#ifndef NEVRA_TESTS_SUPPORT_TESTUTILS_H
#define NEVRA_TESTS_SUPPORT_TESTUTILS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace NevraTest {

// The whole file, byte for byte (empty when it cannot be read).
std::string ReadFile(const std::string& path);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// Writes the file anew; a new file gets its mode from the umask, an old one keeps its own.
bool WriteFile(const std::string& path, const std::string& content);
// The same, then sets the mode.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode);
// Permission bits of the path itself (links not followed); 0xFFFFFFFF when it does not exist.
unsigned int ModeOf(const std::string& path);
// Whether another user may run the program at this path: every folder above it lets others
// through (a checkout in root's home folder does not), and the file lets others run it.
bool OthersCanRun(const std::string& path);

// Runs a shell command line that the test builds from its own paths and constants; its
// standard output, and its exit status (-1 when it did not exit) in *status.
std::string RunCommand(const std::string& command, int* status = nullptr);

// How much slower than a quiet machine this run may be: NEVRA_TEST_TIME_SCALE, which ctest sets
// from the build (raised for the sanitizer builds); 1 when unset. Every deadline a test waits
// for a condition is a base figure times this factor, so a busy machine stretches the waits
// instead of failing them.
double TimeScale();
// A deadline in milliseconds, stretched by TimeScale().
int Scaled(int ms);

// Waits, polling, until the condition holds or the stretched waitMs passed; the condition's
// last value.
template <typename Cond>
bool WaitFor(Cond cond, int waitMs = 15000)
{
    // Asked once per turn: a condition that held is not asked again, where a passing moment
    // (a descriptor another thread just opened) could turn it false.
    for (int waited = 0;; waited += 5) {
        if (cond()) {
            return true;
        }
        if (waited >= Scaled(waitMs)) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Lower-case hex digits, two a byte.
std::string ToHex(const unsigned char* data, size_t len);
std::vector<unsigned char> FromHex(const std::string& hex);

} // namespace NevraTest

#endif
