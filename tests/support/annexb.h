#ifndef NEVRA_TESTS_SUPPORT_ANNEXB_H
#define NEVRA_TESTS_SUPPORT_ANNEXB_H

#include <cstdint>
#include <vector>

namespace NevraTest {

// Splits an H.264 Annex-B stream into access units, as a phone hands them over.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream);
bool HasSequenceParameterSet(const std::vector<uint8_t>& unit);

} // namespace NevraTest

#endif
