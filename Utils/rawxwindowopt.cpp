#define LOG_TAG "UTILS"
#include "rawxwindowopt.h"

#include <mutex>
#include <string>

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "logger.h"

namespace {

// The helpers' own connection to the display the application draws on, for one group of
// requests. A window id that is not (or no longer) an X window is the caller's mistake, not a
// reason to end the program, which Xlib's default handler would do: the errors of this connection
// are logged, and those of every other connection go on to the handler that was in place.
class XConnection {
public:
    XConnection()
    {
        // Only where Qt draws on an X server are the application's window ids X windows; on another
        // platform (offscreen, Wayland) DISPLAY may still name a server that knows none of them.
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            return;
        }
        sLock.lock();
        mDisplay = XOpenDisplay(nullptr);
        if (mDisplay == nullptr) {
            sLock.unlock();
            LOG_ERROR("Get window display failed.");
            return;
        }
        sOwn = mDisplay;
        sPrevious = XSetErrorHandler(&XConnection::OnError);
    }

    ~XConnection()
    {
        if (mDisplay == nullptr) {
            return;
        }
        // Every error of the requests arrives before the handler is given back.
        XSync(mDisplay, False);
        XCloseDisplay(mDisplay);
        const XErrorHandler current = XSetErrorHandler(sPrevious);
        if (current != &XConnection::OnError) {
            // Someone set a handler of their own meanwhile: theirs stays.
            XSetErrorHandler(current);
        }
        sOwn = nullptr;
        sPrevious = nullptr;
        sLock.unlock();
    }

    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* Get() const { return mDisplay; }

private:
    static int OnError(Display* display, XErrorEvent* error)
    {
        if (display != sOwn) {
            return sPrevious != nullptr ? sPrevious(display, error) : 0;
        }
        char text[128] = {};
        XGetErrorText(display, error->error_code, text, sizeof(text));
        LOG_WARN("X request %d.%d on window 0x%lx failed: %s", error->request_code, error->minor_code,
                 error->resourceid, text);
        return 0;
    }

    // Xlib keeps one error handler for the whole process.
    static std::mutex sLock;
    static Display* sOwn;
    static XErrorHandler sPrevious;
    Display* mDisplay = nullptr;
};

std::mutex XConnection::sLock;
Display* XConnection::sOwn = nullptr;
XErrorHandler XConnection::sPrevious = nullptr;

}  // namespace

void RawxWindowOpt::ActivexWindow(int windowId)
{
    XConnection connection;
    Display* display = connection.Get();
    if (display == nullptr) {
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
}

bool RawxWindowOpt::IsCompositingManagerRunning()
{
    XConnection connection;
    Display* display = connection.Get();
    if (display == nullptr) {
        return false;
    }
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    // An atom that does not exist yet: no manager has ever taken the selection.
    const Atom atom = XInternAtom(display, selection.c_str(), True);
    return atom != None && XGetSelectionOwner(display, atom) != None;
}

void RawxWindowOpt::SetInputShape(unsigned long windowId, const QRect& shape)
{
    XConnection connection;
    Display* display = connection.Get();
    if (display == nullptr) {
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
}
