#define LOG_TAG "PIVORA_UI"
#include "shadow.h"

#include <new>

#include <QApplication>
#include <QBoxLayout>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QLayout>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include "logger.h"
#include "rawxwindowopt.h"

namespace {
const QColor SHADOW_COLOR(0, 0, 0, 51);
constexpr qreal SHADOW_OFFSET_Y = 2.0;
constexpr qreal SHADOW_BLUR = 20.0;
constexpr int RELEASE_HEAD_LINES = 10;
constexpr int COMPOSITOR_WAIT_MS = 2000;
// The native window and the part of it that takes the pointer, as last set on a window.
constexpr char INPUT_SHAPE_PROPERTY[] = "nevraInputShape";
// Set on a native window once its size, state and mapping are followed.
constexpr char SHAPE_WATCH_PROPERTY[] = "nevraInputShapeWatched";

// Sets a window's input shape again each time the window comes on screen. A window manager that
// reparents a window into a frame of its own (openbox) copies the client's input shape to the
// frame only when it changes after the window was taken: a shape set before the window was
// mapped stays the client's alone, and the frame, whole, takes the presses on the margin.
class MappedWatch : public QObject {
public:
    MappedWatch(QWindow* handle, QWidget* window, QWidget* panel)
        : QObject(handle), mHandle(handle), mWindow(window), mPanel(panel), mExposed(handle->isExposed())
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == mHandle && event->type() == QEvent::Expose) {
            const bool exposed = mHandle->isExposed();
            if (exposed && !mExposed && mWindow != nullptr && mPanel != nullptr) {
                // The window manager has taken the window by the time it is mapped and drawn.
                mWindow->setProperty(INPUT_SHAPE_PROPERTY, QVariant());
                Shadow::ShadowWinMask(mWindow, mPanel, QPoint());
            }
            mExposed = exposed;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWindow* mHandle;
    QPointer<QWidget> mWindow;
    QPointer<QWidget> mPanel;
    bool mExposed;
};

// The compositor's own answer to "is compositing on", as text: "true", "false" or "" when it
// does not answer.
QString AskCompositor()
{
    QDBusMessage call = QDBusMessage::createMethodCall("org.kde.KWin", "/Compositor",
                                                       "org.freedesktop.DBus.Properties", "Get");
    call << QString("org.kde.kwin.Compositing") << QString("active");
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, COMPOSITOR_WAIT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return QString();
    }
    QVariant value = reply.arguments().first().value<QDBusVariant>().variant();
    return value.type() == QVariant::Bool ? (value.toBool() ? "true" : "false") : value.toString();
}
} // namespace

bool Shadow::useShadow = false;

void Shadow::Init()
{
    useShadow = IsShadowEffectEnable();
}

