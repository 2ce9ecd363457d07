// A phone's access units through the display-place reader and the bookkeeping of the pictures a
// decoder holds back, driven as the decode thread drives them around libavcodec's H.264 decoder.
// The input is an Annex-B stream, cut into access units as a phone sends them; each unit is
// copied into a buffer of its own with the padding libavcodec's readers may look into, before
// anything reads it. The last byte of each unit says what follows it: bit 0 a quiet spell (the
// held pictures that may be shown are taken, and whether a key frame is needed is asked), bit 1
// on a key frame the drain that a key frame after a quiet spell brings. A unit that ends with a
// filler whose last byte has bit 2 set is one the decoder refuses: it takes nothing of it.
//
// Checked for every input: no picture is delivered twice, and the held pictures stay within the
// stream's reordering depth and the spare ones, after each step. Checked against the order in
// which the decoder itself gives its pictures out (display order), for every key frame's
// pictures that keep what showing ahead relies on (below): the pictures delivered go in the
// decoder's order, so none comes after one shown ahead that the decoder gives out later, and
// none that the decoder gave out is dropped without having been shown. A key frame's pictures
// that do not keep it leave the checks off until the next key frame.
//
// A picture is shown ahead when its place is one step on from the last one shown, the step being
// the distance of two pictures the decoder gave out one after the other (not by a drain): since the
// last key frame, or over key frames that bring the same parameter sets after a group the decoder
// gave out whole, and since the decoder's reordering depth last grew. Nothing in a stream stops its
// later pictures from being closer together than its first ones, so only a stream that does not do
// that can be held to the order: each picture the decoder gives out has a place (one per unit), its
// key frame comes out first after the previous key frame's pictures, and the places of those it
// gives out one after the other go up by no less than the first two did after each key frame and
// after each growth of the depth, as long as the parameter sets stay the same. A picture's sets are
// those its unit was made with (the decoder may give out pictures of the old sets after it read new
// ones); a key frame's pictures that span a change of them do not keep the spacing, nor do those of
// a stream that gives its depth and then makes the decoder go deeper.
//
// A unit the decoder refuses has its place in the stream, not among the decoder's pictures: two
// pictures given out with its place between them are no first pair (refused-unit, a group whose
// B-frames the decoder refused, then one shown ahead on the distance over them, would be excused
// as closer later pictures).
//
// Excuses and the inputs in fuzz/found (kept among the seeds) that fail without them: a depth
// given, then deeper (deeper-than-given); a unit that makes a second picture
// (two-pictures-of-a-unit); pictures closer together than a group's first two
// (closer-later-pictures); the drop check's, a key frame's pictures that broke the spacing
// (carried-step-loss, deeper-than-given, sets-changed-midway, shown-twice-1 and -2). None is
// known yet for the others: new parameter sets inside a group, places that go backwards, and a
// group that begins without its key frame. The first key frame's pictures are checked like any
// others: libavcodec's first reading of the depth a stream gives is no growth that excuses them.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "annexb.h"
#include "fuzzsupport.h"
#include "videodecoder/displayorder.h"
#include "videodecoder/heldpictures.h"

namespace {

// An IDR slice, and any slice at all, in a unit.
void Scan(const uint8_t* unit, size_t size, bool* keyFrame, bool* slices)
{
    *keyFrame = false;
    *slices = false;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            const int type = unit[i + 3] & 0x1F;
            *keyFrame = *keyFrame || type == 5;
            *slices = *slices || type == 1 || type == 5;
        }
    }
}

// The unit's last NAL unit is a filler whose last byte has bit 2 set.
bool RefusedByTheDecoder(const uint8_t* unit, size_t size)
{
    for (size_t i = size; i-- > 3;) {
        if (unit[i - 3] == 0 && unit[i - 2] == 0 && unit[i - 1] == 1) {
            return (unit[i] & 0x1F) == 12 && i + 1 < size && (unit[size - 1] & 4) != 0;
        }
    }
    return false;
}

