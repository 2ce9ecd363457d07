// Composed control texts, the parser, reverse-control packets and capability checks.
#include <gtest/gtest.h>

#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encap.h"
#include "loopback.h"
#include "miravomanager.h"
#include "parsemsg.h"
#include "remotecontroller.h"
#include "sinkcontroller.h"
#include "sinklog.h"
#include "testutils.h"

namespace {

using NevraTest::ListenOnLoopback;
using NevraTest::ToHex;

// Thirteen capability values in struct order: codecs 1, fps 30, gop -1, bitrate 5000000 with
// variable bounds 3000000 and 10000000, the dpi at index 6, and width and height at 11 and 12. The
// zeros show up as 0 in the GET_PARAMETER reply. Device type 4 gets reverse-control names from
// GetRemoteControllerCapability, unlike type 7 further down.
SinkStruct CoreOffer()
{
    SinkStruct s;
    s.version = 1.0;
    s.capability = {1, 30, -1, 5000000, 3000000, 10000000, 0, 0, 0, 0, 0, 0, 0};
    s.sinkDeviceType = 4;
    return s;
}


// Each text is compared whole, so header order, letter case and the closing blank line are all
// part of the contract. A change to any composer must be matched here byte for byte.
TEST(ControlTexts, RequestsAndRepliesAreComposedAsThePhoneExpects)
{
    const Encap& e = Encap::GetInstance();
    SinkStruct sink = CoreOffer();
    std::strcpy(sink.encryptList, "aes128ctr");
    sink.encryptVersion = 1;
    // Every composer call below gets this one buffer. TextCase therefore holds std::string copies:
    // the braced list is evaluated from left to right, and each result is copied before the next
    // call can overwrite it.
    char b[Encap::BUFFER_SIZE];
    struct TextCase {
        const char* name;
        std::string text;
        std::string expected;
    };
    const TextCase cases[] = {
        {"M2", e.EncapOptionM2(b, 2), "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nRequire: com.velmora.miravo1.0\r\n\r\n"},
        {"SETUP", e.EncapSetupM6(b, 6, "10.0.0.2", 12222),
         "SETUP rtsp://10.0.0.2/mrv1.0/streamid=0 RTSP/1.0\r\nCSeq: 6\r\n"
         "Transport: RTP/AVP/UDP;unicast;client_port=12222\r\n\r\n"},
        {"SETUP without host", e.EncapSetupM6(b, 6, nullptr, 12222),
         "SETUP rtsp:///mrv1.0/streamid=0 RTSP/1.0\r\nCSeq: 6\r\n"
         "Transport: RTP/AVP/UDP;unicast;client_port=12222\r\n\r\n"},
        {"PLAY", e.EncapPlayM7(b, 7, "h", "1"), "PLAY rtsp://h/miravo1.0/streamid=0 RTSP/1.0\r\nCSeq: 7\r\nsession: 1\r\n\r\n"},
        {"PLAY without session", e.EncapPlayM7(b, 7, "h", nullptr),
         "PLAY rtsp://h/miravo1.0/streamid=0 RTSP/1.0\r\nCSeq: 7\r\nsession: \r\n\r\n"},
        {"TEARDOWN", e.EncapTearDownM8(b, 8, "h", "ignored"),
         "TEARDOWN rtsp://h/miravo1.0/streamid=0 RTSP/1.0\r\nCSeq: 8\r\nsession: \r\n\r\n"},
        {"PAUSE", e.EncapPauseM9(b, 9, "h", "ignored"),
         "PAUSE rtsp://h/mrv1.0/streamid=0 RTSP/1.0\r\nCSeq: 9\r\nsession: \r\n\r\n"},
        {"trigger", e.EncapSetParamM11(b, 11, "h", IDR_TRANSMIT),
         "SET_PARAMETER rtsp://h/miravo1.0/streamid=0 RTSP/1.0\r\nCSeq: 11\r\nTrigger: 1\r\n\r\n"},
        {"ANNOUNCE", e.EncapAnnounce(b, 1, sink),
         "ANNOUNCE * RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters\r\nContent-Length: 55\r\n\r\n"
         "encrypt_description: encrypt_list=aes128ctr;version=1\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected) << c.name;
    }

    // Replies carry the current UTC date between the CSeq and the rest.
    std::string ok = e.EncapRsp2Common(b, 4);
    // The date changes from run to run, so just the fixed start and end are compared. rfind with
    // position 0 tests for a prefix without searching the rest.
    EXPECT_EQ(ok.rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\nDate: ", 0), 0u) << ok;
    // The tail is 8 characters long: a space, GMT and two CR LF pairs.
    EXPECT_EQ(ok.substr(ok.size() - 8), " GMT\r\n\r\n") << ok;
    std::string options = e.EncapRsp2Option(b, 1);
    EXPECT_NE(options.find(" GMT\r\nPublic: com.velmora.miravo1.0, GET_PARAMETER, SET_PARAMETER\r\n\r\n"),
              std::string::npos)
        << options;
}

// The body of the request names the parameters wanted, and the reply holds a line for those the
// sink answers, in the order asked.
TEST(ControlTexts, GetParameterReplyAnswersWhatWasAsked)
{
    SinkStruct sink = CoreOffer();
    RemoteController remote(nullptr);
    // This fills the reverse-control names into the offer. It has to run before the replies are
    // composed, since the mrv_uibc_capability line lists them.
    remote.GetRemoteControllerCapability(sink);
    char b[Encap::BUFFER_SIZE];
    struct AskCase {
        const char* body;
        std::string expected;
    };
    // The lengths follow from the lines: mrv_version takes 18 bytes and mrv_device_type 43, which
    // makes 61. In the third case 21 and 57 make 78, so mrv_vtp adds nothing to the body. When no
    // name is known, the reply is a plain 200 without content headers instead of an error.
    const AskCase cases[] = {
        {"mrv_version\r\nmrv_device_type\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: text/parameters\r\nContent-Length: 61\r\n\r\n"
         "mrv_version: 1.0\r\nmrv_device_type: device_type 5;subtype 0;\r\n"},
        {"mrv_video_formats\r\nmrv_uibc_capability\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: text/parameters\r\nContent-Length: 302\r\n\r\n"
         "mrv_video_formats: asymmetric 0; codecs 1; fps 30; gop -1; bitrate 5000000; vbr-min 3000000; "
         "vbr-max 10000000; dpi 0; scr-w 0; scr-h 0; width 0; height 0\r\n"
         "mrv_uibc_capability: input_category_list=GENERIC;generic_cap_list=left_point_down, left_point_up, "
         "left_move, left_key_down, left_key_up;port=none\r\n"},
        {"mrv_audio_codecs\r\nmrv_client_rtp_ports\r\nmrv_vtp\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: text/parameters\r\nContent-Length: 78\r\n\r\n"
         "mrv_audio_codecs: 0\r\nmrv_client_rtp_ports: RTP/AVP/UDP;unicast 0 0 mode=play\r\n"},
        {"nothing_known\r\n", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // The parser takes a writable char pointer and a length, so each round builds its own
        // string and passes its size without the terminating zero.
        std::string text = std::string("GET_PARAMETER rtsp://h/miravo1.0 RTSP/1.0\r\nCSeq: 3\r\n\r\n") + c.body;
        ParseMsg request;
        ASSERT_EQ(request.ParseAction(&text[0], static_cast<int>(text.size())), 0);
        const char* reply = Encap::GetInstance().EncapRsp2GetParamM3(b, request, 3, sink);
        ASSERT_NE(reply, nullptr) << c.body;
        EXPECT_EQ(std::string(reply), c.expected) << c.body;
    }
}

// The first line keeps its letter case, while header names and header values come out in lower
// case and values keep the space after the colon. Body lines are joined with their line ends
// removed, so mrv_version and mrv_vtp become mrv_versionmrv_vtp.
TEST(ControlTexts, ParserSplitsFirstLineHeadersAndBody)
{
    struct ParseCase {
        std::string text;
        int result;
        const char* firstLine;
        const char* header;
        const char* value;
        const char* body;
    };
    const ParseCase cases[] = {
        {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, "OPTIONS * RTSP/1.0", "cseq", " 1", ""},
        {"RTSP/1.0 200 OK\r\nTransport: RTP/AVP/TCP;Server_Port=5;RemoteCtl_Port=6\r\n\r\n", 0, "RTSP/1.0 200 OK",
         "transport", " rtp/avp/tcp;server_port=5;remotectl_port=6", ""},
        {"GET_PARAMETER x RTSP/1.0\r\nCSeq: 2\r\n\r\nmrv_version\r\nmrv_vtp\r\n", 0, "GET_PARAMETER x RTSP/1.0", "cseq",
         " 2", "mrv_versionmrv_vtp"},
        {"ab", -1, "", nullptr, nullptr, ""},
        {"#OPTIONS * RTSP/1.0\r\n\r\n", -1, "", nullptr, nullptr, ""},
        // Lines must end in CR LF: single line ends run past the received length.
        {"OPTIONS * RTSP/1.0\nCSeq: 1\n", -1, "", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        ParseMsg msg;
        // The table entry is const and ParseAction wants a writable buffer, hence the copy.
        std::string text = c.text;
        ASSERT_EQ(msg.ParseAction(&text[0], static_cast<int>(text.size())), c.result) << c.text;
        // For a refused text just the result counts. The remaining columns of those rows are
        // placeholders and are not compared.
        if (c.result != 0) {
            continue;
        }
        EXPECT_STREQ(msg.FirstLine(), c.firstLine);
        ASSERT_NE(msg.GetHeader(c.header), nullptr) << c.text;
        EXPECT_STREQ(msg.GetHeader(c.header), c.value);
        EXPECT_STREQ(msg.Body(), c.body);
    }
}

// A number must fill the text up to its end: a leading space and a minus sign are accepted, but
// trailing letters, an empty text and 99999999999, which does not fit an int of 32 bits, are
// refused.
TEST(ControlTexts, NumbersAndParametersAreReadStrictly)
{
    struct NumberCase {
        const char* text;
        bool ok;
        int value;
    };
    const NumberCase numbers[] = {
        {" 5", true, 5}, {"-1", true, -1}, {"12x", false, 0}, {"", false, 0},
        {"99999999999", false, 0}, {"abc", false, 0},
    };
    for (const auto& c : numbers) {
        int value = 0;
        EXPECT_EQ(ParseInt(c.text, &value), c.ok) << c.text;
        // The output is compared after a success alone, so callers should not rely on what a
        // failed ParseInt leaves in it.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    // Five pieces give three entries: broken has no value and is dropped, and the second fps
    // replaces the first, so 60 wins over 30. Spaces around a piece and between name and value do
    // not matter. The size is checked before the lookups because indexing a standard map inserts
    // absent names.
    auto params = SinkController::ParseParameter(" codecs 1; fps 30 ;broken; width  128 ; fps 60");
    EXPECT_EQ(params.size(), 3u);
    EXPECT_EQ(params["codecs"], "1");
    EXPECT_EQ(params["fps"], "60");
    EXPECT_EQ(params["width"], "128");
}

// A reverse controller whose phone accepted the given names; the connection
// goes to a loopback listener of the test.
class AcceptedNames {
public:
    // The accepted names reach the controller through the negotiated SinkStruct handed to
    // ConnectToServer, so they must be filled in first. Nothing here accepts the connection; the
    // kernel completes the handshake from the listener's backlog, which is enough because the
    // packets are built and inspected, not received.
    AcceptedNames(const std::vector<std::string>& generic, const std::vector<std::string>& vendor)
        : mRemote(nullptr)
    {
        int port = 0;
        mListen = ListenOnLoopback(&port);
        SinkStruct negotiated;
        negotiated.genericList = generic;
        negotiated.vendorList = vendor;
        negotiated.algId = 1;
        const unsigned char key[16] = {1};
        mRemote.ConnectToServer("127.0.0.1", "127.0.0.1", port, key, negotiated);
    }
    ~AcceptedNames() { close(mListen); }
    RemoteController& Remote() { return mRemote; }

private:
    // Owned by this object. The destructor body closes it, and mRemote is destroyed after that, as
    // members go once the body has run.
    int mListen = -1;
    RemoteController mRemote;
};

// Zeroing the whole event lets a test set just the fields it is about, and the others reach the
// packet as 0. The header length of 10 matches the bytes before the event body: flags 08, a kind
// byte, a length of two bytes and six zeros.
RemoteCtrlEvent Event(uint32_t type)
{
    RemoteCtrlEvent e;
    std::memset(&e, 0, sizeof(e));
    e.flags = 8;
    e.headerLength = 10;
    e.type = type;
    return e;
}

// The buffer is as large as the manager allows for that event type, so size limits apply as in the
// limits the cases probe. The result goes out through length: a positive value is the packet size,
// while a refusal code gives an empty text and stays in length for the caller to compare.
std::string Build(RemoteController& remote, RemoteCtrlEvent& e, int* length)
{
    int size = MiravoManager::GetMaxInputLength(e.type);
    std::vector<unsigned char> buffer(static_cast<size_t>(size), 0);
    *length = remote.ConstructRemoteCtrlPacket(&e, buffer.data(), static_cast<unsigned short>(size));
    return *length > 0 ? ToHex(buffer.data(), static_cast<size_t>(*length)) : "";
}

TEST(RemoteCtrlPackets, EventsBecomeTheWireLayout)
{
    // All event kinds tried here are covered by these 14 generic and 8 vendor names, so a refusal
    // below comes from the content of the event and not from a name the phone turned down. The
    // counts must not exceed the arrays, as they are used as end pointers.
    std::vector<std::string> generic(RemoteController::GENERIC_EVENTS, RemoteController::GENERIC_EVENTS + 14);
    std::vector<std::string> vendor(RemoteController::VENDOR_EVENTS, RemoteController::VENDOR_EVENTS + 8);
    AcceptedNames phone(generic, vendor);

    RemoteCtrlEvent touch = Event(TOUCH_EVENT);
    touch.touchEvent.subType = LEFT_POINT_DOWN;
    touch.touchEvent.pointerCount = 1;
    touch.touchEvent.touchX[0] = 100.7;
    touch.touchEvent.touchY[0] = 200.2;
    // A copy of the touch with two positions that do not fit 16 unsigned bits. The expected packet
    // shows how they are brought into range: -3.5 goes out as 0, while 65636 keeps its low 16 bits
    // and becomes 100.
    RemoteCtrlEvent odd = touch;
    odd.touchEvent.touchX[0] = -3.5;
    odd.touchEvent.touchY[0] = 65536.0 + 100;
    RemoteCtrlEvent key = Event(KEY_EVENT);
    key.keyEvent.subType = LEFT_KEY_UP;
    key.keyEvent.keyCode = 4;
    key.keyEvent.metaState = 0x1000;
    RemoteCtrlEvent home = Event(VIRTUAL_KEY_EVENT);
    home.virtualKeyEvent.subType = VIRTUALKEY_HOME;
    RemoteCtrlEvent wheel = Event(WHEEL_EVENT);
    wheel.wheelEvent.subType = VERTICAL_WHEEL;
    wheel.wheelEvent.wheelDirection = 1;
    wheel.wheelEvent.wheelAmount = 1;
    wheel.wheelEvent.posX = 300;
    wheel.wheelEvent.posY = 400;
    // Ten is the largest accepted pointer count. The nine added pointers keep position 0, which
    // does not affect the size checked.
    RemoteCtrlEvent ten = touch;
    ten.touchEvent.pointerCount = 10;
    RemoteCtrlEvent eleven = touch;
    eleven.touchEvent.pointerCount = 11;
    RemoteCtrlEvent text = Event(INPUT_EVENT);
    // The longest accepted text: 472 bytes plus 16 bytes in front make the 488 expected below, and
    // a single byte more is refused.
    text.inputEvent.textLength = 472;
    RemoteCtrlEvent tooLong = text;
    tooLong.inputEvent.textLength = 473;
    RemoteCtrlEvent badSub = Event(KEY_EVENT);
    badSub.keyEvent.subType = 7;
    RemoteCtrlEvent rotate = Event(ROTATE_EVENT);
    RemoteCtrlEvent hid = Event(HID_KEY_EVENT);
    RemoteCtrlEvent unknown = Event(11);

    struct PacketCase {
        const char* name;
        RemoteCtrlEvent* event;
        int length;
        const char* hex;   // null: only the length is checked
    };
    // Numbers are sent high byte first. After the 10 header bytes, touch down has event code 00,
    // body length 0007, pointer count 01, pointer number 00, x 0064, y 00c8 and a closing zero:
    // 100.7 and 200.2 lose their fractions. One pointer needs 10 + 3 + 1 + 5 = 19 bytes and the
    // zero makes 20; ten need 10 + 3 + 1 + 50 = 64 and get none. The wheel packet ends in 012c and
    // 0190, its position 300, 400.
    const PacketCase cases[] = {
        {"touch down", &touch, 20, "0800001400000000000000000701000064" "00c800"},
        {"coordinates", &odd, 20, "0800001400000000000000000701000000" "006400"},
        {"key up", &key, 22, "08000016000000000000" "040009000004000000001000"},
        {"home key", &home, 18, "08030012000000000000" "0300050000000000"},
        {"vertical wheel", &wheel, 20, "08000014000000000000" "0c000780000101" "2c0190"},
        {"ten pointers", &ten, 64, nullptr},
        {"eleven pointers", &eleven, REMOTE_CTRL_REFUSED, nullptr},
        {"472 text bytes", &text, 488, nullptr},
        {"473 text bytes", &tooLong, REMOTE_CTRL_REFUSED, nullptr},
        {"unknown key sub-type", &badSub, REMOTE_CTRL_REFUSED, nullptr},
        {"rotate", &rotate, REMOTE_CTRL_REFUSED, nullptr},
        {"HID key", &hid, REMOTE_CTRL_REFUSED, nullptr},
        {"unknown type", &unknown, REMOTE_CTRL_REFUSED, nullptr},
    };
    for (const auto& c : cases) {
        int length = 0;
        std::string hex = Build(phone.Remote(), *c.event, &length);
        EXPECT_EQ(length, c.length) << c.name;
        if (c.hex != nullptr) {
            EXPECT_EQ(hex, c.hex) << c.name;
        }
    }
}

// Positions that are not numbers are refused like any other event that cannot be built, in
// every event kind that carries one, for any pointer of a touch.
TEST(RemoteCtrlPackets, NonFinitePositionsAreRefused)
{
    // The full lists again, so that REMOTE_CTRL_REFUSED can be told from REMOTE_CTRL_NOT_ACCEPTED,
    // the answer to a name outside the lists.
    std::vector<std::string> generic(RemoteController::GENERIC_EVENTS, RemoteController::GENERIC_EVENTS + 14);
    std::vector<std::string> vendor(RemoteController::VENDOR_EVENTS, RemoteController::VENDOR_EVENTS + 8);
    AcceptedNames phone(generic, vendor);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Bad {
        double x;
        double y;
    };
    // Where one value is an ordinary 10, a single bad axis must be enough for a refusal. The last
    // pair is bad on both.
    const Bad values[] = {{inf, 10}, {10, inf}, {-inf, 10}, {nan, 10}, {10, nan}, {nan, -inf}};
    for (const auto& v : values) {
        RemoteCtrlEvent touch = Event(TOUCH_EVENT);
        touch.touchEvent.subType = LEFT_MOVE;
        // Just the second pointer gets the bad position and the first stays at 0,0, so a check
        // that looked at the first pointer alone would fail here.
        touch.touchEvent.pointerCount = 2;
        touch.touchEvent.touchX[1] = v.x;
        touch.touchEvent.touchY[1] = v.y;
        RemoteCtrlEvent zoom = Event(ZOOM_EVENT);
        zoom.zoomEvent.zoomX = v.x;
        zoom.zoomEvent.zoomY = v.y;
        RemoteCtrlEvent mouse = Event(MOUSE_EVENT);
        mouse.mouseEvent.posX = v.x;
        mouse.mouseEvent.posY = v.y;
        RemoteCtrlEvent wheel = Event(WHEEL_EVENT);
        wheel.wheelEvent.posX = v.x;
        wheel.wheelEvent.posY = v.y;
        RemoteCtrlEvent home = Event(VIRTUAL_KEY_EVENT);
        home.virtualKeyEvent.subType = VIRTUALKEY_HOME;
        home.virtualKeyEvent.posX = v.x;
        home.virtualKeyEvent.posY = v.y;
        for (RemoteCtrlEvent* e : {&touch, &zoom, &mouse, &wheel, &home}) {
            int length = 0;
            Build(phone.Remote(), *e, &length);
            EXPECT_EQ(length, REMOTE_CTRL_REFUSED) << "type " << e->type << " at " << v.x << "," << v.y;
        }
    }
}

// Shared by CaptureError and Logged. A test that reads it clears it first, or lines from earlier
// code would count as its own.
std::vector<std::string> g_errors;

// Keeps the formatted text and drops the tag and function name. Lines longer than 511 characters
// are cut by vsnprintf, so a comparison with Logged would miss them.
void CaptureError(const char*, const char*, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_errors.push_back(text);
}

void Quiet(const char*, const char*, const char*, ...) {}

// Matches complete lines, not parts, so the wording of the log messages is fixed by the test, odd
// spellings included.
bool Logged(const std::string& line)
{
    for (const auto& e : g_errors) {
        if (e == line) {
            return true;
        }
    }
    return false;
}

TEST(RemoteCtrlPackets, OnlyWhatThePhoneAcceptedIsBuilt)
{
    // The sink offers the five pointer and key names; a phone that takes exactly those,
    // and names one of each kind that nobody knows: those are skipped and logged.
    LogFunctionGroup capture = {&Quiet, &Quiet, &Quiet, &CaptureError};
    // The capture must be in place before AcceptedNames is constructed, because the accepted lists
    // are read while it connects. Each unknown name is expected twice, once from the conversion
    // and once from FillEventList.
    SetLogFunction(&capture);
    g_errors.clear();
    std::vector<std::string> offered(RemoteController::GENERIC_EVENTS, RemoteController::GENERIC_EVENTS + 5);
    offered.push_back("no_such_event");
    AcceptedNames phone(offered, {"no_such_key"});
    LogFunctionGroup fallback = {nullptr, nullptr, nullptr, nullptr};
    SetLogFunction(&fallback);
    EXPECT_TRUE(Logged("ConvertStrToTypeGeneric, unknown event type, type = no_such_event"));
    EXPECT_TRUE(Logged("FillEventList, ConvertStrToTypeGeneric unsupport event type,type = no_such_event"));
    EXPECT_TRUE(Logged("ConvertStrToTypeVendor, unknown event type, type = no_such_key"));
    EXPECT_TRUE(Logged("FillEventList, ConvertStrToTypeVendor unsupport event type,type = no_such_key"));
    struct KeyCase {
        uint32_t virtualKey;
        bool accepted;
    };
    // Virtual keys 2 to 4 share their codes with accepted generic names.
    const KeyCase keys[] = {
        {VIRTUALKEY_BACK, true}, {VIRTUALKEY_HOME, true}, {VIRTUALKEY_RECENT_APP, true},
        {VIRTUALKEY_QUICK_SETTING, false},
    };
    for (const auto& c : keys) {
        RemoteCtrlEvent e = Event(VIRTUAL_KEY_EVENT);
        e.virtualKeyEvent.subType = c.virtualKey;
        int length = 0;
        Build(phone.Remote(), e, &length);
        // An accepted virtual key takes 18 bytes: 10 of header, 3 for event code and body length,
        // and 5 of body.
        EXPECT_EQ(length, c.accepted ? 18 : REMOTE_CTRL_NOT_ACCEPTED) << c.virtualKey;
    }
    // No wheel name is among the first five, so this reports NOT_ACCEPTED, a different code from
    // the one for an event that is itself unusable.
    RemoteCtrlEvent wheel = Event(WHEEL_EVENT);
    int length = 0;
    Build(phone.Remote(), wheel, &length);
    EXPECT_EQ(length, REMOTE_CTRL_NOT_ACCEPTED);

    // For device type 7 the controller offers nothing: the support flag stays false and the name
    // list empty.
    SinkStruct offer;
    offer.sinkDeviceType = 7;
    RemoteController none(nullptr);
    none.GetRemoteControllerCapability(offer);
    EXPECT_FALSE(offer.isSupportUibc);
    EXPECT_TRUE(offer.genericList.empty());
}

TEST(Capability, ValuesOutsideTheirRangesAreRefused)
{
    struct CapCase {
        const char* name;
        VelDeviceCapability cap;
        int result;
    };
    const VelDeviceCapability core = {1, 30, -1, 5000000, 3000000, 10000000, 0, 0, 0, 0, 0, 0, 0};
    // Views the struct as an array of 32-bit integers to change one value by its position: 1 is
    // fps, 2 gop, 3 bitrate, 6 dpi, 11 width and 12 height. This holds as long as the struct
    // consists of such fields in that order; a field inserted in the middle shifts what the cases
    // test. The work is done on a copy, so core keeps its values.
    auto with = [&core](int index, int value) {
        VelDeviceCapability c = core;
        reinterpret_cast<int32_t*>(&c)[index] = value;
        return c;
    };
    // Zero or -1 can mean unset and pass where nearby values fail: fps 0 is accepted but 19 is
    // not, and gop -1 passes while 29 does not. A bitrate must also fit its variable bounds:
    // 2000000 is below the lower bound 3000000, and a lower bound of 1 does not go with a bitrate
    // of 0.
    const CapCase cases[] = {
        {"core", core, 0},
        {"fps 61", with(1, 61), -1},
        {"fps 19", with(1, 19), -1},
        {"fps 0", with(1, 0), 0},
        {"gop 29", with(2, 29), -1},
        {"gop 600", with(2, 600), 0},
        {"dpi 119", with(6, 119), -1},
        {"dpi 640", with(6, 640), 0},
        {"width -1", with(11, -1), -1},
        {"height -1", with(12, -1), -1},
        {"bitrate 0, bounds 0", {1, 30, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"bitrate 0, lower bound 1", {1, 30, -1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
        {"bitrate above its bound", with(3, 20000001), -1},
        {"bitrate below its variable range", with(3, 2000000), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MiravoManager::CheckDeviceCapbility(&c.cap), c.result) << c.name;
    }
}
} // namespace
