#ifndef NEVRA_DISPLAYORDER_H
#define NEVRA_DISPLAYORDER_H

#include <cstdint>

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
    AVCodecParserContext* mParser = nullptr;
    AVCodecContext* mParserCtx = nullptr;
    bool mBroken = false;  // the parser could not be made: every place is unknown
    uint64_t mPeriod = 0;
};

}  // namespace Nevra

#endif  // NEVRA_DISPLAYORDER_H
