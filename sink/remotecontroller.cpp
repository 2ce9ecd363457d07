/*
 * Turns input events into binary packets and sends them encrypted over one TCP connection. The
 * white list built by the constructor decides what is offered for a device type, and
 * ConnectToServer turns the lists it is given into the event codes accepted for that session.
 * ConstructRemoteCtrlPacket has one Construct method write the body behind a 10-byte header;
 * SendPacket then encrypts everything after the first 4 bytes. mLock guards the socket and the
 * session's codes while events are checked, packets sent and the session ended.
 */
#include "remotecontroller.h"

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "voltc.h"
#include "dftmanager.h"
#include "dravoauth.h"
#include "sinklog.h"
#include "sinksocket.h"

// The position of a name is its code in the first body byte: left_key_down is 3, zoom 5,
// mouse_down 9. Moving or inserting a name would break the numbers written by the Construct
// methods.
const char* const RemoteController::GENERIC_EVENTS[14] = {
    "left_point_down", "left_point_up", "left_move", "left_key_down", "left_key_up",
    "zoom", "vertical_scroll", "horizontal_scroll", "rotate", "mouse_down",
    "mouse_up", "mouse_move", "vertical_wheel", "horizontal_wheel",
};

// Positions are codes here too, counted from 0 again: virtualkey_back is 2 and message_extend 6.
// Generic events use the same numbers, and the category in the packet header tells the two apart.
const char* const RemoteController::VENDOR_EVENTS[8] = {
    "input_content", "input_focus", "virtualkey_back", "virtualkey_home",
    "virtualkey_recent_app", "virtualkey_quick_setting", "message_extend", "message_reserved",
};

