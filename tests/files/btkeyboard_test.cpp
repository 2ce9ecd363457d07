// The Bluetooth keyboard without a Bluetooth adapter: the HID listeners run on sequenced-packet
// sockets of the local family, the phone is a pair of such clients, and every report is checked
// against the HID usage tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "btkeyboard/btkeyboardmapinfo.h"
#include "btkeyboard/btkeyboardserver.h"
#include "btkeyboard/btkeyboardsocket.h"
#include "errorcode.h"
#include "testutils.h"

using namespace Nevra;
using namespace Nevra::ErrorCode::CommonStatus;
using namespace Nevra::ErrorCode::BTErrorCode;
using Bytes = std::vector<unsigned char>;

namespace {

// FakeBluetooth reports this address and ConnectPhone uses it by default; a client naming another
// address is turned away.
const std::string kPhoneMac = "AA:BB:CC:DD:EE:01";

// Abstract socket names are shared by all processes of a network namespace, so the process id
// separates parallel runs and the counter separates the sockets within one.
std::string UniqueTag()
{
    static std::atomic<int> n{0};
    return "nevra-hid-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// An abstract name starts with a zero byte and is delimited by the length, not by a terminator, so
// the length must be exact: "abc" gives the offset of sun_path plus 1 plus 3. The name is copied
// unchecked and may have at most 107 bytes on Linux.
sockaddr_un Abstract(const std::string& name, socklen_t& len)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// The HID listeners on abstract local sockets named after the tag and the PSM. A client names
// itself "<address>#<unique>", and that address is what the keyboard sees as its peer.
class LocalHidSocket : public BTKeyboardSocket {
public:
    explicit LocalHidSocket(const std::string& tag) : mTag(tag) {}

protected:
    // Sequenced packets keep message boundaries, so one recv returns one whole report.
    int NewSocket() override { return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0); }
    int Bind(int fd, unsigned short psm) override
    {
        socklen_t len = 0;
        // The PSM is part of the name, so a second listener with the same tag and PSM fails to
        // bind, as with a port already in use.
        sockaddr_un a = Abstract(mTag + "-" + std::to_string(psm), len);
        return bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    }
    int SecureLink(int) override { return 0; }
    std::string PeerAddress(const sockaddr_storage& addr, socklen_t len) override
    {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
        // An unnamed peer has no path bytes and gives an empty address. Otherwise the leading zero
        // byte is skipped and the name is cut at the '#', so "AA:BB:CC:DD:EE:01#nevra-hid-7-0"
        // gives "AA:BB:CC:DD:EE:01".
        size_t pathLen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        std::string name(un->sun_path + 1, pathLen > 1 ? pathLen - 1 : 0);
        return name.substr(0, name.find('#'));
    }

private:
    std::string mTag;
};

class FakeBluetooth : public IBluetoothAddress {
public:
    std::string GetConnectBtMac() const override { return mac; }
    int GetClientMac() override
    {
        ++clientMacCalls;
        return 0;
    }
    std::string mac = kPhoneMac;
    std::atomic<int> clientMacCalls{0};
};

// One channel of the phone.
int ConnectChannel(const std::string& tag, unsigned short psm, const std::string& from)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    // The client binds a name of its own because the listener reads the peer's address from it.
    // The unique suffix lets both channels of one phone carry the same address.
    sockaddr_un me = Abstract(from + "#" + UniqueTag(), len);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), len), 0);
    sockaddr_un to = Abstract(tag + "-" + std::to_string(psm), len);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), len), 0);
    return fd;
}

// A report from the interrupt channel; empty when none came in time.
Bytes ReadReport(int fd, int ms = 3000)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) {
        return {};
    }
    Bytes b(64);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    // A closed channel (0) and an error (-1) both come out as an empty report, just like a
    // timeout.
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// Builds the expected 12 bytes: two fixed ones, the modifier, a zero, then eight key slots.
// Report(0x02, {0x04}) is A1 01 02 00 04 and seven zeros; keys past the eighth are dropped.
Bytes Report(unsigned char modifier, Bytes keys = {})
{
    Bytes r(12, 0);
    r[0] = 0xA1;
    r[1] = 0x01;
    r[2] = modifier;
    std::copy(keys.begin(), keys.begin() + static_cast<long>(std::min<size_t>(keys.size(), 8)), r.begin() + 4);
    return r;
}

