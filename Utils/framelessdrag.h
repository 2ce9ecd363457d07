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
    // Watches the window's own mouse events (those no child took) and lets them go on.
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
