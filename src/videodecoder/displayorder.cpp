#include "videodecoder/displayorder.h"

#include <climits>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Nevra {

DisplayOrder::~DisplayOrder()
{
    Reset();
}

DisplayPlace DisplayOrder::Read(const uint8_t* data, uint32_t len, bool keyFrame)
{
    DisplayPlace place;
    place.keyFrame = keyFrame;
    if (keyFrame) {
        ++mPeriod;
    }
    place.period = mPeriod;
    if (mParser == nullptr && !mBroken) {
        mParser = av_parser_init(AV_CODEC_ID_H264);
        mParserCtx = avcodec_alloc_context3(nullptr);
        if (mParser == nullptr || mParserCtx == nullptr) {
            Reset();
            mBroken = true;
            return place;
        }
        // Each unit is one whole access unit: no waiting for the start of the next.
        mParser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
    if (mParser == nullptr) {
        return place;
    }
    uint8_t* out = nullptr;
    int outLen = 0;
    mParser->output_picture_number = INT_MIN;
    av_parser_parse2(mParser, mParserCtx, &out, &outLen, data, static_cast<int>(len),
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    place.count = mParser->output_picture_number;
    place.known = place.count != INT_MIN;
    return place;
}

void DisplayOrder::Reset()
{
    av_parser_close(mParser);
    mParser = nullptr;
    avcodec_free_context(&mParserCtx);
    mBroken = false;
    mPeriod = 0;
}

}  // namespace Nevra
