// The mirror window on a real X display (Xvfb with openbox): a frame decoded by ffmpeg appears
// on the screen as ffmpeg itself shows it, at its own size or scaled down to a low screen, and clicks, wheel and keys made with xdotool at known points arrive as
// the phone coordinates the picture shows, in portrait, landscape and full screen. In full
// screen the floating title bar and side bar appear when the cursor reaches them, work, and go.
#include <cmath>

#include <QApplication>
#include <QCursor>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include "PivoraWinModel.h"
#include "PivoraWinView.h"
#include "displaymain.h"
#include "singleapplication.h"
#include "tempdir.h"
#include "testutils.h"
#include "windowwaits.h"

namespace {

constexpr int SCREEN_W = 1366;
constexpr int SCREEN_H = 768;

void X(const std::string& command)
{
    NevraTest::RunCommand("xdotool " + command + " 2>/dev/null");
}

// One frame of ffmpeg's test picture, packed RGB24 as the decoder hands it over.
QByteArray TestFrame(const NevraTest::TempDir& dir, int w, int h)
{
    const std::string out = dir / "frame.rgb";
    NevraTest::RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=1 -frames:v 1 -pix_fmt rgb24 -f rawvideo '" + out + "'");
    std::string bytes = NevraTest::ReadFile(out);
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

// The frame that TestFrame wrote, scaled by ffmpeg to the given size (unchanged at its own size).
QByteArray ScaledFrame(const NevraTest::TempDir& dir, const QSize& from, const QSize& to)
{
    const std::string out = dir / "scaled.rgb";
    NevraTest::RunCommand("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(from.width()) + "x" +
                          std::to_string(from.height()) + " -i '" + std::string(dir / "frame.rgb") +
                          "' -vf scale=" + std::to_string(to.width()) + ":" + std::to_string(to.height()) +
                          " -pix_fmt rgb24 -f rawvideo '" + out + "'");
    std::string bytes = NevraTest::ReadFile(out);
    return QByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

double Psnr(const QImage& a, const QImage& b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            QRgb p = a.pixel(x, y);
            QRgb q = b.pixel(x, y);
            for (int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) {
                sum += double(d) * d;
            }
        }
    }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

class MirrorTest : public QObject {
    Q_OBJECT
private slots:
    void FrameOnScreenMatchesDecode();
    void InputArrivesAtPhoneCoordinates();
    void FullScreenHoverBars();
};

void MirrorTest::FrameOnScreenMatchesDecode()
{
    struct Case {
        const char* what;
        int shortLen, longLen;  // the phone's picture
        QSize frame;            // as the decoder delivers it for the normal window
        QSize picture;          // as the window draws it
    };
    const Case cases[] = {
        {"as delivered", 720, 960, QSize(360, 480), QSize(360, 480)},
        // Too tall for a 1366 x 768 screen: each frame is scaled down to the drawn picture before
        // it reaches the window.
        {"scaled down", 1080, 2340, QSize(360, 780), QSize(324, 702)},
    };
    for (const Case& c : cases) {
        NevraTest::TempDir dir;
        const QByteArray frame = TestFrame(dir, c.frame.width(), c.frame.height());
        QCOMPARE(frame.size(), c.frame.width() * c.frame.height() * 3);
        PivoraWinView view;
        PivoraWinModel model(&view);
        model.FirstFrame(c.shortLen, c.longLen, 0);
        view.SlotStartShow();
        QVERIFY(NevraTest::WaitExposed(&view));
        model.ShowFrame(reinterpret_cast<const unsigned char*>(frame.constData()), c.frame.width(),
                        c.frame.height());
        QTRY_VERIFY_WITH_TIMEOUT(view.PaintedFrames() > 0, NevraTest::Scaled(5000));
        QTest::qWait(300);
        const QRect r = view.PictureRect();
        QVERIFY2(r.size() == c.picture, c.what);
        QVERIFY2(view.CurrentFrame().size() == c.picture, c.what);
        const QPoint at = view.Picture()->mapToGlobal(r.topLeft());
        QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), r.width(), r.height())
                          .toImage().convertToFormat(QImage::Format_RGB32);
        // ffmpeg's own scaling of the same frame is the reference.
        const QByteArray scaled = ScaledFrame(dir, c.frame, c.picture);
        QImage expected = QImage(reinterpret_cast<const uchar*>(scaled.constData()), c.picture.width(),
                                 c.picture.height(), c.picture.width() * 3, QImage::Format_RGB888)
                              .convertToFormat(QImage::Format_RGB32);
        const double psnr = Psnr(shot, expected);
        QVERIFY2(psnr >= 30, qPrintable(QString("%1: PSNR %2 dB").arg(c.what).arg(psnr)));
        view.SlotProcessClose();
    }
}

