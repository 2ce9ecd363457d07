#ifndef NEVRA_UTILS_RAWXWINDOWOPT_H
#define NEVRA_UTILS_RAWXWINDOWOPT_H

// Raw X11 requests: raising a window through the window manager (EWMH _NET_ACTIVE_WINDOW), and
// asking whether a compositing manager runs.
class RawxWindowOpt {
public:
    static void ActivexWindow(int windowId);
    // A compositing manager owns the _NET_WM_CM_S<n> selection of the display's default screen
    // (the X11 convention). No display: false.
    static bool IsCompositingManagerRunning();
};

#endif
