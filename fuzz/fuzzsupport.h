#ifndef NEVRA_FUZZ_FUZZSUPPORT_H
#define NEVRA_FUZZ_FUZZSUPPORT_H

// Small helpers shared by the fuzz targets.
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