namespace {
constexpr int kHeaderLen = 10;
// Bytes that encryption adds; EncryData treats any other growth as an error.
constexpr int kIvLen = 16;

// Coordinates travel as the low 16 bits of their value truncated toward zero.
uint16_t Coordinate(double value)
{
    // The test is negated so that NaN, which fails each comparison, gives 0 along with zero and
    // negative values.
    if (!(value > 0.0) || !std::isfinite(value)) {
        return 0;
    }
    // Reducing the value before the cast matters, because converting a double too large for
    // uint64_t is undefined. 12.9 gives 12, and 65540.5 gives 4.
    double whole = std::floor(value);
    return static_cast<uint16_t>(static_cast<uint64_t>(std::fmod(whole, 65536.0)) & 0xFFFF);
}

// NaN and the infinities have no place on the screen and no integer value to send.
bool Finite(double x, double y, const char* what)
{
    if (std::isfinite(x) && std::isfinite(y)) {
        return true;
    }
    MIRAVO_LOGE("%s, coordinate is not a finite number", what);
    return false;
}

void Put16(unsigned char* out, unsigned value)
{
    out[0] = static_cast<unsigned char>((value >> 8) & 0xFF);
    out[1] = static_cast<unsigned char>(value & 0xFF);
}

void Put32(unsigned char* out, uint32_t value)
{
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

// Body length field: the bytes after it once the body is padded to even length.
unsigned BodyLengthField(int unpadded)
{
    // The event code and this two-byte field come before the counted part, hence the 3. A 9-byte
    // body is padded to 10 and gives 7; a 12-byte body gives 9.
    int padded = unpadded + (unpadded % 2);
    return static_cast<unsigned>(padded - 3);
}

int InputCategory(uint32_t type)
{
    // The numbers agree with FillCategoryList: 0 for generic input, 1 for HID and 2 to 4 for the
    // vendor kinds. Touch, mouse and the other generic types take the default.
    switch (type) {
        case HID_KEY_EVENT: return 1;
        case INPUT_EVENT: return 2;
        case VIRTUAL_KEY_EVENT: return 3;
        case MESSAGE_EVENT: return 4;
        default: return 0;
    }
}

// Logs and reports the unknown subtype; the calling method still has to return REMOTE_CTRL_REFUSED
// itself.
void Refuse(const char* what)
{
    MIRAVO_LOGE("%s, unknown type", what);
    DftManager::GetInstance().UploadRemoteCtrlFaultEvent(1, 0);
}
} // namespace

RemoteController::RemoteController(IMiravoSinkListener* listener) : mListener(listener)
{
    InitRemoteControllerCapability();
    if (mListener != nullptr) {
        mListener->Init(SEND_EVENT_REMOTE_CONTROLLER);
    }
}

RemoteController::~RemoteController()
{
    TearDown();
    OPENSSL_cleanse(mSessionKey, sizeof(mSessionKey));
    // The listener is borrowed, so it is let go and not deleted.
    mListener = nullptr;
    ClearLists();
}

void RemoteController::ClearLists()
{
    mCategoryList.clear();
    mGenericCodes.clear();
    mVendorCodes.clear();
}

void RemoteController::InitRemoteControllerCapability()
{
    // Device type 4 is offered the first five generic names, touch and left key. Type 5 below gets
    // all 14 generic and 8 vendor names, 22 together.
    std::vector<std::string> car(GENERIC_EVENTS, GENERIC_EVENTS + 5);
    AddWhiteListMember(4, 0, car.data(), static_cast<int>(car.size()));
    std::vector<std::string> all(GENERIC_EVENTS, GENERIC_EVENTS + 14);
    all.insert(all.end(), VENDOR_EVENTS, VENDOR_EVENTS + 8);
    AddWhiteListMember(5, 0, all.data(), static_cast<int>(all.size()));
}

void RemoteController::AddWhiteListMember(int deviceType, int subType, const std::string* names, int count)
{
    WhiteList entry{deviceType, subType, {}};
    // Null names or a count of 0 still add an entry, one without events.
    for (int i = 0; names != nullptr && i < count; ++i) {
        entry.events.push_back(names[i]);
    }
    mWhiteList.push_back(entry);
}

std::vector<std::string> RemoteController::GetEventsByDevice(int deviceType, int subType) const
{
    std::vector<std::string> events;
    for (const auto& entry : mWhiteList) {
        // The first matching entry wins, so a second one added for the same pair of types has no
        // effect.
        if (entry.deviceType == deviceType && entry.subType == subType) {
            events = entry.events;
            break;
        }
    }
    MIRAVO_LOGD("GetEventsByDevice sinkDeviceType=%d, event size= %d", deviceType, static_cast<int>(events.size()));
    return events;
}

void RemoteController::GetRemoteControllerCapability(SinkStruct& param)
{
    std::vector<std::string> events = GetEventsByDevice(param.sinkDeviceType, 0);
    param.genericList.clear();
    param.hidcList.clear();
    param.vendorList.clear();
    // A device type that is not in the white list ends here with every support flag off, and
    // DftManager is not told.
    if (events.empty()) {
        param.isSupportUibc = false;
        param.isSupportGeneric = false;
        param.isSupportHidc = false;
        param.isSupportVendor = false;
        MIRAVO_LOGD("GetRemoteControllerCapability, no events supported.");
        return;
    }
    for (const auto& name : events) {
        if (IsGenericEvent(name)) {
            param.genericList.push_back(name);
        } else if (IsVendorEvent(name)) {
            param.vendorList.push_back(name);
        }
    }
    if (!param.genericList.empty()) {
        param.isSupportGeneric = true;
        param.isSupportUibc = true;
    }
    if (!param.vendorList.empty()) {
        param.isSupportVendor = true;
        param.isSupportUibc = true;
    }
    // No name is ever sorted into hidcList, so HID support is reported as off.
    param.isSupportHidc = false;
    DftManager::GetInstance().UpdateRemoteCtrlParam(param);
}

namespace {
int IndexOf(const char* const* names, int count, const std::string& name)
{
    // The comparison is exact: capitals or a blank around a name make it unknown.
    for (int i = 0; i < count; ++i) {
        if (name == names[i]) {
            return i;
        }
    }
    return -1;
}
} // namespace

bool RemoteController::IsGenericEvent(const std::string& name)
{
    return IndexOf(GENERIC_EVENTS, 14, name) >= 0;
}

bool RemoteController::IsVendorEvent(const std::string& name)
{
    return IndexOf(VENDOR_EVENTS, 8, name) >= 0;
}

int RemoteController::ConvertStrToTypeGeneric(const std::string& name)
{
    int code = IndexOf(GENERIC_EVENTS, 14, name);
    if (code < 0) {
        MIRAVO_LOGE("ConvertStrToTypeGeneric, unknown event type, type = %s", name.c_str());
    }
    return code;
}

int RemoteController::ConvertStrToTypeVendor(const std::string& name)
{
    int code = IndexOf(VENDOR_EVENTS, 8, name);
    if (code < 0) {
        MIRAVO_LOGE("ConvertStrToTypeVendor, unknown event type, type = %s", name.c_str());
    }
    return code;
}

void RemoteController::ConnectToServer(std::string, std::string remoteIp, unsigned port, const unsigned char* key,
                                       SinkStruct param)
{
    // Closes an earlier session, whose descriptor would otherwise be overwritten and leak.
    // TearDown locks mLock itself, so this call has to stay ahead of the lock_guard below.
    TearDown();
    // Connecting happens without mLock, so a slow peer does not hold up threads in SendPacket or
    // TearDown until the timeout.
    int fd = SinkSocket::ConnectTcp(remoteIp, port, SinkSocket::CONNECT_TIMEOUT_MS);
    if (fd < 0) {
        MIRAVO_LOGE("connect err");
        if (mListener != nullptr) {
            mListener->OnError(SINK_ERROR_CONNECT);
        }
        return;
    }
    MIRAVO_LOGD("connected to control server");
    std::lock_guard<std::mutex> lock(mLock);
    mSocket = fd;
    if (key == nullptr) {
        MIRAVO_LOGE("ConnectToServer SessionKey is nullptr");
        return;
    }
    if (memcpy_s(mSessionKey, sizeof(mSessionKey), key, sizeof(mSessionKey)) != 0) {
        MIRAVO_LOGE("ConnectToServer memcpy_s failed");
    }
    // Set under the same lock as the key, so SendPacket cannot pair a new key with an old
    // algorithm code.
    mAlgCode = param.algId;
    MIRAVO_LOGD("RemoteController already encryption");
    // What the phone accepts belongs to this session only.
    ClearLists();
    FillCategoryList(param);
    FillEventList(param);
}

void RemoteController::FillCategoryList(const SinkStruct& param)
{
    if (!param.genericList.empty()) {
        mCategoryList.push_back(0);
    }
    if (!param.hidcList.empty()) {
        mCategoryList.push_back(1);
    }
    // Vendor names cover text, virtual keys and messages, which InputCategory numbers 2, 3 and 4.
    // A single vendor name therefore adds all three.
    if (!param.vendorList.empty()) {
        mCategoryList.push_back(2);
        mCategoryList.push_back(3);
        mCategoryList.push_back(4);
    }
}

void RemoteController::FillEventList(const SinkStruct& param)
{
    for (const auto& name : param.genericList) {
        int code = ConvertStrToTypeGeneric(name);
        // An unknown name is skipped, so the rest of the list still takes effect.
        if (code < 0) {
            MIRAVO_LOGE("FillEventList, ConvertStrToTypeGeneric unsupport event type,type = %s", name.c_str());
            continue;
        }
        mGenericCodes.push_back(code);
    }
    for (const auto& name : param.vendorList) {
        int code = ConvertStrToTypeVendor(name);
        if (code < 0) {
            MIRAVO_LOGE("FillEventList, ConvertStrToTypeVendor unsupport event type,type = %s", name.c_str());
            continue;
        }
        mVendorCodes.push_back(code);
    }
}

bool RemoteController::CheckEventType(unsigned char code)
{
    // ConnectToServer and TearDown rewrite both lists under this lock. A caller must not hold it
    // already, since std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mLock);
    for (int c : mGenericCodes) {
        if (c == code) {
            return true;
        }
    }
    for (int c : mVendorCodes) {
        if (c == code) {
            return true;
        }
    }
    MIRAVO_LOGE("CheckEventType unsuport type,type=%d", code);
    return false;
}

int RemoteController::Permit(unsigned char code)
{
    if (CheckEventType(code)) {
        return 0;
    }
    MIRAVO_LOGE("CheckEventType unsupport event type");
    DftManager::GetInstance().UploadRemoteCtrlFaultEvent(1, 0);
    // Kept apart from REMOTE_CTRL_REFUSED because ConstructRemoteCtrlPacket reports a refusal to
    // the listener as an error, but not this result.
    return REMOTE_CTRL_NOT_ACCEPTED;
}

int RemoteController::ConstructTouchEvent(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    const RemoteCtrlTouchEvent& t = e->touchEvent;
    int n = t.pointerCount;
    // A body takes 4 bytes and 5 per pointer, so one pointer makes 9 and two make 14. The
    // comparison is >= to keep a byte free for the padding of an odd length.
    if (n > REMOTE_CTRL_MAX_POINTERS || 4 + 5 * n >= room) {
        MIRAVO_LOGE("ConstructTouchEvent, invalid pointer count %d", n);
        return REMOTE_CTRL_REFUSED;
    }
    // All pointers are checked before the first byte is written, so one bad coordinate refuses the
    // whole event.
    for (int i = 0; i < n; ++i) {
        if (!Finite(t.touchX[i], t.touchY[i], "ConstructTouchEvent")) {
            return REMOTE_CTRL_REFUSED;
        }
    }
    if (t.subType > LEFT_MOVE) {
        Refuse("ConstructTouchEvent");
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputType(static_cast<int>(t.subType));
    out[0] = static_cast<unsigned char>(t.subType);
    int permitted = Permit(out[0]);
    if (permitted != 0) {
        return permitted;
    }
    int len = 4 + 5 * n;
    Put16(out + 1, BodyLengthField(len));
    out[3] = static_cast<unsigned char>(n);
    for (int i = 0; i < n; ++i) {
        // A pointer's five bytes are its id, then X and Y in 16 bits each; the second pointer
        // starts at out + 9.
        unsigned char* p = out + 4 + 5 * i;
        p[0] = t.pointerIds[i];
        Put16(p + 1, Coordinate(t.touchX[i]));
        Put16(p + 3, Coordinate(t.touchY[i]));
    }
    return len;
}

int RemoteController::ConstructKeyEvent(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    const RemoteCtrlKeyEvent& k = e->keyEvent;
    if (room <= 12) {
        return REMOTE_CTRL_REFUSED;
    }
    if (k.subType > LEFT_KEY_UP) {
        Refuse("ConstructKeyEvent");
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputType(static_cast<int>(k.subType));
    // The positions of left_key_down and left_key_up in GENERIC_EVENTS.
    out[0] = k.subType == LEFT_KEY_DOWN ? 3 : 4;
    int permitted = Permit(out[0]);
    if (permitted != 0) {
        return permitted;
    }
    Put16(out + 1, BodyLengthField(12));
    out[3] = 0;
    Put16(out + 4, k.keyCode);
    Put16(out + 6, k.keyCode2);
    Put32(out + 8, k.metaState);
    return 12;
}

int RemoteController::ConstructZoomEvent(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    const RemoteCtrlZoomEvent& z = e->zoomEvent;
    // The body has 9 bytes, and the tenth is needed for padding.
    if (room <= 9) {
        return REMOTE_CTRL_REFUSED;
    }
    if (!Finite(z.zoomX, z.zoomY, "ConstructZoomEvent")) {
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputType(5);
    out[0] = 5;
    int permitted = Permit(out[0]);
    if (permitted != 0) {
        return permitted;
    }
    Put16(out + 1, BodyLengthField(9));
    Put16(out + 3, Coordinate(z.zoomX));
    Put16(out + 5, Coordinate(z.zoomY));
    out[7] = z.zoomRatioInteger;
    out[8] = z.zoomRatioFraction;
    return 9;
}

int RemoteController::ConstructScrollEvent(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    const RemoteCtrlScrollEvent& s = e->scrollEvent;
    if (room <= 5) {
        return REMOTE_CTRL_REFUSED;
    }
    if (s.subType > 1) {
        Refuse("ConstructScrollEvent");
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputType(static_cast<int>(s.subType));
    // Subtypes 0 and 1 become 6 and 7, the positions of vertical_scroll and horizontal_scroll.
    out[0] = static_cast<unsigned char>(6 + s.subType);
    int permitted = Permit(out[0]);
    if (permitted != 0) {
        return permitted;
    }
    Put16(out + 1, BodyLengthField(5));
    Put16(out + 3, static_cast<uint16_t>(s.scrollAmount));
    return 5;
}

int RemoteController::ConstructRotateEvent(RemoteCtrlEvent*, unsigned char*, int)
{
    return REMOTE_CTRL_REFUSED;
}

int RemoteController::ConstructMouseEvent(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    const RemoteCtrlMouseEvent& m = e->mouseEvent;
    if (room <= 8) {
        return REMOTE_CTRL_REFUSED;
    }
    if (!Finite(m.posX, m.posY, "ConstructMouseEvent")) {
        return REMOTE_CTRL_REFUSED;
    }
    if (m.subType > 2) {
        Refuse("ConstructMouseEvent");
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputType(static_cast<int>(m.subType));
    // Subtypes 0 to 2 become 9 to 11: mouse_down, mouse_up and mouse_move.
    out[0] = static_cast<unsigned char>(9 + m.subType);
    int permitted = Permit(out[0]);
    if (permitted != 0) {
        return permitted;
    }
    Put16(out + 1, BodyLengthField(8));
    out[3] = m.mouseButton;
    Put16(out + 4, Coordinate(m.posX));
    Put16(out + 6, Coordinate(m.posY));
    return 8;
}

int RemoteController::ConstructInputEvent(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    const RemoteCtrlInputEvent& in = e->inputEvent;
    int t = in.textLength;
    // Empty text is refused. The fixed part takes 5 bytes, and the >= again keeps one free for
    // padding.
    if (t < 1 || t > REMOTE_CTRL_MAX_TEXT || t + 5 >= room) {
        return REMOTE_CTRL_REFUSED;
    }
    if (in.subType != 0) {
        Refuse("ConstructInputEvent");
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputType(0);
    out[0] = 0;
    int permitted = Permit(out[0]);
    if (permitted != 0) {
        return permitted;
    }
    Put16(out + 1, BodyLengthField(5 + t));
    // The exact text length is sent besides the padded body length, so the receiver can leave the
    // padding out. A text of 4 bytes makes a body of 9, padded to 10: the first field holds 7 and
    // this one 4.
    Put16(out + 3, static_cast<unsigned>(t));
    if (memcpy_s(out + 5, static_cast<size_t>(room - 5), in.text, static_cast<size_t>(t)) != 0) {
        return REMOTE_CTRL_REFUSED;
    }
    return 5 + t;
}

int RemoteController::ConstructWheelEvent(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    const RemoteCtrlWheelEvent& w = e->wheelEvent;
    if (room <= 10) {
        return REMOTE_CTRL_REFUSED;
    }
    if (!Finite(w.posX, w.posY, "ConstructWheelEvent")) {
        return REMOTE_CTRL_REFUSED;
    }
    if (w.subType > HORIZONTAL_WHEEL) {
        Refuse("ConstructWheelEvent");
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputType(static_cast<int>(w.subType));
    // The positions of vertical_wheel and horizontal_wheel in GENERIC_EVENTS.
    out[0] = w.subType == VERTICAL_WHEEL ? 12 : 13;
    int permitted = Permit(out[0]);
    if (permitted != 0) {
        return permitted;
    }
    Put16(out + 1, BodyLengthField(10));
    out[3] = static_cast<unsigned char>(((w.wheelDirection & 0x01) << 7) | ((w.wheelDirection & 0x06) << 5));
    Put16(out + 4, static_cast<uint16_t>(w.wheelAmount));
    Put16(out + 6, Coordinate(w.posX));
    Put16(out + 8, Coordinate(w.posY));
    return 10;
}

int RemoteController::ConstructVirtualKeyEvent(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    const RemoteCtrlVirtualKeyEvent& v = e->virtualKeyEvent;
    if (room <= 7) {
        return REMOTE_CTRL_REFUSED;
    }
    if (!Finite(v.posX, v.posY, "ConstructVirtualKeyEvent")) {
        return REMOTE_CTRL_REFUSED;
    }
    if (v.subType > VIRTUALKEY_QUICK_SETTING) {
        Refuse("ConstructVirtualKeyEvent");
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputType(static_cast<int>(v.subType));
    // Virtual keys start at position 2 of VENDOR_EVENTS, so subtype 0 is sent as virtualkey_back.
    out[0] = static_cast<unsigned char>(2 + v.subType);
    int permitted = Permit(out[0]);
    if (permitted != 0) {
        return permitted;
    }
    Put16(out + 1, BodyLengthField(7));
    Put16(out + 3, Coordinate(v.posX));
    Put16(out + 5, Coordinate(v.posY));
    return 7;
}

int RemoteController::ConstructMessageEvent(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    const RemoteCtrlMessageEvent& m = e->messageEvent;
    int len = m.messageLength;
    // messageLength includes the two bytes of messageValue, so 3 is the shortest message that
    // carries any data.
    if (len < 3 || len > REMOTE_CTRL_MAX_TEXT || len + 5 >= room) {
        return REMOTE_CTRL_REFUSED;
    }
    if (m.subType > 1) {
        Refuse("ConstructMessageEvent");
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputType(static_cast<int>(m.subType));
    // Subtypes 0 and 1 become 6 and 7, message_extend and message_reserved in VENDOR_EVENTS.
    out[0] = static_cast<unsigned char>(6 + m.subType);
    int permitted = Permit(out[0]);
    if (permitted != 0) {
        return permitted;
    }
    Put16(out + 1, BodyLengthField(5 + len));
    Put16(out + 3, static_cast<unsigned>(len));
    Put16(out + 5, m.messageValue);
    // Two of the counted bytes were written as messageValue above. A length of 6 copies 4 data
    // bytes and makes a body of 11, padded to 12.
    if (memcpy_s(out + 7, static_cast<size_t>(room - 7), m.messageData, static_cast<size_t>(len - 2)) != 0) {
        return REMOTE_CTRL_REFUSED;
    }
    return 5 + len;
}

int RemoteController::ConstructInputBody(RemoteCtrlEvent* e, unsigned char* out, int room)
{
    if (e == nullptr || out == nullptr || room <= 0) {
        return REMOTE_CTRL_REFUSED;
    }
    DftManager::GetInstance().UpdateRemoteCtrlInputCategory(static_cast<int>(e->type));
    int len;
    switch (e->type) {
        case TOUCH_EVENT: len = ConstructTouchEvent(e, out, room); break;
        case KEY_EVENT: len = ConstructKeyEvent(e, out, room); break;
        case ZOOM_EVENT: len = ConstructZoomEvent(e, out, room); break;
        case SCROLL_EVENT: len = ConstructScrollEvent(e, out, room); break;
        case ROTATE_EVENT: len = ConstructRotateEvent(e, out, room); break;
        // No body is built for HID keys; the length 0 makes ConstructRemoteCtrlPacket refuse the
        // event.
        case HID_KEY_EVENT: len = 0; break;
        case MOUSE_EVENT: len = ConstructMouseEvent(e, out, room); break;
        case INPUT_EVENT: len = ConstructInputEvent(e, out, room); break;
        case WHEEL_EVENT: len = ConstructWheelEvent(e, out, room); break;
        case VIRTUAL_KEY_EVENT: len = ConstructVirtualKeyEvent(e, out, room); break;
        case MESSAGE_EVENT: len = ConstructMessageEvent(e, out, room); break;
        default:
            MIRAVO_LOGE("ConstructInputBody, unsupported packet type %d", static_cast<int>(e->type));
            return REMOTE_CTRL_REFUSED;
    }
    // Only a body that was really built is padded; DoPaddingOperation would log a length of 0 as
    // invalid.
    if (len > 0) {
        DoPaddingOperation(out, static_cast<unsigned short>(room), &len);
    }
    return len;
}

void RemoteController::DoPaddingOperation(unsigned char* body, unsigned short room, int* length)
{
    if (length == nullptr || *length <= 0) {
        MIRAVO_LOGE("DoPaddingOperation, bodylength invalid");
        return;
    }
    if (*length % 2 == 0) {
        return;
    }
    // A body of 9 gets a zero at index 9 and grows to 10, the size that BodyLengthField has
    // already counted on. Without room for that byte the length becomes 0, which refuses the
    // packet.
    if (*length < room) {
        body[*length] = 0;
        *length += 1;
    } else {
        MIRAVO_LOGE("DoPaddingOperation, invalid memory for padding");
        *length = 0;
    }
}

// Returns the length of header and body together. Header bytes 0, 1 and 4 are combined with OR and
// bytes 5 to 9 are not written, so the caller must pass a zeroed buffer or old bits end up in the
// packet.
int RemoteController::ConstructRemoteCtrlPacket(RemoteCtrlEvent* event, unsigned char* buffer, unsigned short size)
{
    if (event == nullptr || buffer == nullptr || size <= kHeaderLen) {
        MIRAVO_LOGE("ConstructRemoteCtrlPacket, event invalid");
        DftManager::GetInstance().UploadRemoteCtrlFaultEvent(2, 7);
        if (mListener != nullptr) {
            mListener->OnError(SINK_ERROR_BAD_EVENT);
        }
        return REMOTE_CTRL_REFUSED;
    }
    // The body is built directly in its final place, so only the header remains to be filled in
    // once its length is known.
    int len = ConstructInputBody(event, buffer + kHeaderLen, size - kHeaderLen);
    if (len == REMOTE_CTRL_NOT_ACCEPTED) {
        // The phone did not accept this kind of input: refuse it, keep the session.
        return REMOTE_CTRL_NOT_ACCEPTED;
    }
    if (len <= 0) {
        MIRAVO_LOGE("ConstructRemoteCtrlPacket, bodylength invalid");
        if (mListener != nullptr) {
            mListener->OnError(SINK_ERROR_BAD_EVENT);
        }
        return REMOTE_CTRL_REFUSED;
    }
    uint8_t flags = event->flags;
    // Bits 3, 5 and 6 of flags move to bits 3, 2 and 1 of the first byte. Flags of 0x28, which has
    // bits 3 and 5 set, give 0x0C.
    buffer[0] |= static_cast<unsigned char>((((flags >> 3) & 1) << 3) | (((flags >> 5) & 1) << 2) |
                                            (((flags >> 6) & 1) << 1));
    buffer[1] |= static_cast<unsigned char>(InputCategory(event->type));
    // The total counts the header: a key body of 12 gives 22. SendPacket writes a larger value
    // into the encrypted copy.
    Put16(buffer + 2, static_cast<unsigned>(kHeaderLen + len));
    buffer[4] |= event->category;
    return kHeaderLen + len;
}

// Reads the key and algorithm code without locking, so the caller holds mLock. out must have room
// for length + 16 bytes.
int RemoteController::EncryData(const unsigned char* in, int length, char* out)
{
    int outLen = 0;
    bool ok = Dravo::DravoAuth::GetInstance()->DravoEncryptData(static_cast<int>(mAlgCode), mSessionKey,
                                                                reinterpret_cast<const char*>(in), length, out,
                                                                &outLen);
    if (!ok || outLen != length + kIvLen) {
        MIRAVO_LOGE("EncryData error or len [%d]", outLen);
        return -1;
    }
    return outLen;
}

int RemoteController::SendPacket(unsigned char* packet, int length)
{
    // There must be something to encrypt after the 4 clear bytes, and the encrypted size has to
    // fit the 16-bit length field, which limits length to 65519.
    if (packet == nullptr || length <= 4 || length + kIvLen > 0xFFFF) {
        return 0;
    }
    // Held through encryption and writing, so packets from two threads cannot mix on the stream
    // and TearDown cannot close the socket halfway through one.
    std::lock_guard<std::mutex> lock(mLock);
    if (mSocket < 0) {
        MIRAVO_LOGE("client_sockfd Is NULL ");
        return 0;
    }
    std::vector<char> out(static_cast<size_t>(length + kIvLen));
    // These 4 bytes hold the packet length and stay readable, so the receiver knows how much to
    // collect before it decrypts.
    if (memcpy_s(out.data(), out.size(), packet, 4) != 0) {
        return 0;
    }
    if (EncryData(packet + 4, length - 4, out.data() + 4) < 0) {
        MIRAVO_LOGE("sendPacket encryData ERROR");
        return 0;
    }
    // Replaces the length with the encrypted one, in the copy only. For a packet of 22 bytes, 18
    // are encrypted to 34, and with the 4 clear bytes the field becomes 38.
    Put16(reinterpret_cast<unsigned char*>(out.data()) + 2, static_cast<unsigned>(length + kIvLen));
    if (!SinkSocket::WriteFull(mSocket, out.data(), out.size())) {
        MIRAVO_LOGE("sendPacket send error");
        if (mListener != nullptr) {
            // Called with mLock held, so OnError must not come back into SendPacket or TearDown on
            // this thread; it would wait for itself.
            mListener->OnError(SINK_ERROR_BROKEN);
        }
        return 0;
    }
    return 1;
}

void RemoteController::Play()
{
    mPlaying = true;
}

void RemoteController::Pause()
{
    // Only the flag changes; the socket, key and accepted codes stay for the next Play.
    mPlaying = false;
}

// Can be called again on a closed session: the socket part is then skipped, and wiping and
// clearing have nothing left to change.
void RemoteController::TearDown()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mSocket >= 0) {
        shutdown(mSocket, SHUT_RDWR);
        close(mSocket);
        // SendPacket takes -1 as not connected. It also keeps a later call from closing a
        // descriptor number that the system has since given to something else.
        mSocket = -1;
    }
    // The key and what the phone accepted belong to the session that ends here.
    OPENSSL_cleanse(mSessionKey, sizeof(mSessionKey));
    mAlgCode = 0;
    ClearLists();
}

void RemoteController::SetRemoteCtrlEventProcessor(EventProcessor fn)
{
    // The processor has its own lock, so changing it does not wait for a SendPacket that is busy
    // writing under mLock.
    std::lock_guard<std::mutex> lock(mProcessorLock);
    mProcessor = fn;
}
