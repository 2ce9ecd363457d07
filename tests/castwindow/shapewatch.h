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

#endif
