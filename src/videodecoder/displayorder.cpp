/*
 * Works out where each H.264 access unit's picture belongs in display order. Read numbers the
 * periods that key frames open, scans the unit for parameter sets, then has libavcodec's parser
 * find the picture's output number. The sets seen last are kept between calls, to notice a change
 * and to remember whether the stream states its reorder depth. Units must therefore come in
 * decoding order, and Reset must come between unrelated streams.
 */
#include "videodecoder/displayorder.h"

#include <algorithm>
#include <climits>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Nevra {

namespace {

// Reads the bits of a parameter set's payload (emulation prevention removed); past its end it
// reads zeros and says it failed.
class BitReader {
public:
    // Keeps a reference, so the bytes must outlive the reader.
    explicit BitReader(const std::vector<uint8_t>& bytes) : mBytes(bytes) {}
    uint32_t Bits(int n)
    {
        uint32_t value = 0;
        for (int i = 0; i < n; ++i) {
            const size_t byte = mPos >> 3;
            if (byte >= mBytes.size()) {
                mFailed = true;
                return 0;
            }
            value = (value << 1) | ((mBytes[byte] >> (7 - (mPos & 7))) & 1u);
            ++mPos;
        }
        return value;
    }
    // Unsigned Exp-Golomb code: n zeros, a one, then n more bits. For 00101, two zeros are
    // counted, the last two bits give 1, and 1 + 3 makes 4.
    uint32_t Golomb()
    {
        int zeros = 0;
        while (Bits(1) == 0 && !mFailed) {
            // At most 31 zeros, so that the shift below stays within 32 bits.
            if (++zeros > 31) {
                mFailed = true;
                return 0;
            }
        }
        return (zeros == 0 ? 0 : Bits(zeros)) + ((1u << zeros) - 1);
    }
    void SkipGolombs(int n)
    {
        for (int i = 0; i < n; ++i) {
            Golomb();
        }
    }
    bool Failed() const { return mFailed; }

private:
    const std::vector<uint8_t>& mBytes;
    size_t mPos = 0;
    bool mFailed = false;
};

void SkipScalingList(BitReader& bits, int size)
{
    int last = 8;
    int next = 8;
    for (int i = 0; i < size && !bits.Failed(); ++i) {
        if (next != 0) {
            const uint32_t code = bits.Golomb();
            // Maps the unsigned code to a signed one: 3 becomes 2, and 4 becomes -2.
            const int delta = (code & 1u) != 0 ? static_cast<int>((code + 1) / 2)
                                                : -static_cast<int>(code / 2);
            // Once next is 0 the list holds no more codes and the rest repeats last. A first code
            // of 16 means -8, so 8 - 8 gives 0 at once.
            next = (last + delta + 256) % 256;
        }
        last = next != 0 ? next : last;
    }
}

void SkipHrd(BitReader& bits)
{
    const uint32_t count = bits.Golomb() + 1;
    bits.Bits(8);
    for (uint32_t i = 0; i < count && i < 32 && !bits.Failed(); ++i) {
        bits.SkipGolombs(2);
        bits.Bits(1);
    }
    bits.Bits(20);
}

// Whether a sequence parameter set's payload (after its header) carries the bitstream
// restriction, which gives the number of pictures to hold back for reordering.
bool GivesReorderDepth(const std::vector<uint8_t>& rbsp)
{
    BitReader bits(rbsp);
    const uint32_t profile = bits.Bits(8);
    bits.Bits(16);
    bits.Golomb();
    // Only these profiles carry the chroma format, bit depths and scaling lists here; reading them
    // for another profile would shift every later field.
    static const uint32_t kChromaProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(kChromaProfiles), std::end(kChromaProfiles), profile) !=
        std::end(kChromaProfiles)) {
        const uint32_t chroma = bits.Golomb();
        if (chroma == 3) {
            bits.Bits(1);
        }
        bits.SkipGolombs(2);
        bits.Bits(1);
        if (bits.Bits(1) != 0) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !bits.Failed(); ++i) {
                if (bits.Bits(1) != 0) {
                    SkipScalingList(bits, i < 6 ? 16 : 64);
                }
            }
        }
    }
    bits.Golomb();
    // Type 2 adds no fields of its own, so it needs no branch.
    const uint32_t pocType = bits.Golomb();
    if (pocType == 0) {
        bits.Golomb();
    } else if (pocType == 1) {
        bits.Bits(1);
        bits.SkipGolombs(2);
        const uint32_t cycle = bits.Golomb();
        for (uint32_t i = 0; i < cycle && i < 256 && !bits.Failed(); ++i) {
            bits.Golomb();
        }
    }
    bits.Golomb();
    bits.Bits(1);
    bits.SkipGolombs(2);
    if (bits.Bits(1) == 0) {
        bits.Bits(1);
    }
    bits.Bits(1);
    if (bits.Bits(1) != 0) {
        bits.SkipGolombs(4);
    }
    if (bits.Bits(1) == 0) {
        return false;  // no video usability information
    }
    // An aspect ratio code of 255 is followed by an explicit width and height of 16 bits each.
    if (bits.Bits(1) != 0 && bits.Bits(8) == 255) {
        bits.Bits(32);
    }
    if (bits.Bits(1) != 0) {
        bits.Bits(1);
    }
    if (bits.Bits(1) != 0) {
        bits.Bits(4);
        if (bits.Bits(1) != 0) {
            bits.Bits(24);
        }
    }
    if (bits.Bits(1) != 0) {
        bits.SkipGolombs(2);
    }
    if (bits.Bits(1) != 0) {
        bits.Bits(32);
        bits.Bits(32);
        bits.Bits(1);
    }
    const bool nalHrd = bits.Bits(1) != 0;
    if (nalHrd) {
        SkipHrd(bits);
    }
    const bool vclHrd = bits.Bits(1) != 0;
    if (vclHrd) {
        SkipHrd(bits);
    }
    if (nalHrd || vclHrd) {
        bits.Bits(1);
    }
    bits.Bits(1);
    const bool restriction = bits.Bits(1) != 0;
    // An overlong Golomb code fails without stopping the later reads, so a set bit here counts
    // only if nothing failed before it.
    return restriction && !bits.Failed();
}

