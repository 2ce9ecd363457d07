#ifndef PIVORA_TEST_DISPLAYMAIN_H
#define PIVORA_TEST_DISPLAYMAIN_H

#include <cstdio>
#include <cstdlib>

#include <QtTest>

#include "privatedisplay.h"

namespace PivoraTest {

// Runs one Qt Test class on an Xvfb display of its own with a window manager, and a compositing
// manager when asked: the display comes up before the application object, so Qt connects to it
// and not to the caller's. Suites whose windows are the programs' take the programs' application
// object, SingleApplication, so that they draw as the user's do: without Qt's GLX probe, whose GL
// driver would otherwise come and go with the suite (and on some processors leaves at its unload
// an allocation that the leak check can no longer name).
template <class App, class Test>
int RunOnPrivateDisplay(int argc, char** argv, int width, int height, bool compositing = false)
{
    NevraTest::PrivateDisplay display(width, height);
    if (!display.Ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    if (compositing && !display.StartCompositor()) {
        std::fprintf(stderr, "xcompmgr did not start\n");
        return 1;
    }
    ::unsetenv("QT_QPA_PLATFORM");
    App app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace PivoraTest

#endif  // PIVORA_TEST_DISPLAYMAIN_H
