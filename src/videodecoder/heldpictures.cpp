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
// The order counts of two pictures of one stream differ by less than 2^15 wherever a decoder
// takes the stream; a larger step is none that one picture follows another by.
constexpr int64_t kMaxOrderStep = 32767;

// Whether a comes after b in display order; false where either place is unknown.
bool After(const DisplayPlace& a, const DisplayPlace& b)
{
    return a.known && b.known &&
           (a.period > b.period || (a.period == b.period && a.count > b.count));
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

void HeldPictures::EndUnit(int64_t seq, const DisplayPlace& place, bool picture, int width,
                           int height, int reorderDepth)
{
    mInUnit = false;
    AVFrame* caught = mCaught;
    mCaught = nullptr;
    if (caught != nullptr) {
        mPictureBytes = BufferBytes(caught);
    }
    if (!picture || (reorderDepth <= 0 && mAheadSeq == 0)) {
        // Without reordering the codec gives the picture out with its unit and nothing is shown
        // ahead: its place alone tells the order it shows in.
        av_frame_free(&caught);
    }
    if (picture) {
        auto old = mHeld.find(seq);
        if (old != mHeld.end()) {
            Forget(old);
        }
        mBytes += BufferBytes(caught);
        mHeld[seq] = Held{place, caught, width, height, false};
    }
    Trim(reorderDepth);
}

void HeldPictures::Trim(int reorderDepth)
{
    // The codec gives a picture out at most its reordering depth of units after its own: older
    // ones (a broken stream's, one without a key frame, whose pictures never come out) are given
    // up, oldest first, so that neither their number nor their memory grows with the stream.
    const size_t most = reorderDepth > 0 || mAheadSeq != 0
                            ? static_cast<size_t>(std::max(reorderDepth, 0) + kSparePictures)
                            : 1;
    while (!mHeld.empty() && (mHeld.size() > most || mBytes > most * mPictureBytes)) {
        auto oldest = mHeld.begin();
        if (oldest->first == mAheadSeq) {
            mAheadSeq = 0;
        }
        Forget(oldest);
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

bool HeldPictures::GivenOut(const AVFrame* frame)
{
    const int64_t seq = frame->pts;
    DisplayPlace place;
    bool skip = false;
    auto held = mHeld.find(seq);
    if (held != mHeld.end()) {
        place = held->second.place;
        skip = held->second.shownAhead;
        if (!skip) {
            LearnCrop(held->second, frame);
        }
        Forget(held);
    }
    if (seq == mAheadSeq) {
        mAheadSeq = 0;  // the decoder has caught up with the pictures shown ahead
    } else if (!skip && mAheadSeq != 0) {
        if (!After(place, mLastShown)) {
            // The places misled: showing it now would go back in time.
            LOG_INFO("picture %lld comes before one shown ahead, not shown",
                     static_cast<long long>(seq));
            skip = true;
        } else {
            mAheadSeq = 0;
        }
    }
    if (!skip) {
        MarkShown(place);
    }
    // Whatever comes before this picture in display order, and whatever waited far longer than
    // any reordering lasts, will not come out any more.
    for (auto other = mHeld.begin(); other != mHeld.end();) {
        auto next = std::next(other);
        if (After(place, other->second.place) || other->first < seq - kHeldUnitAge) {
            if (other->first == mAheadSeq) {
                mAheadSeq = 0;
            }
            Forget(other);
        }
        other = next;
    }
    return skip;
}

std::vector<AVFrame*> HeldPictures::TakeShowable()
{
    std::vector<AVFrame*> shown;
    for (int64_t seq : WaitingInOrder()) {
        Held& held = mHeld.at(seq);
        if (held.frame == nullptr || !Follows(held.place, OrderStep())) {
            break;
        }
        AVFrame* picture = Cropped(seq, held);
        if (picture == nullptr) {
            break;
        }
        MarkShown(held.place);
        held.shownAhead = true;
        // The shown picture keeps its own reference; the decoder's copy is only to be skipped.
        mBytes -= BufferBytes(held.frame);
        av_frame_free(&held.frame);
        mAheadSeq = seq;
        shown.push_back(picture);
    }
    return shown;
}

bool HeldPictures::Waiting() const
{
    return std::any_of(mHeld.begin(), mHeld.end(),
                       [](const auto& held) { return !held.second.shownAhead; });
}

bool HeldPictures::NeedsKeyFrame() const
{
    const std::vector<int64_t> waiting = WaitingInOrder();
    if (waiting.empty()) {
        return false;
    }
    const Held& first = mHeld.at(waiting.front());
    const DisplayPlace& place = first.place;
    const int step = OrderStep();
    if (first.frame == nullptr || !place.known || !mLastShown.known || step == 0 ||
        place.keyFrame || place.period != mLastShown.period) {
        return true;
    }
    // Further on than one step: the pictures between are still to come.
    return static_cast<int64_t>(place.count) <= static_cast<int64_t>(mLastShown.count) + step;
}

void HeldPictures::Clear()
{
    for (auto held = mHeld.begin(); held != mHeld.end();) {
        auto next = std::next(held);
        Forget(held);
        held = next;
    }
    av_frame_free(&mCaught);
    mInUnit = false;
    mAheadSeq = 0;
}

void HeldPictures::Reset()
{
    Clear();
    mLastShown = DisplayPlace();
    mOrderStep = 0;
    mPictureBytes = 0;
    mCrop = Crop();
}

int HeldPictures::OrderStep() const
{
    if (mOrderStep > 0 || !mLastShown.known) {
        return mOrderStep;
    }
    // Not learnt yet from two pictures shown one after the other (the stream's first pictures):
    // the places of the held pictures that come after the last one shown tell it once there are
    // two of them, as the smallest distance among those places and the last one shown's.
    std::vector<int64_t> counts = {mLastShown.count};
    for (const auto& held : mHeld) {
        const DisplayPlace& place = held.second.place;
        if (!held.second.shownAhead && After(place, mLastShown) &&
            place.period == mLastShown.period) {
            counts.push_back(place.count);
        }
    }
    if (counts.size() < 3) {
        return 0;
    }
    std::sort(counts.begin(), counts.end());
    int64_t step = kMaxOrderStep + 1;
    for (size_t i = 1; i < counts.size(); ++i) {
        step = std::min(step, counts[i] - counts[i - 1]);
    }
    // Two pictures in one place, or none near another: the order is not known.
    return step > 0 && step <= kMaxOrderStep ? static_cast<int>(step) : 0;
}

bool HeldPictures::Follows(const DisplayPlace& place, int step) const
{
    if (!place.known) {
        return false;
    }
    if (place.keyFrame) {
        // A key frame comes after everything before it and first among what follows.
        return !mLastShown.known || mLastShown.period < place.period;
    }
    if (!mLastShown.known || mLastShown.period != place.period || step <= 0) {
        return false;
    }
    const int64_t distance = static_cast<int64_t>(place.count) - mLastShown.count;
    return distance > 0 && distance <= step;
}

void HeldPictures::MarkShown(const DisplayPlace& place)
{
    if (After(place, mLastShown) && place.period == mLastShown.period) {
        const int64_t step = static_cast<int64_t>(place.count) - mLastShown.count;
        if (step > kMaxOrderStep) {
            // No stream that decodes has pictures this far apart: the order is not known, and
            // nothing is shown ahead until it is learnt again.
            mOrderStep = 0;
        } else {
            mOrderStep = mOrderStep == 0 ? static_cast<int>(step)
                                         : std::min(mOrderStep, static_cast<int>(step));
        }
    }
    mLastShown = place;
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

void HeldPictures::Forget(std::map<int64_t, Held>::iterator held)
{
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