bool Shadow::IsUosRelease(const QString& releaseFile)
{
    QFile file(releaseFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (int i = 0; i < RELEASE_HEAD_LINES && !file.atEnd(); ++i) {
        if (QString::fromUtf8(file.readLine()).contains("uos", Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

bool Shadow::IsShadowEffectEnable()
{
    if (!IsUosRelease("/etc/lsb-release")) {
        const bool compositing = RawxWindowOpt::IsCompositingManagerRunning();
        LOG_INFO("compositing manager %s", compositing ? "running" : "not running");
        return compositing;
    }
    QString active = AskCompositor();
    LOG_INFO("check KWinSpecialEffect , %s", active.toUtf8().constData());
    if (active == "false") {
        LOG_INFO("WinSpecialEffect is not open");
        return false;
    }
    return true;
}

int Shadow::AddShadowEffect(QWidget* parent, QWidget* target)
{
    if (parent == nullptr || target == nullptr) {
        return 1;
    }
    auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(target->graphicsEffect());
    if (effect == nullptr) {
        effect = new (std::nothrow) QGraphicsDropShadowEffect(parent);
        if (effect == nullptr) {
            return 2;
        }
        target->setGraphicsEffect(effect);
    }
    effect->setOffset(0.0, SHADOW_OFFSET_Y);
    effect->setColor(SHADOW_COLOR);
    effect->setBlurRadius(SHADOW_BLUR);
    return 0;
}

int Shadow::ShadowWinAdjust(QWidget* window, QBoxLayout* layout, QWidget* panel, QRect target, bool resize)
{
    if (window == nullptr || layout == nullptr || panel == nullptr) {
        return 1;
    }
    QRect current = window->geometry();
    if (panel->graphicsEffect() == nullptr) {
        AdjustWindow(window, current, target, resize);
        return 0;
    }
    QRect avail = AvailableArea();
    if (!resize && !avail.contains(current)) {
        AdjustWindow(window, current, target.adjusted(-MARGIN, -MARGIN, MARGIN, MARGIN), false);
        return 0;
    }
    PlaceWithMargin(window, layout, target, resize);
    return 0;
}

void Shadow::PlaceWithMargin(QWidget* window, QBoxLayout* layout, QRect target, bool resize)
{
    if (window == nullptr || layout == nullptr) {
        return;
    }
    QRect avail = AvailableArea();
    CheckRect(target, avail);
    // The margin shrinks where the screen ends, never below nothing: a panel larger than the
    // area may start above or left of the screen, or end beyond it.
    QRect outer;
    outer.setLeft(qMin(target.left(), qMax(0, target.left() - MARGIN)));
    outer.setTop(qMin(target.top(), qMax(0, target.top() - MARGIN)));
    outer.setRight(qMax(target.right(), qMin(avail.right(), target.right() + MARGIN)));
    outer.setBottom(qMax(target.bottom(), qMin(avail.bottom(), target.bottom() + MARGIN)));
    layout->setContentsMargins(target.left() - outer.left(), target.top() - outer.top(),
                               outer.right() - target.right(), outer.bottom() - target.bottom());
    AdjustWindow(window, window->geometry(), outer, resize);
}

int Shadow::ShadowWinMove(QWidget* window, QBoxLayout* layout, QWidget* panel, const QPoint& topLeft, bool resize)
{
    if (panel == nullptr) {
        return 1;
    }
    return ShadowWinAdjust(window, layout, panel, QRect(topLeft, panel->size()), resize);
}

void Shadow::ShadowWinMask(QWidget* window, QWidget* panel, QPoint globalPos)
{
    Q_UNUSED(globalPos);
    if (window == nullptr || panel == nullptr || !window->testAttribute(Qt::WA_WState_Created)) {
        return;
    }
    // A press on the transparent margin goes to the window below: the margin is left out of the
    // part of the window that takes the pointer. That part follows the window's size and the
    // margin's width only, so it changes with them and never on a mere pointer move: a compositing
    // manager redraws a window whose shape changes, and xcompmgr then puts a square shadow of its
    // own around the margin. The window's visible shape stays whole.
    const QRect whole(0, 0, window->width(), window->height());
    QRect card = panel->geometry();
    if (window->layout() != nullptr && window->layout()->indexOf(panel) >= 0) {
        // Straight after a placement the panel's geometry lags behind its layout's new margins.
        card = whole.marginsRemoved(window->layout()->contentsMargins());
    }
    card = card.intersected(whole);
    const QRect shape = card == whole ? QRect() : card;
    QWindow* handle = window->windowHandle();
    if (handle != nullptr && !handle->property(SHAPE_WATCH_PROPERTY).toBool()) {
        // From now on the window's every change of size or state sets its shape anew, once the
        // widget has taken its new size: a part that no longer covers the window would leave the
        // rest of it without the pointer. And every mapping sets it again for the window manager.
        handle->setProperty(SHAPE_WATCH_PROPERTY, true);
        handle->installEventFilter(new MappedWatch(handle, window, panel));
        QPointer<QWidget> watched(window);
        QPointer<QWidget> card(panel);
        auto again = [watched, card]() {
            if (watched != nullptr && card != nullptr) {
                ShadowWinMask(watched, card, QPoint());
            }
        };
        QObject::connect(handle, &QWindow::widthChanged, window, again, Qt::QueuedConnection);
        QObject::connect(handle, &QWindow::heightChanged, window, again, Qt::QueuedConnection);
        QObject::connect(handle, &QWindow::windowStateChanged, window, again, Qt::QueuedConnection);
    }
    const QVariant set = window->property(INPUT_SHAPE_PROPERTY);
    const QVariantList wanted{static_cast<qulonglong>(window->winId()), shape};
    if (set == wanted) {
        return;
    }
    window->setProperty(INPUT_SHAPE_PROPERTY, wanted);
    RawxWindowOpt::SetInputShape(window->winId(), shape);
}

void Shadow::AdjustWindow(QWidget* window, const QRect& current, const QRect& target, bool fixedSize)
{
    if (window == nullptr || target == current) {
        return;
    }
    if (target.size() == current.size()) {
        window->move(target.topLeft());
    } else if (fixedSize) {
        window->setFixedSize(target.size());
        window->move(target.topLeft());
    } else {
        window->setGeometry(target);
    }
}

void Shadow::CheckRect(QRect& rect, const QRect& bounds)
{
    if (rect.width() > bounds.width() || rect.height() > bounds.height()) {
        return;
    }
    if (rect.left() < bounds.left()) {
        rect.moveLeft(bounds.left());
    }
    if (rect.top() < bounds.top()) {
        rect.moveTop(bounds.top());
    }
    if (rect.right() > bounds.right()) {
        rect.moveRight(bounds.right());
    }
    if (rect.bottom() > bounds.bottom()) {
        rect.moveBottom(bounds.bottom());
    }
}

QRect Shadow::AvailableArea()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}
