#include "videodecoder/heldpictures.h"

#include <algorithm>
#include <tuple>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#define LOG_TAG "PIVORA_VIDEODECODER"
#include "logger.h"

namespace Nevra {

namespace {

// A picture the codec holds back waits for at most its reordering depth (16 at most) of later
// units; one whose picture has not come after this many more never gives one.
constexpr int64_t kHeldUnitAge = 64;

// Whether a comes after b in display order; false where either place is unknown.
bool After(const DisplayPlace& a, const DisplayPlace& b)
{
    return a.known && b.known &&
           (a.period > b.period || (a.period == b.period && a.count > b.count));
}

// Whether the codec, giving out a picture at place, has passed one at other: it gives out every
// picture before a key frame ahead of it, and none that comes before one it gave out.
bool Passed(const DisplayPlace& place, const DisplayPlace& other)
{
    return place.known && (place.period > other.period || After(place, other));
}

// The later of two places, where a place of unknown count is the last of its key frame's.
const DisplayPlace& Later(const DisplayPlace& a, const DisplayPlace& b)
{
    if (a.period != b.period) {
        return a.period > b.period ? a : b;
    }
    return !a.known || (b.known && a.count > b.count) ? a : b;
}

}  // namespace

HeldPictures::~HeldPictures()
{
    Reset();
}

void HeldPictures::Watch(AVCodecContext* codecCtx)
{
    codecCtx->opaque = this;
    codecCtx->get_buffer2 = &HeldPictures::GetBuffer;
    // No frame threading (the library's default thread count makes none either): it would
    // finish pictures after their units went in, on threads of its own.
    codecCtx->thread_type = FF_THREAD_SLICE;
}

int HeldPictures::GetBuffer(AVCodecContext* codecCtx, AVFrame* frame, int flags)
{
    const int ret = avcodec_default_get_buffer2(codecCtx, frame, flags);
    auto* self = static_cast<HeldPictures*>(codecCtx->opaque);
    if (ret < 0 || self == nullptr || !self->mInUnit) {
        return ret;
    }
    // A unit that skips frame numbers has pictures made up for them first: the last buffer asked
    // for is the unit's own picture.
    av_frame_free(&self->mCaught);
    self->mCaught = av_frame_alloc();
    if (self->mCaught != nullptr && av_frame_ref(self->mCaught, frame) < 0) {
        av_frame_free(&self->mCaught);
    }
    return ret;
}

void HeldPictures::BeginUnit()
{
    av_frame_free(&mCaught);
    mInUnit = true;
}

void HeldPictures::EndUnit(int64_t seq, const DisplayPlace& place, DisplayStep::Taken taken,
                           int width, int height, int reorderDepth)
{
    mInUnit = false;
    mStep.Unit(place, taken, mReorderDepth, reorderDepth);
    const bool picture = taken == DisplayStep::Taken::Picture;
    mReorderDepth = reorderDepth;
    AVFrame* caught = mCaught;
    mCaught = nullptr;
    if (caught != nullptr) {
        mPictureBytes = BufferBytes(caught);
    }
    if (!picture || (reorderDepth <= 0 && ShownAhead() == 0)) {
        // Without reordering the codec gives the picture out with its unit and nothing is shown
        // ahead: its place alone tells the order it shows in.
        av_frame_free(&caught);
    }
    if (picture) {
        auto old = mHeld.find(seq);
        if (old != mHeld.end()) {
            Forget(old, false);
        }
        mBytes += BufferBytes(caught);
        mHeld[seq] = Held{place, caught, width, height, false};
    }
    Trim(reorderDepth);
}

size_t HeldPictures::Most(int reorderDepth) const
{
    return reorderDepth > 0 || ShownAhead() > 0
               ? static_cast<size_t>(std::max(reorderDepth, 0) + kSparePictures)
               : 1;
}

void HeldPictures::Trim(int reorderDepth)
{
    // The codec gives a picture out at most its reordering depth of units after its own: older
    // ones (a broken stream's, one without a key frame, whose pictures never come out) are given
    // up, oldest first, so that neither their number nor their memory grows with the stream.
    // The record of a picture shown ahead stays until the codec gives it out, lest it be shown
    // again; there are never more of them than this bound (TakeShowable), and they keep no buffer.
    const size_t most = Most(reorderDepth);
    auto oldest = mHeld.begin();
    while (oldest != mHeld.end() && (mHeld.size() > most || mBytes > most * mPictureBytes)) {
        auto next = std::next(oldest);
        if (!oldest->second.shownAhead) {
            GiveUp(oldest);
        }
        oldest = next;
    }
}

size_t HeldPictures::BufferBytes(const AVFrame* frame)
{
    size_t bytes = 0;
    if (frame != nullptr) {
        for (const AVBufferRef* buf : frame->buf) {
            bytes += buf != nullptr ? buf->size : 0;
        }
    }
    return bytes;
}

size_t HeldPictures::Bytes() const
{
    return mBytes;
}

bool HeldPictures::GivenOut(const AVFrame* frame, bool drained)
{
    const int64_t seq = frame->pts;
    DisplayPlace place;
    bool skip = false;
    auto held = mHeld.find(seq);
    if (held != mHeld.end() && held->second.shownAhead &&
        (frame->buf[0] == nullptr || frame->buf[0]->buffer != held->second.buffer)) {
        held = mHeld.end();  // another picture of the unit whose picture was shown ahead
    }
    if (held != mHeld.end()) {
        place = held->second.place;
        skip = held->second.shownAhead;
        if (!skip) {
            LearnCrop(held->second, frame);
        }
        Forget(held, true);
    } else if (mGivenUp.count(seq) != 0) {
        place = mGivenUp.at(seq);
    }
    // The codec gives out nothing that comes before this picture any more.
    for (auto givenUp = mGivenUp.begin(); givenUp != mGivenUp.end();) {
        auto next = std::next(givenUp);
        if (givenUp->first == seq || Passed(place, givenUp->second)) {
            mGivenUp.erase(givenUp);
        }
        givenUp = next;
    }
    if (mTooManyGivenUp && Passed(place, mTooManyUpTo)) {
        mTooManyGivenUp = false;
    }
    mStep.GivenOut(place, drained);
    if (!skip && ShownAhead() > 0 && place.known && mLastShown.known &&
        !After(place, mLastShown)) {
        // A picture shown ahead is still to come out, and this one goes before the last one
        // shown: the places misled, and showing it now would go back in time.
        LOG_INFO("picture %lld comes before one shown ahead, not shown",
                 static_cast<long long>(seq));
        skip = true;
    }
    if (!skip) {
        mLastShown = place;
    }
    // Whatever comes before this picture in display order, and whatever waited far longer than
    // any reordering lasts, will not come out any more.
    for (auto other = mHeld.begin(); other != mHeld.end();) {
        auto next = std::next(other);
        if (!other->second.shownAhead && After(place, other->second.place)) {
            Forget(other, false);
        } else if (!other->second.shownAhead && other->first < seq - kHeldUnitAge) {
            GiveUp(other);
        }
        other = next;
    }
    return skip;
}

std::vector<AVFrame*> HeldPictures::TakeShowable()
{
    std::vector<AVFrame*> shown;
    const size_t most = static_cast<size_t>(std::max(mReorderDepth, 0) + kSparePictures);
    for (int64_t seq : WaitingInOrder()) {
        Held& held = mHeld.at(seq);
        if (held.frame == nullptr || !Follows(held.place) || ShownAhead() >= most) {
            break;
        }
        AVFrame* picture = Cropped(seq, held);
        if (picture == nullptr) {
            break;
        }
        // Shown ahead, it teaches nothing of the step: only the codec's own order does.
        mLastShown = held.place;
        held.shownAhead = true;
        held.buffer = held.frame->buf[0] != nullptr ? held.frame->buf[0]->buffer : nullptr;
        // The shown picture keeps its own reference; the decoder's copy is only to be skipped.
        mBytes -= BufferBytes(held.frame);
        av_frame_free(&held.frame);
        shown.push_back(picture);
    }
    return shown;
}

bool HeldPictures::Waiting() const
{
    return std::any_of(mHeld.begin(), mHeld.end(),
                       [](const auto& held) { return !held.second.shownAhead; });
}

size_t HeldPictures::ShownAhead() const
{
    return static_cast<size_t>(std::count_if(
        mHeld.begin(), mHeld.end(), [](const auto& held) { return held.second.shownAhead; }));
}

bool HeldPictures::NeedsKeyFrame() const
{
    const std::vector<int64_t> waiting = WaitingInOrder();
    if (waiting.empty()) {
        return false;
    }
    const Held& first = mHeld.at(waiting.front());
    const DisplayPlace& place = first.place;
    const int step = mStep.For(place);
    if (first.frame == nullptr || !place.known || !mLastShown.known || step == 0 ||
        place.keyFrame || place.period != mLastShown.period || GivenUpBefore(place)) {
        return true;
    }
    // Further on than one step: the pictures between are still to come.
    return static_cast<int64_t>(place.count) <= static_cast<int64_t>(mLastShown.count) + step;
}

void HeldPictures::Clear()
{
    for (auto held = mHeld.begin(); held != mHeld.end();) {
        auto next = std::next(held);
        Forget(held, false);
        held = next;
    }
    av_frame_free(&mCaught);
    mInUnit = false;
    mGivenUp.clear();
    mTooManyGivenUp = false;
    mTooManyUpTo = DisplayPlace();
    // What the codec gives out next does not follow what it gave out before.
    mStep.Unlink();
}

void HeldPictures::Reset()
{
    Clear();
    mLastShown = DisplayPlace();
    mStep.Reset();
    mPictureBytes = 0;
    mReorderDepth = 0;
    mCrop = Crop();
}

bool HeldPictures::Follows(const DisplayPlace& place) const
{
    if (!place.known || GivenUpBefore(place)) {
        return false;
    }
    if (place.keyFrame) {
        // A key frame comes after everything before it and first among what follows.
        return !mLastShown.known || mLastShown.period < place.period;
    }
    const int step = mStep.For(place);
    if (!mLastShown.known || mLastShown.period != place.period || step <= 0) {
        return false;
    }
    const int64_t distance = static_cast<int64_t>(place.count) - mLastShown.count;
    return distance > 0 && distance <= step;
}

void HeldPictures::LearnCrop(const Held& held, const AVFrame* frame)
{
    // The decoder gives its pictures out cut to their size, without saying where the cut began:
    // its own picture in the same buffer tells.
    const AVFrame* whole = held.frame;
    if (whole == nullptr || whole->buf[0] == nullptr || frame->buf[0] == nullptr ||
        whole->buf[0]->buffer != frame->buf[0]->buffer || whole->linesize[0] <= 0 ||
        frame->data[0] < whole->data[0]) {
        return;
    }
    const auto offset = frame->data[0] - whole->data[0];
    mCrop.codedWidth = whole->width;
    mCrop.codedHeight = whole->height;
    mCrop.top = static_cast<int>(offset / whole->linesize[0]);
    mCrop.left = static_cast<int>(offset % whole->linesize[0]);
}

AVFrame* HeldPictures::Cropped(int64_t seq, const Held& held) const
{
    AVFrame* picture = av_frame_clone(held.frame);
    if (picture == nullptr) {
        return nullptr;
    }
    int left = 0;
    int top = 0;
    if (mCrop.codedWidth == picture->width && mCrop.codedHeight == picture->height) {
        left = mCrop.left;
        top = mCrop.top;
    }
    // Otherwise (no picture of this buffer size given out yet) the cut begins at the corner, as
    // encoders cut: on the right and at the bottom.
    const int right = picture->width - left - held.width;
    const int bottom = picture->height - top - held.height;
    if (held.width <= 0 || held.height <= 0 || right < 0 || bottom < 0) {
        av_frame_free(&picture);
        return nullptr;
    }
    picture->crop_left = static_cast<size_t>(left);
    picture->crop_top = static_cast<size_t>(top);
    picture->crop_right = static_cast<size_t>(right);
    picture->crop_bottom = static_cast<size_t>(bottom);
    if (av_frame_apply_cropping(picture, AV_FRAME_CROP_UNALIGNED) < 0) {
        av_frame_free(&picture);
        return nullptr;
    }
    picture->pts = seq;
    return picture;
}

void HeldPictures::GiveUp(std::map<int64_t, Held>::iterator held)
{
    if (mGivenUp.size() < kMaxGivenUp) {
        mGivenUp[held->first] = held->second.place;
    } else {
        mTooManyUpTo = mTooManyGivenUp ? Later(mTooManyUpTo, held->second.place)
                                       : held->second.place;
        mTooManyGivenUp = true;
    }
    Forget(held, false);
}

bool HeldPictures::GivenUpBefore(const DisplayPlace& place) const
{
    return mTooManyGivenUp ||
           std::any_of(mGivenUp.begin(), mGivenUp.end(), [&place](const auto& givenUp) {
               return !After(givenUp.second, place);
           });
}

void HeldPictures::Forget(std::map<int64_t, Held>::iterator held, bool givenOut)
{
    mStep.Left(held->second.place, givenOut);
    mBytes -= BufferBytes(held->second.frame);
    av_frame_free(&held->second.frame);
    mHeld.erase(held);
}

std::vector<int64_t> HeldPictures::WaitingInOrder() const
{
    std::vector<int64_t> waiting;
    for (const auto& held : mHeld) {
        if (!held.second.shownAhead) {
            waiting.push_back(held.first);
        }
    }
    // Display order; a picture of unknown place first, since nothing can be shown before it.
    auto key = [this](int64_t seq) {
        const DisplayPlace& place = mHeld.at(seq).place;
        return std::make_tuple(place.known, place.period, place.count, seq);
    };
    std::sort(waiting.begin(), waiting.end(),
              [&key](int64_t a, int64_t b) { return key(a) < key(b); });
    return waiting;
}

}  // namespace Nevra
