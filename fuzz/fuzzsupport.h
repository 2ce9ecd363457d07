#ifndef NEVRA_FUZZ_FUZZSUPPORT_H
#define NEVRA_FUZZ_FUZZSUPPORT_H

// Small helpers shared by the fuzz targets.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// Several messages in one input: split at a byte that none of the seeded protocols uses, so a
// seed is simply the messages of a test joined by it.
constexpr char kSeparator = '\x01';

inline std::vector<std::string> SplitMessages(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<char>(data[i]) == kSeparator) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    return parts;
}

// libFuzzer's time-out alarm (SIGALRM every -timeout/2+1 s, no restart flag) cuts short a
// blocking call in whichever thread it lands on; a harness waiting on the product goes on waiting.
inline ssize_t ReadSome(int fd, void* buffer, size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A property that does not hold is a finding like a crash.
#define FUZZ_CHECK(cond, ...)                                   \
    do {                                                        \
        if (!(cond)) {                                          \
            std::fprintf(stderr, "property failed: %s\n", #cond);\
            std::fprintf(stderr, __VA_ARGS__);                  \
            std::fprintf(stderr, "\n");                         \
            std::abort();                                       \
        }                                                       \
    } while (0)

}  // namespace fuzz

#endif  // NEVRA_FUZZ_FUZZSUPPORT_H
