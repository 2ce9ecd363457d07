// The media path after the TCP framing: RTP packets into the depacketizer, which joins PES frames
// and opens their AES-128-CTR stream into access units. One input is a run of packets, each
// preceded by its 2-byte big-endian length, fed to one depacketizer with a session key.
#include <cstring>
#include <vector>

#include "fuzzsupport.h"
#include "quietsink.h"
#include "rtpdepacketizer.h"

namespace {

int OnUnit(const unsigned char* data, unsigned length, long, long, FrameInfo*)
{
    // Touch every byte handed on, so that a unit pointing past its buffer is found.
    volatile unsigned char sum = 0;
    for (unsigned i = 0; i < length; ++i) {
        sum = static_cast<unsigned char>(sum + data[i]);
    }
    return 0;
}

int OnEvent(int, unsigned, char*)
{
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::QuietSinkLogs();
    static const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    RTPDepacketizer depacketizer;
    depacketizer.SetAlgCode(1);
    depacketizer.SetSessionKey(kKey, sizeof(kKey));
    depacketizer.RegVideoDataCallbackFun(&OnUnit);
    depacketizer.RegOnEventCallbackFun(&OnEvent);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        // An exact copy, so that a read past the packet is caught.
        std::vector<char> packet(data + at, data + at + length);
        depacketizer.DoRtpDepacketizer(packet.data(), static_cast<int>(packet.size()));
        at += length;
    }
    return 0;
}