void MirrorTest::InputArrivesAtPhoneCoordinates()
{
    struct Case {
        const char* what;
        int rotation;
        int shortLen, longLen;
        bool fullScreen;
        QSize window;     // expected window size
        QPoint click;     // in picture-label coordinates
        QPoint phone;     // where the phone must see it
    };
    const Case cases[] = {
        {"portrait", 0, 720, 960, false, QSize(362, 546), {180, 240}, {360, 480}},
        // Too tall for a 1366 x 768 screen: scaled down to the free height, ratio kept, and the
        // clicks follow the scaled picture.
        {"tall portrait", 0, 1080, 2340, false, QSize(326, 768), {162, 351}, {540, 1170}},
        {"landscape", 1, 180, 360, false, QSize(754, 394), {100, 60}, {50, 30}},
        // Letterboxed: 1366 wide, 683 high, centred with 42 pixels above.
        {"full screen", 1, 180, 360, true, QSize(SCREEN_W, SCREEN_H), {683, 42 + 341}, {180, 89}},
    };
    for (const Case& c : cases) {
        PivoraWinView view;
        QStringList calls;
        view.SetTouchCb([&](int x, int y, RemoteCtrlTouchEventType t) {
            calls << QString("touch %1 %2 %3").arg(x).arg(y).arg(int(t));
        });
        view.SetWheelCb([&](int x, int y, RemoteCtrlWheelEventType, int d) {
            calls << QString("wheel %1 %2 %3").arg(x).arg(y).arg(d);
        });
        view.SetKeyCb([&](unsigned k, unsigned, unsigned, RemoteCtrlKeyEventType t, unsigned) {
            calls << QString("key %1 %2").arg(k).arg(int(t));
        });
        view.SlotSetRotation(c.rotation, double(c.shortLen) / c.longLen, c.shortLen, c.longLen);
        if (c.fullScreen) {
            view.SlotMaximize();
        }
        view.show();
        QVERIFY(NevraTest::WaitExposed(&view));
        view.activateWindow();
        QTRY_COMPARE_WITH_TIMEOUT(view.frameGeometry().size(), c.window, NevraTest::Scaled(5000));
        QTest::qWait(200);
        const QPoint global = view.Picture()->mapToGlobal(c.click);
        X(QString("mousemove --sync %1 %2 click 1").arg(global.x()).arg(global.y()).toStdString());
        X("click 4");
        X("key a");
        const QString p = QString("%1 %2").arg(c.phone.x()).arg(c.phone.y());
        const QStringList expected = {"touch " + p + " 0", "touch " + p + " 1", "wheel " + p + " 1",
                                      QString("key %1 0").arg(int(Qt::Key_A)), QString("key %1 1").arg(int(Qt::Key_A))};
        QTRY_COMPARE_WITH_TIMEOUT(calls.size(), expected.size(), NevraTest::Scaled(5000));
        QVERIFY2(calls == expected, qPrintable(c.what + QString(": ") + calls.join(" | ")));
        view.SlotProcessClose();
    }
}

namespace {

QWidget* TopLevel(const char* name)
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == name) {
            return w;
        }
    }
    return nullptr;
}

void MoveTo(const QPoint& p)
{
    // --sync waits for a motion, which never comes when the pointer is there already.
    if (QCursor::pos() != p) {
        X(QString("mousemove --sync %1 %2").arg(p.x()).arg(p.y()).toStdString());
    }
}

void ClickAt(QWidget* button)
{
    const QPoint p = button->mapToGlobal(button->rect().center());
    X(QString("mousemove --sync %1 %2 click 1").arg(p.x()).arg(p.y()).toStdString());
}

}  // namespace

