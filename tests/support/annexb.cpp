#include "annexb.h"

#include <cstddef>

namespace NevraTest {

namespace {

// Offsets of the NAL headers (the byte after each 00 00 01) and where their start codes begin.
struct Nal {
    size_t start;
    size_t header;
};

std::vector<Nal> FindNals(const std::vector<uint8_t>& s)
{
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.push_back(Nal{start, i + 3});
            i += 2;
        }
    }
    return nals;
}

} // namespace

std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream)
{
    // A unit ends where, after a slice, parameter sets, SEI or a delimiter come, or a slice
    // whose first macroblock is 0 (a new picture).
    std::vector<std::vector<uint8_t>> units;
    size_t unitStart = 0;
    bool seenSlice = false;
    for (const Nal& nal : FindNals(stream)) {
        if (nal.header >= stream.size()) {
            break;
        }
        int type = stream[nal.header] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool firstSlice = slice && nal.header + 1 < stream.size() &&
                          (stream[nal.header + 1] & 0x80) != 0;
        bool boundary = seenSlice && (type == 6 || type == 7 || type == 8 || type == 9 ||
                                      firstSlice);
        if (boundary && nal.start > unitStart) {
            units.emplace_back(stream.begin() + unitStart, stream.begin() + nal.start);
            unitStart = nal.start;
            seenSlice = false;
        }
        seenSlice = seenSlice || slice;
    }
    if (unitStart < stream.size()) {
        units.emplace_back(stream.begin() + unitStart, stream.end());
    }
    return units;
}

bool HasSequenceParameterSet(const std::vector<uint8_t>& unit)
{
    for (const Nal& nal : FindNals(unit)) {
        if (nal.header < unit.size() && (unit[nal.header] & 0x1F) == 7) {
            return true;
        }
    }
    return false;
}

} // namespace NevraTest
