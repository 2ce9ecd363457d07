#ifndef NEVRA_UTILS_RAWXWINDOWOPT_H
#define NEVRA_UTILS_RAWXWINDOWOPT_H

// Raises a window through the window manager (EWMH _NET_ACTIVE_WINDOW).
class RawxWindowOpt {
public:
    static void ActivexWindow(int windowId);
};

#endif
