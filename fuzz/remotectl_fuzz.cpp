// The remote-control packet builder on whole event records, as the sink adapter hands them over:
// any type, any field, NaN and infinite positions included, into a buffer of exactly the size the
// sink gives each event type.
#include <cstring>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "quietsink.h"
#include "miravomanager.h"
#include "remotecontroller.h"
#include "sinkstruct.h"

namespace {

// A controller for a phone that accepted every input the sink knows.
RemoteController& Controller()
{
    static RemoteController* controller = [] {
        fuzz::QuietSinkLogs();
        auto* made = new RemoteController(nullptr);
        SinkStruct accepted;
        accepted.genericList.assign(RemoteController::GENERIC_EVENTS, RemoteController::GENERIC_EVENTS + 14);
        accepted.vendorList.assign(RemoteController::VENDOR_EVENTS, RemoteController::VENDOR_EVENTS + 8);
        made->FillCategoryList(accepted);
        made->FillEventList(accepted);
        return made;
    }();
    return *controller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RemoteCtrlEvent event;
    std::memset(&event, 0, sizeof(event));
    std::memcpy(&event, data, size < sizeof(event) ? size : sizeof(event));
    int room = MiravoManager::GetMaxInputLength(event.type);
    std::vector<unsigned char> packet(static_cast<size_t>(room), 0);
    int length = Controller().ConstructRemoteCtrlPacket(&event, packet.data(), static_cast<unsigned short>(room));
    FUZZ_CHECK(length == REMOTE_CTRL_REFUSED || length == REMOTE_CTRL_NOT_ACCEPTED || (length > 10 && length <= room),
               "packet length %d for a room of %d", length, room);
    if (length > 0) {
        // The wire length in bytes 2-3 is the packet's own length, and the body is even.
        int wire = (packet[2] << 8) | packet[3];
        FUZZ_CHECK(wire == length && length % 2 == 0, "wire length %d for a packet of %d", wire, length);
    }
    return 0;
}