// What became of each picture: delivered (shown ahead, or when the decoder gave it out) and given
// out by the decoder, each in its own order. A picture shown ahead is known again by the decoder
// buffer it is in, which its reference kept here holds until the decoder gives it out.
class Record {
public:
    Record(Nevra::HeldPictures& held, AVCodecContext* ctx) : mHeld(held), mCtx(ctx) {}

    // A unit read; its parameter sets are those of the pictures it makes, which the decoder may
    // give out after pictures of the sets before.
    void Unit(int64_t seq, const Nevra::DisplayPlace& place)
    {
        if (place.setsChanged) {
            ++mSets;
        }
        mPlaces[seq] = Placed{place, mSets};
    }
    // The decoder refused the unit: the stream has its place, the decoder's pictures do not.
    void Refused(const Nevra::DisplayPlace& place)
    {
        if (place.known) {
            mRefused.insert(std::pair<uint64_t, int64_t>(place.period, place.count));
        }
    }
    // The decoder's reordering depth grew at this unit from before: the pictures it gave out
    // before may have gone out early, and the step is learnt anew from the next two. Where the
    // stream gave its depth and then went deeper, what was shown ahead trusted a depth the stream
    // broke. Given its depth, libavcodec deepens only to what a sequence set gives: from 0, it
    // reads the stream's depth (at its first picture), which excuses nothing.
    void DepthGrew(const Nevra::DisplayPlace& place, int before)
    {
        mFirstPair = true;
        mPairOpen = false;
        if (place.depthGiven && before > 0) {
            Break(mLastPlace.period);
            Break(place.period);
        }
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record()
    {
        for (auto& ahead : mAhead) {
            av_frame_free(&ahead.second.frame);
        }
    }

    void ShownAhead(AVFrame* picture)
    {
        FUZZ_CHECK(picture->buf[0] != nullptr, "picture %lld shown ahead without a buffer",
                   static_cast<long long>(picture->pts));
        const int id = mNextId++;
        Deliver(id, picture->pts);
        FUZZ_CHECK(mAhead.count(picture->buf[0]->buffer) == 0,
                   "picture %lld shown ahead twice", static_cast<long long>(picture->pts));
        mAhead[picture->buf[0]->buffer] = Ahead{id, picture};
    }

    // The decoder gave this picture out; skipped: the held pictures said not to show it;
    // drained: it came out because the decoder's input ended.
    void GivenOut(const AVFrame* frame, bool skipped, bool drained)
    {
        int id = -1;
        auto ahead = frame->buf[0] != nullptr ? mAhead.find(frame->buf[0]->buffer) : mAhead.end();
        // Not the picture of its unit that was shown ahead: the unit made more than one.
        const bool another =
            ahead == mAhead.end() &&
            std::any_of(mAhead.begin(), mAhead.end(), [frame](const auto& shown) {
                return shown.second.frame->pts == frame->pts;
            });
        if (ahead != mAhead.end()) {
            id = ahead->second.id;
            av_frame_free(&ahead->second.frame);
            mAhead.erase(ahead);
        } else {
            id = mNextId++;
        }
        mGivenAt[id] = mGiven++;
        KeepsSpacing(frame->pts, drained, another);
        mPeriodOf[id] = mLastPlace.period;
        if (skipped && !mSpacingKept) {
            return;  // shown ahead on a spacing the stream then broke: it may be a loss
        }
        if (skipped) {
            FUZZ_CHECK(mDeliveredSet.count(id) != 0,
                       "picture %lld dropped without having been shown",
                       static_cast<long long>(frame->pts));
        } else {
            Deliver(id, frame->pts);
        }
    }

    void CheckBound() const
    {
        const size_t most = static_cast<size_t>(std::max(mCtx->has_b_frames, 0) +
                                                Nevra::HeldPictures::kSparePictures);
        FUZZ_CHECK(mHeld.Count() <= most, "%zu pictures held, reordering depth %d",
                   mHeld.Count(), mCtx->has_b_frames);
    }

    // The pictures delivered that the decoder gave out went in the decoder's order: none after
    // one shown ahead that the decoder gives out later.
    void CheckOrder() const
    {
        int64_t last = -1;
        int64_t lastSeq = 0;
        for (const auto& delivered : mDelivered) {
            auto given = mGivenAt.find(delivered.first);
            if (given == mGivenAt.end()) {
                continue;  // shown ahead, never given out (the decoder dropped it, or was emptied)
            }
            if (mBrokenPeriods.count(mPeriodOf.at(delivered.first)) != 0) {
                continue;  // of a key frame whose pictures broke the spacing
            }
            FUZZ_CHECK(given->second > last,
                       "picture %lld delivered after %lld, which the decoder gives out later",
                       static_cast<long long>(delivered.second), static_cast<long long>(lastSeq));
            last = given->second;
            lastSeq = delivered.second;
        }
    }

private:
    struct Ahead {
        int id;
        AVFrame* frame;
    };

    // Whether the pictures of the current key frame so far keep the spacing of their places (see
    // the top). Another: the unit made a picture besides the one shown ahead.
    void KeepsSpacing(int64_t seq, bool drained, bool another)
    {
        auto found = mPlaces.find(seq);
        if (found == mPlaces.end() || !mGivenUnits.insert(seq).second || another ||
            !found->second.place.known) {
            // Not one picture per unit with a place: neither the last picture's key frame nor
            // this unit's keeps the spacing.
            Break(mLastPlace.period);
            if (found != mPlaces.end() && found->second.place.known) {
                Break(found->second.place.period);
            }
            return;
        }
        const Nevra::DisplayPlace& place = found->second.place;
        const int sets = found->second.sets;
        if (mLastPlace.known && place.period == mLastPlace.period) {
            const int64_t gap = static_cast<int64_t>(place.count) - mLastPlace.count;
            // New parameter sets among a key frame's pictures: the pictures after them may be
            // spaced otherwise, while those shown ahead before them were shown on the old spacing.
            if (gap <= 0 || place.keyFrame || sets != mLastSets) {
                Break(place.period);
            } else if (mPairOpen) {
                if (gap < mFloor) {
                    Break(place.period);
                }
                // A drain gives out what the decoder holds, whatever was still to come between:
                // its gaps may be wider than the stream's, never narrower. So does a pair with a
                // unit the decoder refused between them: the stream's spacing is that unit's.
                if (mFirstPair && !drained && !RefusedBetween(mLastPlace, place)) {
                    mFloor = std::max(mFloor, gap);
                    mFirstPair = false;
                }
            }
        } else if ((place.keyFrame && (!mLastPlace.known || place.period > mLastPlace.period)) ||
                   (!mLastPlace.known && place.period == 0)) {
            // A key frame's pictures begin with it (or a stream without one begins): the checks
            // start again.
            mSpacingKept = true;
            mFirstPair = true;
            if (sets != mLastSets) {
                mFloor = 0;  // a stream anew: its spacing may be any
            }
        } else {
            Break(place.period);
        }
        mLastPlace = place;
        mLastSets = sets;
        mPairOpen = true;
    }

    bool RefusedBetween(const Nevra::DisplayPlace& a, const Nevra::DisplayPlace& b) const
    {
        auto refused = mRefused.upper_bound(std::pair<uint64_t, int64_t>(a.period, a.count));
        return refused != mRefused.end() && refused->first == b.period && refused->second < b.count;
    }

    void Break(uint64_t period)
    {
        mSpacingKept = false;
        mBrokenPeriods.insert(period);
    }

    void Deliver(int id, int64_t seq)
    {
        FUZZ_CHECK(mDeliveredSet.insert(id).second, "picture %lld delivered twice",
                   static_cast<long long>(seq));
        mDelivered.emplace_back(id, seq);
    }

    Nevra::HeldPictures& mHeld;
    AVCodecContext* mCtx;
    int mNextId = 0;
    std::vector<std::pair<int, int64_t>> mDelivered;  // picture and unit, in delivery order
    std::set<int> mDeliveredSet;
    std::map<const AVBuffer*, Ahead> mAhead;  // shown ahead, not given out yet
    std::map<int, int64_t> mGivenAt;
    int64_t mGiven = 0;
    struct Placed {
        Nevra::DisplayPlace place;
        int sets;  // which parameter sets: one more at each change
    };
    std::map<int64_t, Placed> mPlaces;  // of each unit
    std::set<std::pair<uint64_t, int64_t>> mRefused;  // places of the units the decoder refused
    int mSets = 0;
    std::set<int64_t> mGivenUnits;
    Nevra::DisplayPlace mLastPlace;  // of the picture the decoder gave out last
    int mLastSets = 0;
    // The largest first gap, between the first two pictures it gave out after a key frame or a
    // growth of its depth, since the parameter sets last changed: no later gap may be smaller.
    int64_t mFloor = 0;
    bool mFirstPair = true;  // the next gap is such a first one
    bool mPairOpen = false;  // the last picture given out and the next one make a pair
    bool mSpacingKept = true;
    std::set<uint64_t> mBrokenPeriods;  // key frames whose pictures broke the spacing
    std::map<int, uint64_t> mPeriodOf;  // the key frame of each picture the decoder gave out
};

void GiveOut(AVCodecContext* ctx, AVFrame* frame, Nevra::HeldPictures& held, Record& record,
             bool drained)
{
    while (avcodec_receive_frame(ctx, frame) == 0) {
        const bool skipped = held.GivenOut(frame, drained);
        record.GivenOut(frame, skipped, drained);
        record.CheckBound();
        av_frame_unref(frame);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Decoding costs: a few dozen small pictures are enough to reach every path.
    if (size > 64 * 1024) {
        return 0;
    }
    av_log_set_level(AV_LOG_QUIET);
    static const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Nevra::HeldPictures held;
    Nevra::DisplayOrder order;
    if (ctx == nullptr || packet == nullptr || frame == nullptr) {
        std::abort();
    }
    held.Watch(ctx);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        std::abort();
    }
    Record record(held, ctx);
    int64_t seq = 0;
    for (const std::vector<uint8_t>& cut :
         NevraTest::SplitAccessUnits(std::vector<uint8_t>(data, data + size))) {
        // The unit as the decode thread gets it: its bytes, then zeroed padding.
        const size_t length = cut.size();
        std::vector<uint8_t> unit(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::copy(cut.begin(), cut.end(), unit.begin());
        bool keyFrame = false;
        bool slices = false;
        Scan(unit.data(), length, &keyFrame, &slices);
        const uint8_t next = unit[length - 1];
        const Nevra::DisplayPlace place =
            order.Read(unit.data(), static_cast<uint32_t>(length), keyFrame);
        if (keyFrame && (next & 2) != 0 && held.Waiting()) {
            if (avcodec_send_packet(ctx, nullptr) == 0) {
                GiveOut(ctx, frame, held, record, true);
            }
            avcodec_flush_buffers(ctx);
            held.Clear();
        }
        packet->data = unit.data();
        packet->size = static_cast<int>(length);
        packet->pts = ++seq;
        record.Unit(seq, place);
        held.BeginUnit();
        const int depth = ctx->has_b_frames;
        const bool refused = RefusedByTheDecoder(unit.data(), length);
        if (refused) {
            record.Refused(place);
        }
        const int ret = refused ? AVERROR_INVALIDDATA : avcodec_send_packet(ctx, packet);
        if (ctx->has_b_frames > depth) {
            record.DepthGrew(place, depth);
        }
        held.EndUnit(seq, place, Nevra::DisplayStep::TakenOf(ret < 0, slices), ctx->width, ctx->height,
                     ctx->has_b_frames);
        record.CheckBound();
        if (ret >= 0) {
            GiveOut(ctx, frame, held, record, false);
        }
        if ((next & 1) != 0) {
            for (AVFrame* shown : held.TakeShowable()) {
                record.ShownAhead(shown);
            }
            record.CheckBound();
            held.NeedsKeyFrame();
        }
    }
    // The stream's end: the decoder gives out what it still holds.
    if (avcodec_send_packet(ctx, nullptr) == 0) {
        GiveOut(ctx, frame, held, record, true);
    }
    record.CheckOrder();
    held.Reset();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return 0;
}