// A NAL unit's payload without its header and emulation prevention bytes.
std::vector<uint8_t> Payload(const uint8_t* nal, size_t len)
{
    std::vector<uint8_t> out;
    out.reserve(len);
    int zeros = 0;
    // Starts at 1 to skip the header byte. The bytes 00 00 03 01 come out as 00 00 01.
    for (size_t i = 1; i < len; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(nal[i]);
        zeros = nal[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

}  // namespace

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
    // Done before the parser is set up, so the parameter set results are filled in even when no
    // parser can be made.
    ReadParameterSets(data, len, place);
    if (mParser == nullptr && !mBroken) {
        mParser = av_parser_init(AV_CODEC_ID_H264);
        mParserCtx = avcodec_alloc_context3(nullptr);
        if (mParser == nullptr || mParserCtx == nullptr) {
            Reset();
            // Set after Reset, which clears it; it stops later units from trying the allocation
            // again until the next Reset.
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
    // A marker put in before each parse: if the parser sets no number, it is still there and the
    // place is not known.
    mParser->output_picture_number = INT_MIN;
    // Called for the picture number it leaves in mParser; the output buffer is not used. The
    // parser may read past len, so data needs libavcodec's input padding.
    av_parser_parse2(mParser, mParserCtx, &out, &outLen, data, static_cast<int>(len),
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    place.count = mParser->output_picture_number;
    place.known = place.count != INT_MIN;
    return place;
}

void DisplayOrder::ReadParameterSets(const uint8_t* data, uint32_t len, DisplayPlace& place)
{
    // Each NAL unit runs from its start code to the next one (trailing zeros included: they are
    // the same wherever a phone's encoder writes the same set).
    size_t start = 0;
    int type = -1;
    auto take = [&](size_t end) {
        if (type != 7 && type != 8) {
            return;
        }
        std::vector<uint8_t> set(data + start, data + end);
        std::vector<uint8_t>& last = type == 7 ? mSequenceSet : mPictureSet;
        if (set != last) {
            // The first set of a kind is not a change; only a different one replacing an earlier
            // one is.
            place.setsChanged = place.setsChanged || !last.empty();
            if (type == 7) {
                mDepthGiven = GivesReorderDepth(Payload(set.data(), set.size()));
            }
            last.swap(set);
        }
    };
    // The bound leaves room for the header byte after the start code, which is read below.
    for (uint32_t i = 0; i + 3 < len; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            take(i);
            start = i + 3;
            // The low five bits give the unit type: 0x67 gives 7, a sequence set, and 0x68 gives
            // 8, a picture set.
            type = data[i + 3] & 0x1F;
            i += 2;
        }
    }
    // The last unit has no start code after it, so it ends with the data.
    if (type >= 0) {
        take(len);
    }
    place.depthGiven = mDepthGiven;
}

void DisplayOrder::Reset()
{
    // Both calls accept null, so this also cleans up when only one of the two allocations
    // succeeded.
    av_parser_close(mParser);
    mParser = nullptr;
    avcodec_free_context(&mParserCtx);
    mBroken = false;
    mPeriod = 0;
    mSequenceSet.clear();
    mPictureSet.clear();
    mDepthGiven = false;
}

}  // namespace Nevra
