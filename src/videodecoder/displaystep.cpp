#include "videodecoder/displaystep.h"

#include <algorithm>

namespace Nevra {

namespace {

// The order counts of two pictures of one stream differ by less than 2^15 wherever a decoder
// takes the stream; a larger step is none that one picture follows another by.
constexpr int64_t kMaxOrderStep = 32767;

}  // namespace

DisplayStep::Taken DisplayStep::TakenOf(bool refused, bool slices)
{
    if (refused) {
        return Taken::Refused;
    }
    return slices ? Taken::Picture : Taken::NoPicture;
}

void DisplayStep::Unit(const DisplayPlace& place, Taken taken, int depthBefore, int depthAfter)
{
    Group before;
    if (place.period > mGroup.period) {
        before = mGroup;
        mGroup = Group();
        mGroup.period = place.period;
        // What the group before learnt, should this key frame's pictures learn their own.
        mBound = place.keyFrame && !place.setsChanged && place.period == mPeriod + 1 && !mBroken
                     ? mStep
                     : 0;
    } else if (place.setsChanged && !place.keyFrame) {
        mGroup.setsChanged = true;
    }
    if (depthAfter > depthBefore || (place.setsChanged && !place.depthGiven)) {
        // The decoder deepened (or the stream changed without saying its depth): what it gave out
        // before may have gone out ahead of pictures that come earlier, and taught a wrong step.
        Forget();
    }
    // Without the stream's word, any later picture may make the decoder deepen (a group that
    // reorders deeper than the ones before it): only its deepest cannot grow.
    mDepthProven = place.depthGiven || depthAfter >= kDeepest;
    if (place.keyFrame && place.period == mPeriod + 1 && before.period == mPeriod &&
        before.Whole() && mDepthProven && !place.setsChanged && mStep > 0 && !mBroken &&
        !mProving) {
        // A key frame's pictures may be spaced otherwise, unless nothing says the stream changed
        // and the group before measured the step over every picture it had. Else the step is
        // learnt afresh from the key frame's own pictures.
        mPeriod = place.period;
        if (before.outstanding > 0) {
            mProving = true;
            mProven = before;
        }
    }
    if (place.period == mGroup.period) {
        mGroup.outstanding += taken == Taken::Picture ? 1 : 0;
        mGroup.lost = mGroup.lost || taken == Taken::Refused;
        mGroup.refused = mGroup.refused || taken == Taken::Refused;
    }
}

void DisplayStep::Left(const DisplayPlace& place, bool givenOut)
{
    const bool proving = mProving && place.period == mProven.period;
    Group* group = proving ? &mProven : place.period == mGroup.period ? &mGroup : nullptr;
    if (group == nullptr) {
        return;  // of a group that no longer matters
    }
    --group->outstanding;
    group->lost = group->lost || !givenOut;
    if (proving && group->lost) {
        Withdraw();
    } else if (proving && group->outstanding <= 0) {
        mProving = false;  // the group before gave out all its pictures: the step stands
    }
}

void DisplayStep::GivenOut(const DisplayPlace& place, bool drained)
{
    if (mProving && place.period > mProven.period) {
        // The decoder gives out every picture of a group ahead of the next key frame's: those of
        // the group before that it has not given out by now, it never will.
        Withdraw();
    }
    Learn(place, drained);
}

int DisplayStep::For(const DisplayPlace& place) const
{
    const bool held = mProving && place.period == mPeriod;
    if (place.period == mGroup.period && mGroup.refused) {
        return 0;
    }
    return mDepthProven && place.period >= mFrom && place.period <= mPeriod && !mBroken && !held
               ? mStep
               : 0;
}

void DisplayStep::Unlink()
{
    mLastGiven = DisplayPlace();
}

void DisplayStep::Reset()
{
    *this = DisplayStep();
}

void DisplayStep::Forget()
{
    mBound = 0;
    mStep = 0;
    mPeriod = 0;
    mFrom = 0;
    mBroken = false;
    mProving = false;
    mLastGiven = DisplayPlace();
}

void DisplayStep::Withdraw()
{
    // The carried step is not proven: the key frame's pictures learn their own.
    mProving = false;
    mStep = 0;
    mFrom = mPeriod;
    mBroken = false;
}

void DisplayStep::Learn(const DisplayPlace& place, bool drained)
{
    if (place.known && mLastGiven.known && place.period == mLastGiven.period) {
        if (place.period > mPeriod) {
            mPeriod = place.period;
            mFrom = place.period;
            mStep = 0;
            mBroken = false;
        } else if (place.period < mFrom) {
            // Pictures of a period the step does not cover (it was learnt afresh after them).
            mLastGiven = place;
            return;
        }
        const int64_t step = static_cast<int64_t>(place.count) - mLastGiven.count;
        if (step <= 0 || step > kMaxOrderStep) {
            // Out of place order, or farther apart than any stream that decodes: the places do
            // not tell this period's order, and nothing of it is shown ahead.
            mBroken = true;
        } else if (!drained) {
            mStep = mStep == 0 ? static_cast<int>(step) : std::min(mStep, static_cast<int>(step));
            if (mBound > 0 && place.period == mFrom) {
                mStep = std::min(mStep, mBound);
            }
        }
        // A drain gives out what the decoder holds, whatever was still to come between: a key
        // frame and its P-frame would teach the distance of the B-frames never sent between them,
        // and a later group's P-frame would be shown ahead of its own B-frames.
    }
    mLastGiven = place;
}

}  // namespace Nevra