// The count includes the "." and ".." entries and the directory's own descriptor, so only the
// difference between two calls means anything.
int OpenFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n;
}

// Checks about every 10 ms and once more at the end, so the condition may run many times and has
// to tolerate that.
template <typename Cond>
bool WaitFor(Cond cond, int ms = 5000)
{
    for (int i = 0; i < ms / 10 && !cond(); ++i) {
        usleep(10000);
    }
    return cond();
}

// A started keyboard with the phone connected on both channels.
struct Keyboard {
    Keyboard() : tag(UniqueTag())
    {
        auto s = std::make_unique<LocalHidSocket>(tag);
        // The server takes ownership of the socket below; this plain pointer is valid only as long
        // as the server lives.
        socket = s.get();
        // Shortens the wait for the interrupt channel, so the test where it never comes can
        // outlast it with a short sleep.
        socket->SetInterruptAcceptMs(300);
        server = std::make_unique<BTKeyboardServer>(std::move(s));
        server->RegBluetoothAddress(&bluetooth);
        server->RegisterChangeBTStateCb([this](bool on) {
            // The state is appended before the atomic is set, so a test that has seen the new
            // value of last can read the list up to that entry.
            states.push_back(on);
            last = on ? 1 : 0;
        });
    }
    ~Keyboard()
    {
        // The server goes first: its callback writes to states and last, which are declared after
        // it and would otherwise be destroyed before it.
        server.reset();
        for (int fd : {control, interrupt}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void ConnectPhone(const std::string& from = kPhoneMac)
    {
        control = ConnectChannel(tag, BTKeyboardSocket::PSM_CONTROL, from);
        interrupt = ConnectChannel(tag, BTKeyboardSocket::PSM_INTERRUPT, from);
    }
    std::string tag;
    LocalHidSocket* socket = nullptr;
    FakeBluetooth bluetooth;
    std::unique_ptr<BTKeyboardServer> server;
    std::vector<bool> states;  // written on the accept thread, read after WaitFor
    // Stays -1 until the first callback, which tells "never reported" from "disconnected" (0).
    std::atomic<int> last{-1};
    int control = -1;
    int interrupt = -1;
};

struct KeyEvent {
    unsigned int key;
    bool pressed;
    // Carries the PC's lock state in these tests: 0x02 with caps lock on, 0x10 with num lock on.
    unsigned int native;
};
struct KeyCase {
    const char* what;
    std::vector<KeyEvent> events;
    // Listed for the whole sequence, not per event: one event may give no report or several.
    std::vector<Bytes> reports;
};

const unsigned int kShift = 0x01000020, kCtrl = 0x01000021, kAlt = 0x01000023, kMeta = 0x01000022;
const unsigned int kCaps = 0x01000024;

TEST(BtKeyboard, KeySequencesGiveTheseReports)
{
    // Letters start at usage 4, so A to H fill the eight slots with 4 to 11. A ninth key finds no
    // slot and the same report is repeated; releasing A zeroes slot 0 without moving the others.
    // When the PC's caps lock is on and the phone's is not, 0x39 is pressed and released before
    // the letter itself. A release can also come under another character: '?' has to clear the
    // 0x54 that '/' put there.
    const KeyCase cases[] = {
        {"shifted letter",
         {{kShift, true, 0}, {'A', true, 0}, {'A', false, 0}, {kShift, false, 0}},
         {Report(0x02), Report(0x02, {0x04}), Report(0x02), Report(0x00)}},
        {"alt, then its release seen as meta; a meta press alone sends nothing",
         {{kAlt, true, 0}, {kMeta, false, 0}, {kMeta, true, 0}},
         {Report(0x04), Report(0x00)}},
        {"ctrl stays while alt comes and goes",
         {{kCtrl, true, 0}, {kAlt, true, 0}, {kAlt, false, 0}},
         {Report(0x01), Report(0x05), Report(0x01)}},
        {"a ninth held key and its release leave the report unchanged",
         {{'A', true, 0}, {'B', true, 0}, {'C', true, 0}, {'D', true, 0}, {'E', true, 0}, {'F', true, 0},
          {'G', true, 0}, {'H', true, 0}, {'I', true, 0}, {'I', false, 0}, {'A', false, 0}},
         {Report(0, {4}), Report(0, {4, 5}), Report(0, {4, 5, 6}), Report(0, {4, 5, 6, 7}),
          Report(0, {4, 5, 6, 7, 8}), Report(0, {4, 5, 6, 7, 8, 9}), Report(0, {4, 5, 6, 7, 8, 9, 10}),
          Report(0, {4, 5, 6, 7, 8, 9, 10, 11}), Report(0, {4, 5, 6, 7, 8, 9, 10, 11}),
          Report(0, {4, 5, 6, 7, 8, 9, 10, 11}), Report(0, {0, 5, 6, 7, 8, 9, 10, 11})}},
        {"a key the map lacks empties slot 0",
         {{'A', true, 0}, {0x01000009, true, 0}},
         {Report(0, {4}), Report(0)}},
        {"a slash released as a question mark under shift",
         {{'/', true, 0}, {kShift, true, 0}, {'?', false, 0}},
         {Report(0, {0x54}), Report(0x02, {0x54}), Report(0x02)}},
        {"caps lock on the PC is brought to the phone first",
         {{'A', true, 0x02}, {'A', false, 0x02}},
         {Report(0, {0x39}), Report(0), Report(0, {4}), Report(0)}},
        {"caps lock itself toggles and goes once",
         {{kCaps, true, 0}, {kCaps, false, 0x02}, {'A', true, 0x02}},
         {Report(0, {0x39}), Report(0), Report(0, {4})}},
        {"num lock as well",
         {{'1', true, 0x10}},
         {Report(0, {0x53}), Report(0), Report(0, {0x1E})}},
        {"back and forward have usages of their own",
         {{0x01000061, true, 0}, {0x01000062, true, 0}},
         {Report(0, {0xF1}), Report(0, {0xF1, 0xF2})}},
        {"the keypad and function rows",
         {{'*', true, 0}, {0x01000030, true, 0}, {0x0100003C, true, 0}},
         {Report(0, {0x55}), Report(0, {0x55, 0x3A}), Report(0, {0x55, 0x3A, 0x68})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new keyboard for each case, so held keys and lock states do not carry over.
        Keyboard kb;
        ASSERT_EQ(kb.server->Start(), ACTION_SUCCESS);
        kb.ConnectPhone();
        ASSERT_TRUE(WaitFor([&] { return kb.last == 1; }));
        // All events are sent before anything is read; the reports wait in the socket in order.
        for (const auto& e : c.events) {
            EXPECT_EQ(kb.server->Send(e.key, e.pressed, e.native), ACTION_SUCCESS);
        }
        for (const auto& want : c.reports) {
            EXPECT_EQ(ReadReport(kb.interrupt), want);
        }
        EXPECT_TRUE(ReadReport(kb.interrupt, 50).empty()) << "an extra report";
    }
}

TEST(BtKeyboard, ConnectionStateFollowsThePhone)
{
    Keyboard kb;
    ASSERT_EQ(kb.server->Start(), ACTION_SUCCESS);
    // Another device: closed at once, never connected.
    int strangerControl = ConnectChannel(kb.tag, BTKeyboardSocket::PSM_CONTROL, "11:22:33:44:55:66");
    // A closed connection also makes the socket readable, and recv then returns 0.
    pollfd p = {strangerControl, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, NevraTest::Scaled(3000)), 1);
    char b;
    EXPECT_EQ(recv(strangerControl, &b, 1, 0), 0);
    close(strangerControl);
    EXPECT_EQ(kb.last, -1);
    EXPECT_EQ(kb.server->Send('A', true, 0), BTK_SEND_FAILED);

    kb.ConnectPhone();
    ASSERT_TRUE(WaitFor([&] { return kb.last == 1; }));
    EXPECT_TRUE(kb.server->IsConnected());
    EXPECT_EQ(kb.bluetooth.clientMacCalls, 1);
    // A second start while connected keeps the listeners and the connection.
    EXPECT_EQ(kb.server->Start(), ACTION_SUCCESS);
    EXPECT_EQ(kb.server->Send('B', true, 0), ACTION_SUCCESS);
    // The refused 'A' still went into the key state, as a real keyboard's would.
    EXPECT_EQ(ReadReport(kb.interrupt), Report(0, {4, 5}));

    // The phone closes its channels: disconnected, and reports fail.
    close(kb.control);
    close(kb.interrupt);
    // Marked as closed so that the destructor does not close these numbers again, which may belong
    // to other files by then.
    kb.control = kb.interrupt = -1;
    ASSERT_TRUE(WaitFor([&] { return kb.last == 0; }));
    EXPECT_EQ(kb.server->Send('B', false, 0), BTK_SEND_FAILED);

    // It comes back on the same listeners.
    kb.ConnectPhone();
    ASSERT_TRUE(WaitFor([&] { return kb.last == 1; }));
    EXPECT_EQ(kb.server->Stop(), ACTION_SUCCESS);
    // Checked without waiting, so Stop has to deliver the disconnected state before it returns.
    EXPECT_EQ(kb.last, 0);
    // The second Start adds no entry, and neither does the stranger.
    EXPECT_EQ(kb.states, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(kb.server->Send('C', true, 0), BTK_SEND_FAILED);
}

// The interrupt channel that never comes does not hold the accept thread: stop returns.
TEST(BtKeyboard, MissingInterruptChannelAndStopWhileIdle)
{
    Keyboard kb;
    ASSERT_EQ(kb.server->Start(), ACTION_SUCCESS);
    kb.control = ConnectChannel(kb.tag, BTKeyboardSocket::PSM_CONTROL, kPhoneMac);
    // Longer than the 300 ms allowed for the interrupt channel, so the wait has run out before
    // Stop is called.
    usleep(500000);
    EXPECT_NE(kb.last, 1);
    EXPECT_EQ(kb.server->Stop(), ACTION_SUCCESS);
    // Stop reports the keyboard as disconnected even when the phone never connected.
    EXPECT_EQ(kb.states, std::vector<bool>{false});
    // Started again after a stop, it listens anew.
    ASSERT_EQ(kb.server->Start(), ACTION_SUCCESS);
    // ConnectPhone overwrites this descriptor, so the old one is closed first.
    close(kb.control);
    kb.ConnectPhone();
    EXPECT_TRUE(WaitFor([&] { return kb.last == 1; }));
}

TEST(BtKeyboard, SocketCreateAndClose)
{
    const std::string tag = UniqueTag();
    // Taken before either socket exists, so the last check catches a descriptor left behind by the
    // failed Create as well as by Close.
    int before = OpenFds();
    {
        LocalHidSocket first(tag);
        ASSERT_EQ(first.Create(), ACTION_SUCCESS);
        LocalHidSocket second(tag);
        EXPECT_EQ(second.Create(), BTK_BIND_FAILED);  // the PSM is taken
        EXPECT_FALSE(second.IsCreated());
        unsigned char keys[8] = {4};
        EXPECT_EQ(first.Send(0x02, keys), BTK_SEND_FAILED);  // no interrupt channel yet
        // Closing twice has to be harmless.
        first.Close();
        first.Close();
    }
    EXPECT_EQ(OpenFds(), before);
}

TEST(BtKeyboard, KeyMap)
{
    BTKeyboardMapInfo maps;
    // Pins the size of the table, so adding or removing a key means changing this number.
    EXPECT_EQ(maps.KeyCount(), 129u);
    struct MapCase {
        unsigned int key;
        int usage;
    };
    // Characters on one key share a usage, such as '1' and '!' at 0x1E; shift travels in the
    // modifier byte instead.
    const MapCase cases[] = {
        {'A', 0x04},        {'Z', 0x1D},        {'1', 0x1E},        {'0', 0x27},       {'!', 0x1E},
        {'(', 0x26},        {0x01000005, 0x28}, {' ', 0x2C},        {'|', 0x31},       {'?', 0x38},
        {0x0100003B, 0x45}, {0x01000025, 0x53}, {'+', 0x57},        {0x010000B7, 0x66}, {0x01000047, 0x73},
        {0x01000063, 0x78}, {0x010000CF, 0x7C}, {0xA5, 0x89},       {0x01000061, 0xF1}, {0x01000062, 0xF2},
        {0x01000064, 0xFA},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(maps.GetBtKeyMapValue(c.key), c.usage) << std::hex << c.key;
    }
    EXPECT_FALSE(maps.IsInBtKeyMap(0x01000009));
    // The second map gives '8' the usage 0x55, the one reported when '*' is pressed.
    EXPECT_EQ(maps.GetBtRemendMapValue('8'), 0x55);
    EXPECT_EQ(maps.GetBtModifyMapValue(kShift), 0x02);
}

}  // namespace
