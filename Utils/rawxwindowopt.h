#ifndef NEVRA_UTILS_RAWXWINDOWOPT_H
#define NEVRA_UTILS_RAWXWINDOWOPT_H

#include <QRect>

// Raw X11 requests: raising a window through the window manager (EWMH _NET_ACTIVE_WINDOW), asking
// whether a compositing manager runs, and shaping where a window takes the pointer. They act only
// where the application draws on an X server (Qt's xcb platform), on that server; an id that is not
// an X window there is left alone with a line in the log, the program goes on.
class RawxWindowOpt {
public:
    static void ActivexWindow(int windowId);
    // A compositing manager owns the _NET_WM_CM_S<n> selection of the display's default screen
    // (the X11 convention). Not on an X server: false.
    static bool IsCompositingManagerRunning();
    // Sets the part of the window that takes the pointer (its X input shape) to the rectangle, in
    // the window's own coordinates; an empty rectangle gives the whole window back.
    static void SetInputShape(unsigned long windowId, const QRect& shape);
};

#endif
