#ifndef NEVRA_DISPLAYORDER_H
#define NEVRA_DISPLAYORDER_H

#include <cstdint>
#include <vector>

extern "C" {
struct AVCodecContext;
struct AVCodecParserContext;
}

namespace Nevra {

// Where a picture stands in display order: its picture order count, read from the slice headers,
// and the number of key frames up to it, since the count starts anew with each.
struct DisplayPlace {
    uint64_t period = 0;
    int count = 0;
    bool keyFrame = false;
    bool known = false;
    // The stream's sequence parameters say how many pictures a decoder must hold back (the
    // bitstream restriction); without them a decoder learns it as the pictures come.
    bool depthGiven = false;
    // This unit brought parameter sets unlike the ones before it.
    bool setsChanged = false;
};

// Reads the display place of each access unit of one stream with a parser of its own (the
// decoder keeps its own count out of reach). Every unit goes through it, parameter sets
// included: the counts depend on them. Decode thread only.
class DisplayOrder {
public:
    DisplayOrder() = default;
    DisplayOrder(const DisplayOrder&) = delete;
    DisplayOrder& operator=(const DisplayOrder&) = delete;
    ~DisplayOrder();

    DisplayPlace Read(const uint8_t* data, uint32_t len, bool keyFrame);
    // A new stream: its counts start afresh.
    void Reset();

private:
    void ReadParameterSets(const uint8_t* data, uint32_t len, DisplayPlace& place);

    AVCodecParserContext* mParser = nullptr;
    AVCodecContext* mParserCtx = nullptr;
    bool mBroken = false;  // the parser could not be made: every place is unknown
    uint64_t mPeriod = 0;
    // The last sequence and picture parameter sets seen (their bytes), and whether the sequence
    // set gives the reordering depth.
    std::vector<uint8_t> mSequenceSet;
    std::vector<uint8_t> mPictureSet;
    bool mDepthGiven = false;
};

}  // namespace Nevra

#endif  // NEVRA_DISPLAYORDER_H
