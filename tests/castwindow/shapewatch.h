#ifndef NEVRA_TESTS_CASTWINDOW_SHAPEWATCH_H
#define NEVRA_TESTS_CASTWINDOW_SHAPEWATCH_H

#include <QRect>
#include <QVector>

struct _XDisplay;

// Counts the changes of a window's shapes (the X server's shape events) from its making on, on a
// connection of its own. Kept apart from the suites' Qt code: Xlib's macros clash with Qt's names.
class ShapeWatch {
public:
    explicit ShapeWatch(unsigned long window);
    ~ShapeWatch();
    ShapeWatch(const ShapeWatch&) = delete;
    ShapeWatch& operator=(const ShapeWatch&) = delete;

    // The changes so far; -1 without a display or shape extension.
    int Changes();

    // The part of the window that takes the pointer (its X input shape), as rectangles.
    static QVector<QRect> InputShape(unsigned long window);

private:
    _XDisplay* mDisplay = nullptr;
    int mEventBase = -1;
    int mChanges = 0;
};

// A plain X window of its own connection that counts the pointer presses it gets, placed on the
// rectangle right beneath another window: what lies beneath that window, whatever the
// application's modal dialogs block.
class PressCatcher {
public:
    PressCatcher(const QRect& at, unsigned long above);
    ~PressCatcher();
    PressCatcher(const PressCatcher&) = delete;
    PressCatcher& operator=(const PressCatcher&) = delete;

    // Whether it is on screen; false without a display.
    bool Shown();
    // The presses so far.
    int Presses();

private:
    _XDisplay* mDisplay = nullptr;
    unsigned long mWindow = 0;
    int mPresses = 0;
};

// The process's X error handler while it lives, as an application may set its own: it counts the
// errors of its own connection and those of any other that reach it. The handler that was in place
// comes back at its end.
class XErrorWatch {
public:
    XErrorWatch();
    ~XErrorWatch();
    XErrorWatch(const XErrorWatch&) = delete;
    XErrorWatch& operator=(const XErrorWatch&) = delete;

    // An id that names no X window: a window of its own connection, made and destroyed.
    unsigned long GoneWindow();
    // Maps the gone window on its own connection, which fails, and waits for the answer.
    void FailOnce();
    int Own() const;
    int Others() const;

private:
    _XDisplay* mDisplay = nullptr;
    unsigned long mGone = 0;
};

#endif
