// A phone's access units through the display-place reader and the bookkeeping of the pictures a
// decoder holds back, driven as the decode thread drives them around libavcodec's H.264 decoder.
// The input is an Annex-B stream, cut into access units as a phone sends them. The last byte of
// each unit says what follows it: bit 0 a quiet spell (the held pictures that may be shown are
// taken, and whether a key frame is needed is asked), bit 1 on a key frame the drain that a key
// frame after a quiet spell brings. After every unit, what is held must stay within the bound.
#include <algorithm>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "annexb.h"
#include "videodecoder/displayorder.h"
#include "videodecoder/heldpictures.h"

namespace {

// An IDR slice, and any slice at all, in a unit.
void Scan(const std::vector<uint8_t>& unit, bool* keyFrame, bool* slices)
{
    *keyFrame = false;
    *slices = false;
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            const int type = unit[i + 3] & 0x1F;
            *keyFrame = *keyFrame || type == 5;
            *slices = *slices || type == 1 || type == 5;
        }
    }
}

void GiveOut(AVCodecContext* ctx, AVFrame* frame, Nevra::HeldPictures& held)
{
    while (avcodec_receive_frame(ctx, frame) == 0) {
        held.GivenOut(frame);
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
    int64_t seq = 0;
    for (std::vector<uint8_t>& unit :
         NevraTest::SplitAccessUnits(std::vector<uint8_t>(data, data + size))) {
        bool keyFrame = false;
        bool slices = false;
        Scan(unit, &keyFrame, &slices);
        const uint8_t next = unit.back();
        const Nevra::DisplayPlace place =
            order.Read(unit.data(), static_cast<uint32_t>(unit.size()), keyFrame);
        if (keyFrame && (next & 2) != 0 && held.Waiting()) {
            if (avcodec_send_packet(ctx, nullptr) == 0) {
                GiveOut(ctx, frame, held);
            }
            avcodec_flush_buffers(ctx);
            held.Clear();
        }
        const size_t length = unit.size();
        unit.resize(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet->data = unit.data();
        packet->size = static_cast<int>(length);
        packet->pts = ++seq;
        held.BeginUnit();
        const int ret = avcodec_send_packet(ctx, packet);
        held.EndUnit(seq, place, ret >= 0 && slices, ctx->width, ctx->height, ctx->has_b_frames);
        const size_t most =
            static_cast<size_t>(std::max(ctx->has_b_frames, 0) + Nevra::HeldPictures::kSparePictures);
        if (held.Count() > most) {
            std::abort();
        }
        if (ret >= 0) {
            GiveOut(ctx, frame, held);
        }
        if ((next & 1) != 0) {
            for (AVFrame* shown : held.TakeShowable()) {
                av_frame_free(&shown);
            }
            held.NeedsKeyFrame();
        }
    }
    held.Reset();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return 0;
}
