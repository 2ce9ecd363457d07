#include "shapewatch.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

ShapeWatch::ShapeWatch(unsigned long window) : mDisplay(XOpenDisplay(nullptr))
{
    int errorBase = 0;
    if (mDisplay != nullptr && XShapeQueryExtension(mDisplay, &mEventBase, &errorBase)) {
        XShapeSelectInput(mDisplay, window, ShapeNotifyMask);
        XSync(mDisplay, False);
    } else {
        mEventBase = -1;
    }
}

ShapeWatch::~ShapeWatch()
{
    if (mDisplay != nullptr) {
        XCloseDisplay(mDisplay);
    }
}

int ShapeWatch::Changes()
{
    if (mDisplay == nullptr || mEventBase < 0) {
        return -1;
    }
    // Every event of the requests the server has handled so far is in once the round trip is.
    XSync(mDisplay, False);
    XEvent event;
    while (XCheckTypedEvent(mDisplay, mEventBase + ShapeNotify, &event)) {
        ++mChanges;
    }
    return mChanges;
}

QVector<QRect> ShapeWatch::InputShape(unsigned long window)
{
    QVector<QRect> rects;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return rects;
    }
    int count = 0;
    int ordering = 0;
    XRectangle* got = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
    for (int i = 0; i < count; ++i) {
        rects.append(QRect(got[i].x, got[i].y, got[i].width, got[i].height));
    }
    if (got != nullptr) {
        XFree(got);
    }
    XCloseDisplay(display);
    return rects;
}
