#define LOG_TAG "UTILS"
#include "rawxwindowopt.h"

#include <cstdlib>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "logger.h"

void RawxWindowOpt::ActivexWindow(int windowId)
{
    const char* displayName = std::getenv("DISPLAY");
    if (displayName == nullptr) {
        LOG_ERROR("Get display name failed.");
        return;
    }
    Display* display = XOpenDisplay(displayName);
    if (display == nullptr) {
        LOG_ERROR("Get window display failed.");
        return;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = False;
    event.xclient.display = display;
    event.xclient.window = static_cast<Window>(windowId);
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    // Source 2 (pager): the window manager does not treat the request as focus stealing.
    event.xclient.data.l[0] = 2;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XFlush(display);
    XCloseDisplay(display);
}

bool RawxWindowOpt::IsCompositingManagerRunning()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        LOG_ERROR("Get window display failed.");
        return false;
    }
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    // An atom that does not exist yet: no manager has ever taken the selection.
    const Atom atom = XInternAtom(display, selection.c_str(), True);
    const bool running = atom != None && XGetSelectionOwner(display, atom) != None;
    XCloseDisplay(display);
    return running;
}

void RawxWindowOpt::SetInputShape(unsigned long windowId, const QRect& shape)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        LOG_ERROR("Get window display failed.");
        return;
    }
    int eventBase = 0;
    int errorBase = 0;
    if (!XShapeQueryExtension(display, &eventBase, &errorBase)) {
        LOG_WARN("The X server has no shape extension: the whole window takes the pointer.");
    } else if (shape.isEmpty()) {
        XShapeCombineMask(display, static_cast<Window>(windowId), ShapeInput, 0, 0, None, ShapeSet);
    } else {
        XRectangle rect{static_cast<short>(shape.x()), static_cast<short>(shape.y()),
                        static_cast<unsigned short>(shape.width()), static_cast<unsigned short>(shape.height())};
        XShapeCombineRectangles(display, static_cast<Window>(windowId), ShapeInput, 0, 0, &rect, 1, ShapeSet,
                                Unsorted);
    }
    XFlush(display);
    XCloseDisplay(display);
}
