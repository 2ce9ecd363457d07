/*
 * Describes one input event bound for the phone as a flat tagged record: type says which union
 * member holds the details, and that member's subType, where it has one, narrows the action.
 * Nothing here ties the tag to the member, so writer and reader must agree on it. Everything sits
 * in fixed arrays inside the record, with no pointers to own or free, and the size limits keep the
 * whole within 512 bytes.
 */
#ifndef MIRAVO_REMOTECTRLEVENT_H
#define MIRAVO_REMOTECTRLEVENT_H

#include <cstdint>

// ROTATE_EVENT and HID_KEY_EVENT have no union member of their own in RemoteCtrlEvent; the other
// nine types do.
enum RemoteCtrlEventType : uint32_t {
    TOUCH_EVENT = 0,
    KEY_EVENT = 1,
    ZOOM_EVENT = 2,
    SCROLL_EVENT = 3,
    ROTATE_EVENT = 4,
    HID_KEY_EVENT = 5,
    MOUSE_EVENT = 6,
    INPUT_EVENT = 7,
    WHEEL_EVENT = 8,
    VIRTUAL_KEY_EVENT = 9,
    MESSAGE_EVENT = 10,
};

enum RemoteCtrlTouchEventType : uint32_t {
    LEFT_POINT_DOWN = 0,
    LEFT_POINT_UP = 1,
    LEFT_MOVE = 2,
};

enum RemoteCtrlKeyEventType : uint32_t {
    LEFT_KEY_DOWN = 0,
    LEFT_KEY_UP = 1,
};

enum RemoteCtrlWheelEventType : uint32_t {
    VERTICAL_WHEEL = 0,
    HORIZONTAL_WHEEL = 1,
};

enum RemoteCtrlVirtualKeyEventType : uint32_t {
    VIRTUALKEY_BACK = 0,
    VIRTUALKEY_HOME = 1,
    VIRTUALKEY_RECENT_APP = 2,
    VIRTUALKEY_QUICK_SETTING = 3,
};

constexpr int REMOTE_CTRL_MAX_POINTERS = 10;
constexpr int REMOTE_CTRL_MAX_TEXT = 472;
constexpr int REMOTE_CTRL_MAX_MESSAGE_DATA = 470;

struct RemoteCtrlTouchEvent {
    uint32_t subType;                       // RemoteCtrlTouchEventType
    // Covers the three arrays below, so a value above REMOTE_CTRL_MAX_POINTERS would index past
    // them.
    uint8_t pointerCount;                   // 0-10
    uint8_t pointerIds[REMOTE_CTRL_MAX_POINTERS];
    double touchX[REMOTE_CTRL_MAX_POINTERS];
    double touchY[REMOTE_CTRL_MAX_POINTERS];
};

struct RemoteCtrlKeyEvent {
    uint32_t subType;                       // RemoteCtrlKeyEventType
    uint16_t keyCode;                       // Android key code
    uint16_t keyCode2;
    uint32_t metaState;                     // Android meta state
};

struct RemoteCtrlZoomEvent {
    double zoomX;
    double zoomY;
    uint8_t zoomRatioInteger;
    uint8_t zoomRatioFraction;
};

struct RemoteCtrlScrollEvent {
    uint32_t subType;                       // 0 vertical, 1 horizontal
    int16_t scrollAmount;
};

struct RemoteCtrlMouseEvent {
    uint32_t subType;                       // 0 down, 1 up, 2 move
    uint8_t mouseButton;
    double posX;
    double posY;
};

struct RemoteCtrlInputEvent {
    uint32_t subType;                       // must be 0
    uint16_t textLength;                    // 1-472
    uint8_t text[REMOTE_CTRL_MAX_TEXT];
};

struct RemoteCtrlWheelEvent {
    uint32_t subType;                       // RemoteCtrlWheelEventType
    uint8_t wheelDirection;
    int16_t wheelAmount;
    double posX;
    double posY;
};

struct RemoteCtrlVirtualKeyEvent {
    uint32_t subType;                       // RemoteCtrlVirtualKeyEventType
    double posX;
    double posY;
};

struct RemoteCtrlMessageEvent {
    uint32_t subType;                       // 0 extend, 1 reserved
    uint16_t messageLength;                 // 3-472
    uint16_t messageValue;
    // These 470 bytes and the two of messageValue add up to 472, the upper limit of messageLength.
    uint8_t messageData[REMOTE_CTRL_MAX_MESSAGE_DATA];
};

// One input event for the phone. Zero-fill the whole record before setting fields.
struct RemoteCtrlEvent {
    uint8_t flags;                          // bits 3, 5 and 6 reach the packet; the adapter sets 8
    uint16_t headerLength;                  // the adapter sets 10; not read
    uint8_t category;                       // ORed into packet byte 4
    uint32_t type;                          // RemoteCtrlEventType
    union {
        RemoteCtrlTouchEvent touchEvent;
        RemoteCtrlKeyEvent keyEvent;
        RemoteCtrlZoomEvent zoomEvent;
        RemoteCtrlScrollEvent scrollEvent;
        RemoteCtrlMouseEvent mouseEvent;
        RemoteCtrlInputEvent inputEvent;
        RemoteCtrlWheelEvent wheelEvent;
        RemoteCtrlVirtualKeyEvent virtualKeyEvent;
        RemoteCtrlMessageEvent messageEvent;
    };
};

// With doubles aligned to 8 bytes the union starts at offset 16 and its largest members,
// inputEvent and messageEvent, take 480 bytes, 496 in all. A raised limit that overshoots 512
// fails the build instead of overrunning a caller's buffer.
static_assert(sizeof(RemoteCtrlEvent) <= 512, "callers allocate 512 bytes per event");

#endif
