#ifndef NEVRA_HELDPICTURES_H
#define NEVRA_HELDPICTURES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "videodecoder/displayorder.h"
#include "videodecoder/displaystep.h"

extern "C" {
struct AVCodecContext;
struct AVFrame;
}

namespace Nevra {

// The pictures that a decoder of a stream with B-frames has decoded but not given out yet. Such a
// decoder gives a picture out only once later units show that none comes before it, so a stream
// that goes quiet (the phone's screen stands still) leaves its newest pictures unseen.
//
// Without frame threading a picture is whole once the decoder has taken its unit and wants more
// input, and the decoder never writes into a decoded picture again: a reference to the buffer it
// asked for while taking the unit is the very picture it gives out later. Those that directly
// follow the last picture shown in display order may therefore be shown ahead of the decoder,
// which costs no decoding at all and leaves the decoder's references and place untouched; the
// decoder's own copy is skipped when it comes.
//
// Decode thread only (the buffer requests come on the thread that hands the decoder its units).
class HeldPictures {
public:
    HeldPictures() = default;
    HeldPictures(const HeldPictures&) = delete;
    HeldPictures& operator=(const HeldPictures&) = delete;
    ~HeldPictures();

    // Makes the buffers of a codec's pictures known here; called before the codec is opened.
    void Watch(AVCodecContext* codecCtx);

    // Around the codec taking one unit. EndUnit gives the unit's number (the codec hands it back
    // as its picture's time stamp), its display place, what the codec made of it (a picture it
    // took, none, or the unit refused), the codec's picture size after it and its reordering
    // depth (how many pictures it holds back). What is held stays within what that depth needs, whatever the units are.
    // A stream that does not give its depth has the codec learn it as the pictures come: while
    // it may still deepen, it may have given pictures out before others that come earlier, so
    // its order proves nothing and nothing is shown ahead.
    void BeginUnit();
    void EndUnit(int64_t seq, const DisplayPlace& place, DisplayStep::Taken taken, int width,
                 int height, int reorderDepth);

    // The codec gave out this picture. False: it is to be shown. True: it is not, being shown
    // ahead already (or, should the display places have misled, coming before the last picture
    // shown). The codec gives its pictures out in display order, so two it gives out one after
    // the other tell the step between neighbouring places (DisplayStep says when it is trusted).
    // Drained: the codec gives it out because its input ended (before a key frame after a quiet
    // spell), not because later units showed that nothing comes before it.
    bool GivenOut(const AVFrame* frame, bool drained);

    // The held pictures that may be shown now, in display order: new references the caller owns.
    // Only those whose predecessors have all been shown: each a step after the last one shown,
    // with a step the codec's own order taught (DisplayStep).
    std::vector<AVFrame*> TakeShowable();
    // Held pictures not shown yet.
    bool Waiting() const;
    // Whether the first of them waits for knowledge of its place or of the step (the first
    // pictures after a key frame, a place that could not be read) rather than for its
    // predecessors, which are still to come: only a key frame or more units bring it out then.
    bool NeedsKeyFrame() const;

    // Pictures held beyond a reordering depth: the codec gives a picture out at most that many
    // units after its own, so a few more cover a unit that brings no picture out (a broken one).
    static constexpr int kSparePictures = 3;
    // The most pictures an H.264 decoder holds back for reordering.
    static constexpr int kDeepest = DisplayStep::kDeepest;
    // Held pictures (those shown ahead that the codec has not given out yet included), and the
    // bytes of the decoder's buffers they keep. At most the reordering depth and kSparePictures.
    size_t Count() const { return mHeld.size(); }
    size_t Bytes() const;

    // The codec was emptied: nothing it held will come.
    void Clear();
    // A new stream: what was shown of the old one says nothing about the new one.
    void Reset();

private:
    struct Held {
        DisplayPlace place;
        AVFrame* frame = nullptr;  // the decoder's buffer (coded size), null if not caught
        int width = 0;             // the picture's size inside it
        int height = 0;
        bool shownAhead = false;
        // Shown ahead: the codec's buffer it is in, which tells it from another picture that
        // the same unit made (the codec keeps the buffer until it gives the picture out).
        const void* buffer = nullptr;
    };
    // Where pictures sit inside the decoder's buffers, as its last given-out picture showed.
    struct Crop {
        int codedWidth = 0;
        int codedHeight = 0;
        int left = 0;
        int top = 0;
    };

    static int GetBuffer(AVCodecContext* codecCtx, AVFrame* frame, int flags);
    static size_t BufferBytes(const AVFrame* frame);
    size_t Most(int reorderDepth) const;
    void Trim(int reorderDepth);
    bool Follows(const DisplayPlace& place) const;
    size_t ShownAhead() const;
    void LearnCrop(const Held& held, const AVFrame* frame);
    AVFrame* Cropped(int64_t seq, const Held& held) const;
    // givenOut: the codec gave the picture out (else it never will).
    void Forget(std::map<int64_t, Held>::iterator held, bool givenOut);
    void GiveUp(std::map<int64_t, Held>::iterator held);
    bool GivenUpBefore(const DisplayPlace& place) const;
    std::vector<int64_t> WaitingInOrder() const;

    std::map<int64_t, Held> mHeld;
    bool mInUnit = false;
    AVFrame* mCaught = nullptr;  // the buffer asked for while the current unit is taken
    DisplayPlace mLastShown;
    // What the codec's order taught of the stream's step; told of every held picture that leaves.
    DisplayStep mStep;
    size_t mBytes = 0;         // of the buffers held
    size_t mPictureBytes = 0;  // of the newest buffer the codec asked for
    int mReorderDepth = 0;     // the codec's, after the last unit
    // Pictures given up while waiting (by the bound, or for their age) that the codec may still
    // give out, by unit: nothing after them is shown ahead until the codec has passed them. More
    // than kMaxGivenUp of them: nothing is shown ahead until it has passed the latest of those
    // not kept (mTooManyUpTo).
    static constexpr size_t kMaxGivenUp = 64;
    std::map<int64_t, DisplayPlace> mGivenUp;
    bool mTooManyGivenUp = false;
    DisplayPlace mTooManyUpTo;
    Crop mCrop;
};

}  // namespace Nevra

#endif  // NEVRA_HELDPICTURES_H
