#ifndef NEVRA_TESTS_SUPPORT_PRIVATEDISPLAY_H
#define NEVRA_TESTS_SUPPORT_PRIVATEDISPLAY_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace NevraTest {

// A helper program that ends with this test, however the test ends (even by an abort). With a
// display descriptor, the program gets it as its descriptor 3.
pid_t SpawnTied(const std::vector<std::string>& argv, int displayFd = -1);

// Test displays are numbered from here up: a desktop's own servers and the displays ssh forwards
// take the low numbers.
constexpr int FIRST_TEST_DISPLAY = 100;

// Reserves a display number that no other test and no running X server holds, for as long as
// lockFd stays open. A server in a network namespace of its own would otherwise take :0 every
// time (no other server is seen there) and share its socket path and compiled keymap file with
// every other such server. -1 when none is free.
int ReserveDisplay(int& lockFd);
// Lets the number go and removes its lock file, so that nothing is left in /tmp.
void ReleaseDisplay(int number, int& lockFd);

// An X server of our own (Xvfb, on a reserved number) with openbox as window manager; DISPLAY
// points at it while the object lives.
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
    // Ends the compositing manager started above and waits until the screen is without one.
    void StopCompositor();
    // ":N", empty when the server did not start.
    const std::string& Name() const { return mName; }

private:
    pid_t mServer = -1;
    pid_t mWindowManager = -1;
    pid_t mCompositor = -1;
    int mLock = -1;
    int mNumber = -1;
    std::string mName;
};

} // namespace NevraTest

#endif
