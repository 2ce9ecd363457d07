/*
 * Lets tests observe the X server from connections separate from the one the tested windows use:
 * shape changes, pointer presses that land beneath a window, and protocol errors. The two event
 * counters sync first, so that the server's pending events are in the queue, then drain it into a
 * running total. The error watch instead counts inside a process-wide Xlib handler, with its state
 * in file statics, so one may live at a time. Without a display the objects still construct, and
 * their methods return fallback values.
 */
#include "shapewatch.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

ShapeWatch::ShapeWatch(unsigned long window) : mDisplay(XOpenDisplay(nullptr))
{
    int errorBase = 0;
    if (mDisplay != nullptr && XShapeQueryExtension(mDisplay, &mEventBase, &errorBase)) {
        XShapeSelectInput(mDisplay, window, ShapeNotifyMask);
        // Waits until the server has taken the selection; a change made right after construction
        // on another connection could otherwise go uncounted.
        XSync(mDisplay, False);
    } else {
        mEventBase = -1;
    }
}

ShapeWatch::~ShapeWatch()
{
    if (mDisplay != nullptr) {
        XCloseDisplay(mDisplay);
    }
}

int ShapeWatch::Changes()
{
    if (mDisplay == nullptr || mEventBase < 0) {
        return -1;
    }
    // Every event of the requests the server has handled so far is in once the round trip is.
    XSync(mDisplay, False);
    XEvent event;
    // Each check removes the event it returns, so a later call adds just the new ones to the
    // total.
    while (XCheckTypedEvent(mDisplay, mEventBase + ShapeNotify, &event)) {
        ++mChanges;
    }
    return mChanges;
}

// An empty list can mean no display as well as a window that takes no pointer input.
QVector<QRect> ShapeWatch::InputShape(unsigned long window)
{
    QVector<QRect> rects;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return rects;
    }
    int count = 0;
    int ordering = 0;
    XRectangle* got = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
    for (int i = 0; i < count; ++i) {
        rects.append(QRect(got[i].x, got[i].y, got[i].width, got[i].height));
    }
    if (got != nullptr) {
        XFree(got);
    }
    XCloseDisplay(display);
    return rects;
}

PressCatcher::PressCatcher(const QRect& at, unsigned long above) : mDisplay(XOpenDisplay(nullptr))
{
    if (mDisplay == nullptr) {
        return;
    }
    // Left alone by the window manager, so that it stays at the bottom of the stack.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask;
    attributes.background_pixel = WhitePixel(mDisplay, DefaultScreen(mDisplay));
    mWindow = XCreateWindow(mDisplay, DefaultRootWindow(mDisplay), at.x(), at.y(), at.width(), at.height(), 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
    // Right below the other window's top-level ancestor (the window manager's frame around it)
    // before it maps, so that it covers nothing of it.
    Window top = above;
    // CWSibling needs a window with the same parent as the catcher, which is a child of the root.
    // For a client inside a frame, the first pass moves up to the frame and the second finds the
    // root as its parent and stops.
    while (true) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(mDisplay, top, &root, &parent, &children, &count) == 0) {
            break;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root) {
            break;
        }
        top = parent;
    }
    XWindowChanges changes{};
    changes.sibling = top;
    changes.stack_mode = Below;
    XConfigureWindow(mDisplay, mWindow, CWSibling | CWStackMode, &changes);
    XMapWindow(mDisplay, mWindow);
    XSync(mDisplay, False);
}

PressCatcher::~PressCatcher()
{
    if (mDisplay != nullptr) {
        XDestroyWindow(mDisplay, mWindow);
        XCloseDisplay(mDisplay);
    }
}

// Viewable means mapped along with its ancestors; windows covering it make no difference.
bool PressCatcher::Shown()
{
    if (mDisplay == nullptr) {
        return false;
    }
    XWindowAttributes attributes{};
    return XGetWindowAttributes(mDisplay, mWindow, &attributes) != 0 && attributes.map_state == IsViewable;
}

// Zero also stands for no display, so check Shown() before relying on it. Wheel steps arrive as
// button presses too and are counted.
int PressCatcher::Presses()
{
    if (mDisplay == nullptr) {
        return 0;
    }
    XSync(mDisplay, False);
    XEvent event;
    while (XCheckTypedWindowEvent(mDisplay, mWindow, ButtonPress, &event)) {
        ++mPresses;
    }
    return mPresses;
}

namespace {

// Xlib's handler is a plain function without a user pointer, hence statics.
Display* sWatched = nullptr;
XErrorHandler sPrevious = nullptr;
int sOwn = 0;
int sOthers = 0;

// Returning lets the process go on, where Xlib's default handler would exit.
int CountError(Display* display, XErrorEvent*)
{
    ++(display == sWatched ? sOwn : sOthers);
    return 0;
}

}  // namespace

XErrorWatch::XErrorWatch() : mDisplay(XOpenDisplay(nullptr))
{
    sWatched = mDisplay;
    sOwn = 0;
    sOthers = 0;
    sPrevious = XSetErrorHandler(CountError);
}

XErrorWatch::~XErrorWatch()
{
    if (mDisplay != nullptr) {
        // Closed while CountError is still installed: closing syncs, and a late error would
        // otherwise reach the restored handler.
        XCloseDisplay(mDisplay);
    }
    XSetErrorHandler(sPrevious);
    sWatched = nullptr;
}

// Made once and reused; the sync ensures the window is gone before another connection tries the
// id. Gives 0 without a display.
unsigned long XErrorWatch::GoneWindow()
{
    if (mDisplay != nullptr && mGone == 0) {
        mGone = XCreateSimpleWindow(mDisplay, DefaultRootWindow(mDisplay), 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow(mDisplay, mGone);
        XSync(mDisplay, False);
    }
    return mGone;
}

void XErrorWatch::FailOnce()
{
    if (mDisplay != nullptr) {
        XMapWindow(mDisplay, GoneWindow());
        // The error has reached CountError by the time this returns, so Own() is already one
        // higher.
        XSync(mDisplay, False);
    }
}

int XErrorWatch::Own() const
{
    return sOwn;
}

int XErrorWatch::Others() const
{
    return sOthers;
}
