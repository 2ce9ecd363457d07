#ifndef NEVRA_TESTS_SUPPORT_PRIVATEDISPLAY_H
#define NEVRA_TESTS_SUPPORT_PRIVATEDISPLAY_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace NevraTest {

// A helper program that ends with this test, however the test ends (even by an abort). With a
// display descriptor, the program gets it as its descriptor 3.
pid_t SpawnTied(const std::vector<std::string>& argv, int displayFd = -1);

// An X server of our own (Xvfb, numbered by the server so that parallel runs do not collide)
// with openbox as window manager; DISPLAY points at it while the object lives.
class PrivateDisplay {
public:
    PrivateDisplay(int width, int height);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool Ok() const { return !mName.empty(); }
    // Starts a compositing manager (xcompmgr) on the display and waits until it owns the
    // screen's _NET_WM_CM_S0 selection, as programs look for it. False when none came up.
    bool StartCompositor();
    // ":N", empty when the server did not start.
    const std::string& Name() const { return mName; }

private:
    pid_t mServer = -1;
    pid_t mWindowManager = -1;
    pid_t mCompositor = -1;
    std::string mName;
};

} // namespace NevraTest

#endif
