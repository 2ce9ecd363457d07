#ifndef NEVRA_UTILS_FRAMELESSDRAG_H
#define NEVRA_UTILS_FRAMELESSDRAG_H

#include <QObject>
#include <QPoint>
#include <QRect>

class QBoxLayout;
class QMouseEvent;
class QWidget;

// Moving a frameless window by the top strip of its panel, with or without the shadow margin,
// and placing it centred on a reference rectangle. Every frameless window of both programs
// behaves alike, so they share this.
class FramelessDrag : public QObject {
public:
    // A left press at most maxY pixels below and maxX pixels right of the panel's top-left
    // corner starts a drag.
    FramelessDrag(QWidget* window, QBoxLayout* layout, QWidget* panel, int maxY, int maxX);
    // Watches the window's own mouse events (those no child took) and lets them go on; with shadows,
    // also its showing, size and layout, which decide the part of it that takes the pointer.
    static void Install(QWidget* window, QBoxLayout* layout, QWidget* panel, int maxY, int maxX);

    // True when the press started a drag.
    bool Press(const QMouseEvent& event);
    void Move(const QMouseEvent& event);
    void Release() { mDragging = false; }
    bool Dragging() const { return mDragging; }

    // Without shadows: the window's own centre on the reference's centre.
    static void CentreWindow(QWidget* window, const QRect& reference);
    // With shadows: the panel (the window less its 1-pixel layout margins) on the reference's
    // centre, the shadow margin around it.
    static void CentrePanel(QWidget* window, QBoxLayout* layout, QWidget* panel, const QRect& reference);

    // Where a window's visible card stays within the user's reach on the area: a card that fits
    // is kept inside it; one taller than the area has its top on the area's top, so that its
    // title strip shows, and one wider has its right edge on the area's right, so that the close
    // button at its top right shows (the strip then drags the rest into view).
    static QRect ReachableCard(QRect card, const QRect& area);
    // Moves the window so that its card (the window less its layout's margins) lies where
    // ReachableCard puts it on the screen's available area. Every fixed-size window of both
    // programs is placed through this once it has its place.
    static void KeepReachable(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* mWindow = nullptr;
    QBoxLayout* mLayout = nullptr;
    QWidget* mPanel = nullptr;
    int mMaxY = -1;
    int mMaxX = -1;
    bool mDragging = false;
    QPoint mOffset;
};

#endif
