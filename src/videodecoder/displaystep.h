#ifndef NEVRA_DISPLAYSTEP_H
#define NEVRA_DISPLAYSTEP_H

#include <cstdint>

#include "videodecoder/displayorder.h"

namespace Nevra {

// What is known of the step between neighbouring display places of a stream's pictures: the
// distance after which a held picture directly follows the last one shown, so that it may be
// shown ahead of the decoder. Only the decoder's own order teaches it, and only while that order
// is whole; every rule of when the step is learnt, carried over a key frame, or forgotten is here.
//
// - Learnt: two pictures the decoder gave out one after the other (not by a drain) have none
//   between them in display order; the smallest such distance since the key frame is the step.
// - Forgotten: when the decoder deepens (what it gave out before may have gone out ahead of
//   pictures that come earlier), when the stream changes without giving its depth, and for a key
//   frame's pictures whose places went backwards or absurdly far (broken).
// - Carried over a key frame only where the group before proved it: the same parameter sets
//   throughout it and at the key frame, the depth given (or the deepest), and every picture the
//   decoder took in that group given out by it. A picture the decoder drops or passes never
//   contradicts a step, yet the distance over it is no step of the stream. Whether the last ones
//   come out is known only after the key frame went in, so the carried step is held back until
//   they have; should one be missing, the key frame's pictures learn their own.
// - Not trusted in a group once the decoder refused one of its units: two pictures it gives out
//   one after the other may have the refused one's place between them.
// - Bounded by the group before where not carried: a key frame's pictures that learn their own
//   step learn none larger than the step of the group before it (same parameter sets). A stream
//   that gives a smaller depth than it uses has the decoder give out a picture before one that
//   comes earlier and then drop that one: the distance over it, learnt from the key frame's first
//   pair, is no step, while the group before, over all its pairs, knew the stream's. A smaller
//   step only shows fewer pictures ahead.
//
// Decode thread only.
class DisplayStep {
public:
    // What became of a unit sent to the decoder.
    enum class Taken {
        Picture,    // taken, and held as one of the decoder's pictures
        NoPicture,  // taken, and carries no picture (parameter sets, fillers)
        // Refused by the decoder: whatever it carried, the stream had it and the decoder has
        // not, so the distance over it is no step of the stream.
        Refused,
    };
    // What became of a unit the decoder refused or took, with or without slices.
    static Taken TakenOf(bool refused, bool slices);
    // A unit sent to the decoder; the decoder's reordering depth before and after it.
    void Unit(const DisplayPlace& place, Taken taken, int depthBefore, int depthAfter);
    // A held picture left the held ones: given out by the decoder, or not (the decoder passed
    // it, was emptied, or it was given up).
    void Left(const DisplayPlace& place, bool givenOut);
    // The decoder gave out a picture at this place (its held record left first); drained: because
    // its input ended.
    void GivenOut(const DisplayPlace& place, bool drained);

    // The step a picture at this place follows the last one shown of its key frame by: 0 where
    // none is trusted.
    int For(const DisplayPlace& place) const;

    // The decoder was emptied: what it gives out next does not follow what it gave out before.
    void Unlink();
    // A new stream.
    void Reset();

    // The most pictures an H.264 decoder holds back for reordering.
    static constexpr int kDeepest = 16;

private:
    // The pictures of one key frame's group, as the decoder took and gave them out.
    struct Group {
        uint64_t period = 0;
        int outstanding = 0;  // taken, neither given out nor lost yet
        bool lost = false;    // one left without being given out, or the decoder refused one
        bool setsChanged = false;  // new parameter sets after its key frame
        bool refused = false;      // the decoder refused one of its units
        bool Whole() const { return !lost && !setsChanged; }
    };

    void Forget();
    void Withdraw();
    void Learn(const DisplayPlace& place, bool drained);

    int mStep = 0;          // 0 while unknown
    uint64_t mPeriod = 0;   // the key frame's pictures it holds for
    uint64_t mFrom = 0;     // the first period it holds in: earlier when carried
    bool mBroken = false;   // the decoder's order contradicted the places of mPeriod
    // The decoder's reordering depth cannot grow any more.
    bool mDepthProven = false;
    DisplayPlace mLastGiven;  // of the picture the decoder gave out last
    Group mGroup;             // the newest key frame's
    // Carried into mPeriod from this group, whose pictures are not all given out yet.
    bool mProving = false;
    Group mProven;
    // The step of the group before mPeriod's, where mPeriod's learns its own: 0 for none.
    int mBound = 0;
};

}  // namespace Nevra

#endif  // NEVRA_DISPLAYSTEP_H
