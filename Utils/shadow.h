#ifndef NEVRA_UTILS_SHADOW_H
#define NEVRA_UTILS_SHADOW_H

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QString>

class QBoxLayout;
class QWidget;

// The soft drop shadow of the frameless windows, and the geometry helpers that place, move and
// mask a window whose visible panel sits inside a transparent margin.
class Shadow {
public:
    // Whether windows draw shadows; decided once by Init, before the first window is built.
    static bool useShadow;
    static constexpr int MARGIN = 20;

    // Decides useShadow, the same way in both programs. Needs the application object: on UOS it
    // asks the compositor over the session bus.
    static void Init();
    // On UOS, unless the compositor says compositing is off; elsewhere only while a compositing
    // manager runs, since without one the transparent margin shows black.
    static bool IsShadowEffectEnable();
    // The release file names UOS in its first ten lines (what "head | grep -i uos" matched).
    static bool IsUosRelease(const QString& releaseFile);

    static int AddShadowEffect(QWidget* parent, QWidget* target);
    static int ShadowWinAdjust(QWidget* window, QBoxLayout* layout, QWidget* panel, QRect target, bool resize);
    // The panel on target with the margin around it, shrunk where the screen ends, wherever the
    // window stands now: the placing step of ShadowWinAdjust, also for a window still to be
    // placed on a screen smaller than itself.
    static void PlaceWithMargin(QWidget* window, QBoxLayout* layout, QRect target, bool resize);
    static int ShadowWinMove(QWidget* window, QBoxLayout* layout, QWidget* panel, const QPoint& topLeft,
                             bool resize);
    // Leaves the transparent margin around the panel out of the part of the window that takes the
    // pointer, so that a press there reaches the window below; asks the X server only when that
    // part changes. The pointer's position (callers pass it on each move) does not matter.
    static void ShadowWinMask(QWidget* window, QWidget* panel, QPoint globalPos);
    static void AdjustWindow(QWidget* window, const QRect& current, const QRect& target, bool fixedSize);
    static void CheckRect(QRect& rect, const QRect& bounds);
    // The primary screen's area less panels and docks.
    static QRect AvailableArea();
};

#endif
