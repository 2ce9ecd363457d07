// The sink listener and the adapter on their own: no sink service exists in this process.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "castsink/castsinkservice.h"
#include "castsink/nevmiravoplayer.h"
#include "errorcode.h"
#include "singleton.h"

namespace {

using Nevra::NevMiravoPlayer;
using Nevra::NevraSinkService;

// Answers 0 to both stop requests and counts them separately, so the Events test can tell which of
// the two an event code led to.
class LinkControl : public Nevra::ICastLinkControl {
public:
    int StopDiscovery() override
    {
        ++discoveryStops;
        return 0;
    }
    int StopPairing() override
    {
        ++pairingStops;
        return 0;
    }
    int discoveryStops = 0;
    int pairingStops = 0;
};

// Holds just what the rotation gate decides by; data, length and the remaining argument are the
// same for each unit played.
struct Unit {
    unsigned short rotation;
    bool key;
};

struct GateCase {
    const char* name;
    std::vector<Unit> units;
    // Read with the index of units, so it needs an entry for each unit, in the same order.
    std::vector<bool> accepted;
};

// The decoder refuses a unit without data, so an accepted unit answers 8 and a unit that the
// rotation gate drops answers 0.
TEST(SinkListener, RotationGate)
{
    // In the third row the units turn 0, 1, 0: the non-key unit at 1 is dropped, yet the next at 0
    // passes without a key frame. A dropped unit therefore must not replace the rotation that
    // later units are compared with.
    const GateCase cases[] = {
        {"a cast starts with a key frame", {{0, false}, {0, false}, {0, true}, {0, false}},
         {false, false, true, true}},
        {"after a turn, non-key units wait for a key unit",
         {{0, true}, {1, false}, {1, false}, {1, true}, {1, false}},
         {true, false, false, true, true}},
        {"turning back needs no key frame", {{0, true}, {1, false}, {0, false}},
         {true, false, true}},
        {"every rotation value counts as a turn", {{2, true}, {3, false}, {3, true}, {2, false}},
         {true, false, true, false}},
    };
    NevMiravoPlayer& player = SingletonNew<NevMiravoPlayer>::GetInstance();
    NevraSinkService& sink = SingletonNew<NevraSinkService>::GetInstance();
    const unsigned char* none = nullptr;
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Player and sink are shared by all rows and tests. A status left connected by earlier use
        // would fail the first row, which expects 0 until its third unit.
        player.ResetCast();
        sink.SetCastStatus(Nevra::CAST_DISCONNECTED);
        bool anyAccepted = false;
        for (size_t i = 0; i < c.units.size(); ++i) {
            int ret = player.Play(none, 10, c.units[i].key ? 1 : 0, 0, c.units[i].rotation);
            EXPECT_EQ(ret, c.accepted[i] ? Nevra::ErrorCode::CommonStatus::INVALID_INPUT_PARAMETER
                                         : 0)
                << "unit " << i;
            // Stays true for the rest of the row, because a later drop must not take the connected
            // status back: in the second row, units 1 and 2 are dropped while the status remains
            // 1.
            anyAccepted = anyAccepted || c.accepted[i];
            // The first accepted unit marks the cast as connected.
            EXPECT_EQ(sink.GetCastStatus(), anyAccepted ? 1 : 0) << "unit " << i;
        }
    }
}

TEST(SinkListener, Events)
{
    NevMiravoPlayer& player = SingletonNew<NevMiravoPlayer>::GetInstance();
    NevraSinkService& sink = SingletonNew<NevraSinkService>::GetInstance();
    LinkControl link;
    std::vector<int> reported;
    player.RegisterCastLinkControl(&link);
    player.RegOnUpdateConnedtStatusCb([&reported](int status) { reported.push_back(status); });

    for (int quiet : {4001, 4004, 4101, 0, 5000}) {
        EXPECT_EQ(NevMiravoPlayer::OnEventCb(quiet, 0, nullptr), 0) << quiet;
    }
    // Neither counter ever goes down, so a sum of 0 proves both are still 0.
    EXPECT_EQ(link.discoveryStops + link.pairingStops, 0);
    EXPECT_TRUE(reported.empty());

    EXPECT_EQ(NevMiravoPlayer::OnEventCb(4003, 0, nullptr), 0);
    EXPECT_EQ(link.pairingStops, 1);
    EXPECT_EQ(link.discoveryStops, 0);

    // Connected first, so that the 0 read below shows event 4002 changed the status.
    sink.SetCastStatus(Nevra::CAST_CONNECTED);
    EXPECT_EQ(NevMiravoPlayer::OnEventCb(4002, 0, nullptr), 0);
    EXPECT_EQ(link.discoveryStops, 1);
    EXPECT_EQ(sink.GetCastStatus(), 0);
    // Exactly one entry also proves that event 4003 above reported nothing.
    EXPECT_EQ(reported, std::vector<int>{0});

    // The player outlives this test, while link and reported are locals, so both registrations are
    // cleared before they go out of scope. The last event then has to answer 0 with nobody
    // registered.
    player.RegisterCastLinkControl(nullptr);
    player.RegOnUpdateConnedtStatusCb(nullptr);
    EXPECT_EQ(NevMiravoPlayer::OnEventCb(4002, 0, nullptr), 0);
}

TEST(SinkAdapter, WithoutSinkServiceNothingIsSent)
{
    NevraSinkService& sink = SingletonNew<NevraSinkService>::GetInstance();
    // Stopping with no service counts as success, unlike the calls below, which must answer
    // NO_SINK_SERVICE.
    EXPECT_EQ(sink.Stop(), 0);
    const int none = NevraSinkService::NO_SINK_SERVICE;
    Nevra::DeviceInfo device;
    const unsigned char key[16] = {};
    EXPECT_EQ(sink.Connect(device, key), none);
    EXPECT_EQ(sink.SendTouchEvent(1, 2, LEFT_POINT_DOWN), none);
    EXPECT_EQ(sink.SendKeyEvent(0x41, 0, 0, LEFT_KEY_DOWN, 0), none);
    EXPECT_EQ(sink.SendWheelEvent(1, 2, VERTICAL_WHEEL, 1), none);
    EXPECT_EQ(sink.SendVirtualKeyEvent(VIRTUALKEY_BACK), none);
    EXPECT_EQ(sink.RequestKeyFrame(), none);
}

}  // namespace
