/*
 * Drags, masks and places windows that have no frame. An event filter feeds the window's mouse
 * events to Press, Move and Release, which share the dragging flag and the grip offset that Press
 * stores. With shadows in use, moving and masking go through Shadow; otherwise the window is moved
 * directly. The static placement functions need no drag object: they centre a window, then bring
 * its visible card within the available area.
 */
#include "framelessdrag.h"

#include <QBoxLayout>
#include <QLayout>
#include <QMouseEvent>
#include <QWidget>

#include "shadow.h"

FramelessDrag::FramelessDrag(QWidget* window, QBoxLayout* layout, QWidget* panel, int maxY, int maxX)
    : QObject(window), mWindow(window), mLayout(layout), mPanel(panel), mMaxY(maxY), mMaxX(maxX)
{
}

void FramelessDrag::Install(QWidget* window, QBoxLayout* layout, QWidget* panel, int maxY, int maxX)
{
    // The window is the filter's parent and deletes it, so the pointer need not be kept.
    window->installEventFilter(new FramelessDrag(window, layout, panel, maxY, maxX));
}

bool FramelessDrag::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mWindow) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
                Press(*static_cast<QMouseEvent*>(event));
                break;
            case QEvent::MouseMove:
                Move(*static_cast<QMouseEvent*>(event));
                break;
            case QEvent::MouseButtonRelease:
                Release();
                break;
            case QEvent::Show:
            case QEvent::Resize:
            case QEvent::LayoutRequest:
                // The margin's width or the window's size may have changed: the part of the window
                // that takes the pointer follows them.
                if (Shadow::useShadow) {
                    Shadow::ShadowWinMask(mWindow, mPanel, QPoint());
                }
                break;
            default:
                break;
        }
    }
    // The base filter returns false, so the window still handles the event itself.
    return QObject::eventFilter(watched, event);
}

bool FramelessDrag::Press(const QMouseEvent& event)
{
    if (mPanel == nullptr) {
        return false;
    }
    QPoint q = event.localPos().toPoint() - mPanel->pos();
    if (event.button() == Qt::LeftButton && q.y() <= mMaxY && q.x() <= mMaxX) {
        mDragging = true;
        // The grip is kept relative to the panel's corner. With the panel at (10,10), a press at
        // (30,20) stores (20,10); when the pointer is then at (500,300) on the screen, Move asks
        // for (480,290).
        mOffset = q;
    }
    return mDragging;
}

void FramelessDrag::Move(const QMouseEvent& event)
{
    if (mWindow == nullptr) {
        return;
    }
    QPoint global = event.screenPos().toPoint();
    QPoint p = global - mOffset;
    if (Shadow::useShadow) {
        if (mDragging) {
            Shadow::ShadowWinMove(mWindow, mLayout, mPanel, p, false);
        }
        // Runs for moves without a drag too, since the mask call is given the pointer's position.
        Shadow::ShadowWinMask(mWindow, mPanel, global);
    } else if (mDragging) {
        mWindow->move(p);
    }
}

void FramelessDrag::CentreWindow(QWidget* window, const QRect& reference)
{
    // QRect's right edge is left + width - 1, hence the width - 1 here. A 400 pixel wide window on
    // a reference from 0 to 1919 gets 959 - 199 = 760.
    int x = (reference.left() + reference.right()) / 2 - (window->width() - 1) / 2;
    int y = (reference.top() + reference.bottom()) / 2 - (window->height() - 1) / 2;
    window->move(x, y);
    KeepReachable(window);
}

void FramelessDrag::CentrePanel(QWidget* window, QBoxLayout* layout, QWidget* panel, const QRect& reference)
{
    Shadow::AddShadowEffect(window, panel);
    // The panel's place inside the 1-pixel layout margins, measured from the window's corner so
    // that the result does not depend on where the window stands now.
    const QRect inner(QPoint(1, 1), window->size() - QSize(2, 2));
    QPoint centre((reference.left() + reference.right()) / 2, (reference.top() + reference.bottom()) / 2);
    QPoint innerCentre((inner.left() + inner.right()) / 2, (inner.top() + inner.bottom()) / 2);
    QRect card(centre - innerCentre, inner.size());
    Shadow::PlaceWithMargin(window, layout, ReachableCard(card, Shadow::AvailableArea()), false);
    KeepReachable(window);
}

// Only moves the card, never resizes it. On an area from 0 to 1919, a card 400 wide at 1800 goes
// to 1520, while one 2000 wide goes to -80 with its right edge on 1919. An empty area gives no
// bounds, so the card comes back unchanged.
QRect FramelessDrag::ReachableCard(QRect card, const QRect& area)
{
    if (area.isEmpty()) {
        return card;
    }
    if (card.width() > area.width()) {
        card.moveRight(area.right());
    } else if (card.left() < area.left()) {
        card.moveLeft(area.left());
    } else if (card.right() > area.right()) {
        card.moveRight(area.right());
    }
    // A card that is too tall is handled like one that starts above the area; testing the bottom
    // edge first would push its top out of view.
    if (card.height() > area.height() || card.top() < area.top()) {
        card.moveTop(area.top());
    } else if (card.bottom() > area.bottom()) {
        card.moveBottom(area.bottom());
    }
    return card;
}

void FramelessDrag::KeepReachable(QWidget* window)
{
    if (window == nullptr) {
        return;
    }
    QRect card = window->geometry();
    if (window->layout() != nullptr) {
        card = card.marginsRemoved(window->layout()->contentsMargins());
    }
    const QRect placed = ReachableCard(card, Shadow::AvailableArea());
    if (placed != card) {
        // The window moves by the same distance as its card, so the margin may hang outside the
        // area. With a margin of 10 and the window at -30, the card's left edge goes from -20 to 0
        // and the window to -10.
        window->move(window->pos() + placed.topLeft() - card.topLeft());
    }
}
