// The scan dialog, the message box and the mirror window on a real X display (Xvfb with
// openbox), with and without window shadows: a drag made with xdotool on the title bar moves
// the window by the same distance; a drag that starts below it (headline, text, page content,
// picture) moves nothing.
#include <QApplication>
#include <QCursor>
#include <QtTest>

#include "MessageBox.h"
#include "PivoraScan.h"
#include "PivoraWinView.h"
#include "displaymain.h"
#include "shadow.h"
#include "singleapplication.h"
#include "testutils.h"
#include "windowwaits.h"

namespace {

void X(const std::string& command)
{
    NevraTest::RunCommand("xdotool " + command + " 2>/dev/null");
}

// Press at `from` (coordinates of the visible panel), move by `by`, release.
void Drag(QWidget* panel, const QPoint& from, const QPoint& by)
{
    const QPoint a = panel->mapToGlobal(from);
    const QPoint b = a + by;
    // Leave the start point first: --sync waits for a motion that never comes otherwise.
    if (QCursor::pos() == a) {
        X(QString("mousemove --sync %1 %2").arg(a.x() + 1).arg(a.y() + 1).toStdString());
    }
    X(QString("mousemove --sync %1 %2 mousedown 1").arg(a.x()).arg(a.y()).toStdString());
    QTest::qWait(50);
    X(QString("mousemove --sync %1 %2").arg(a.x() + by.x() / 2).arg(a.y() + by.y() / 2).toStdString());
    QTest::qWait(50);
    X(QString("mousemove --sync %1 %2").arg(b.x()).arg(b.y()).toStdString());
    QTest::qWait(50);
    X("mouseup 1");
    QTest::qWait(100);
}

}  // namespace

class DragTest : public QObject {
    Q_OBJECT
private slots:
    void DialogsMoveByTheirTitleBar();
};

void DragTest::DialogsMoveByTheirTitleBar()
{
    enum Kind { SCAN, BOX, MIRROR };
    struct Case {
        const char* what;
        Kind kind;
        QPoint from;     // in the visible panel's coordinates
        bool moves;
    };
    const Case cases[] = {
        {"scan: title bar gap", SCAN, {100, 20}, true},
        {"scan: title bar top edge", SCAN, {10, 2}, true},
        {"scan: page content", SCAN, {100, 200}, false},
        {"scan: just below the title bar", SCAN, {100, 46}, false},
        {"box: title strip", BOX, {150, 10}, true},
        {"box: headline", BOX, {150, 45}, false},
        {"box: message text", BOX, {150, 80}, false},
        {"mirror: title bar", MIRROR, {200, 16}, true},
        {"mirror: picture", MIRROR, {200, 200}, false},
    };
    const QPoint by(-120, 70);
    for (bool shadow : {false, true}) {
        Shadow::useShadow = shadow;
        for (const Case& c : cases) {
            PivoraScan scan(nullptr);
            MessageBox box(nullptr);
            box.SetMessageText("text");
            PivoraWinView mirror;
            QWidget* w = &scan;
            if (c.kind == BOX) {
                w = &box;
            } else if (c.kind == MIRROR) {
                // A landscape picture: the window fits the screen with room to move.
                mirror.SlotSetRotation(1, 1080.0 / 2340.0, 1080, 2340);
                w = &mirror;
            }
            if (c.kind != MIRROR) {
                w->move(400, 150);
            }
            w->show();
            QVERIFY(NevraTest::WaitExposed(w));
            QTest::qWait(100);
            QWidget* panel = w->findChild<QWidget*>("widget_bg");
            QVERIFY(panel != nullptr);
            const QPoint before = w->pos();
            Drag(panel, c.from, by);
            // Without shadows the panel's corner lands where the window's was held, so the window
            // also takes up its 1-pixel border; with them the panel moves by the drag, its margin
            // around it.
            const QPoint expected = c.moves ? before + by + (shadow ? QPoint() : panel->pos()) : before;
            if (c.moves) {
                QTRY_COMPARE_WITH_TIMEOUT(w->pos(), expected, NevraTest::Scaled(3000));
            } else {
                QTest::qWait(100);
            }
            QVERIFY2(w->pos() == expected, qPrintable(QString("%1%2: at (%3, %4)").arg(c.what)
                                                          .arg(shadow ? ", shadow" : "").arg(w->pos().x())
                                                          .arg(w->pos().y())));
            w->hide();
        }
    }
    Shadow::useShadow = false;
}

int main(int argc, char** argv)
{
    return PivoraTest::RunOnPrivateDisplay<SingleApplication, DragTest>(argc, argv, 1366, 768);
}

#include "drag_test.moc"