void MirrorTest::FullScreenHoverBars()
{
    PivoraWinView view;
    QList<bool> fullscreen;
    QList<int> keys;
    view.SetFullscreenCb([&](bool on) { fullscreen << on; });
    view.SetVirtualKeyCb([&](int key) { keys << key; });
    view.SlotSetRotation(1, 0.5, 180, 360);
    view.SlotMaximize();
    view.show();
    QVERIFY(NevraTest::WaitExposed(&view));
    QTRY_COMPARE_WITH_TIMEOUT(view.frameGeometry().size(), QSize(SCREEN_W, SCREEN_H), NevraTest::Scaled(5000));
    QWidget* title = TopLevel("floatTitlebar");
    QWidget* side = TopLevel("floatToolbar");
    QVERIFY(title != nullptr && side != nullptr);
    QVERIFY(title->isHidden() && side->isHidden());
    // The title bar spans the top edge, 33 high; the side bar is 41 x 362 at the right edge's middle.
    QCOMPARE(title->geometry(), QRect(0, 0, SCREEN_W, 33));
    QCOMPARE(side->geometry(), QRect(SCREEN_W - 41, (SCREEN_H - 362) / 2, 41, 362));

    const QPoint middle(SCREEN_W / 2, SCREEN_H / 2);
    struct Case { QPoint at; QWidget* shows; };
    const Case cases[] = {
        {{5, 0}, title}, {{SCREEN_W - 1, 32}, title}, {{SCREEN_W / 2, 33}, nullptr},
        {{SCREEN_W - 41, 203}, side}, {{SCREEN_W - 1, 564}, side}, {{SCREEN_W - 42, 384}, nullptr},
        {{SCREEN_W - 20, 202}, nullptr}, {{SCREEN_W - 20, 565}, nullptr},
    };
    for (const Case& c : cases) {
        const QString what = QString("(%1, %2)").arg(c.at.x()).arg(c.at.y());
        MoveTo(middle);
        NEVRA_TRY_VERIFY2(title->isHidden() && side->isHidden(), qPrintable(what));
        MoveTo(c.at);
        if (c.shows != nullptr) {
            NEVRA_TRY_VERIFY2(c.shows->isVisible(), qPrintable(what));
        } else {
            QTest::qWait(150);
        }
        QVERIFY2((title->isVisible() == (c.shows == title)) && (side->isVisible() == (c.shows == side)),
                 qPrintable(what));
    }

    // Leaving the bar's visible part hides it again.
    MoveTo(middle);
    QTRY_VERIFY_WITH_TIMEOUT(side->isHidden(), NevraTest::Scaled(5000));

    // The floating side bar's buttons send one virtual key each.
    const struct { const char* button; int key; } sideKeys[] = {{"btnBack", 0}, {"btnHome", 1}, {"btnTask", 2}};
    for (const auto& k : sideKeys) {
        MoveTo(middle);
        QTRY_VERIFY_WITH_TIMEOUT(side->isHidden(), NevraTest::Scaled(5000));
        MoveTo(QPoint(SCREEN_W - 20, SCREEN_H / 2));
        QTRY_VERIFY_WITH_TIMEOUT(side->isVisible(), NevraTest::Scaled(5000));
        ClickAt(side->findChild<QPushButton*>(k.button));
        QTRY_COMPARE_WITH_TIMEOUT(keys.size(), 1, NevraTest::Scaled(5000));
        QCOMPARE(keys.takeFirst(), k.key);
    }

    // The floating title bar's restore button leaves full screen: the docked bars come back.
    MoveTo(middle);
    QTRY_VERIFY_WITH_TIMEOUT(side->isHidden(), NevraTest::Scaled(5000));
    MoveTo(QPoint(SCREEN_W / 2, 2));
    QTRY_VERIFY_WITH_TIMEOUT(title->isVisible(), NevraTest::Scaled(5000));
    ClickAt(title->findChild<QPushButton*>("btnMaximize"));
    NEVRA_TRY_VERIFY2(fullscreen == (QList<bool>{true, false}), qPrintable(QString("fullscreen calls: %1, restore at %2").arg(fullscreen.size()).arg(title->findChild<QPushButton*>("btnMaximize")->mapToGlobal(QPoint(0,0)).x())));
    QTRY_COMPARE_WITH_TIMEOUT(view.frameGeometry().size(), QSize(754, 394), NevraTest::Scaled(5000));
    QVERIFY(title->isHidden() && side->isHidden());
    // Outside full screen the edges show nothing.
    MoveTo(QPoint(SCREEN_W / 2, 2));
    QTest::qWait(150);
    QVERIFY(title->isHidden() && side->isHidden());
    view.SlotProcessClose();
}

int main(int argc, char** argv)
{
    return PivoraTest::RunOnPrivateDisplay<SingleApplication, MirrorTest>(argc, argv, SCREEN_W, SCREEN_H);
}

#include "mirror_test.moc"
