// The mirror window and its dialogs, without the core library: sizing and rotation, input mapped
// to phone coordinates, the newest frame on screen, the trust question, texts from the phone
// shown as plain text, the success countdown and the close path.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include <functional>
#include <thread>
#include <vector>

#include "FileSharePercent.h"
#include "MessageBox.h"
#include "PivoraScan.h"
#include "PivoraWinModel.h"
#include "PivoraWinView.h"
#include "logger.h"
#include "shadow.h"
#include "tempdir.h"
#include "testutils.h"
#include "windowwaits.h"

namespace {

struct Touch {
    int x, y, type;
    bool operator==(const Touch& o) const { return x == o.x && y == o.y && type == o.type; }
};

// Answers the next message box that opens: clicks the button with that text (or that object
// name, for the title row's close button), ticking the trust box first when asked; records the
// texts the box showed.
void AnswerNextBox(const QString& button, bool tick, QStringList* shown = nullptr)
{
    QTimer::singleShot(0, [=] {
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<MessageBox*>(QApplication::activeModalWidget()) != nullptr,
            NevraTest::Scaled(5000));
        auto* box = qobject_cast<MessageBox*>(QApplication::activeModalWidget());
        if (shown != nullptr) {
            for (QLabel* label : box->findChildren<QLabel*>()) {
                if (!label->text().isEmpty()) {
                    *shown << label->text();
                    QCOMPARE(label->textFormat(), Qt::PlainText);
                }
            }
        }
        if (tick) {
            box->findChild<QCheckBox*>()->setChecked(true);
        }
        for (QPushButton* b : box->findChildren<QPushButton*>()) {
            if (b->text() == button || b->objectName() == button) {
                b->click();
                return;
            }
        }
        box->close();
    });
}

// Readable form of recorded calls, so a failed comparison shows them.
QStringList Text(const std::vector<std::vector<int>>& calls)
{
    QStringList out;
    for (const auto& call : calls) {
        QStringList values;
        for (int v : call) values << QString::number(v);
        out << values.join(",");
    }
    return out;
}

}  // namespace

class ViewTest : public QObject {
    Q_OBJECT
private slots:
    void WindowSizeFollowsPicture_data();
    void WindowSizeFollowsPicture();
    void SmallScreenScalesDown();
    void ClicksAndDragsBecomeTouches();
    void DoubleClickIsTwoTaps();
    void WheelKeysAndVirtualKeys();
    void NewestFrameIsPainted();
    void FramesComeAtTheDrawnSizeAndMarginsStayBlack();
    void TrustQuestion();
    void BoxTextsAndButtons();
    void BoxCloseButtonAnswersNothing();
    void CloseButtonOnEachDialog();
    void PinEnteredAdmitsTheAskedPhoneOnly();
    void PhoneTextsArePlain();
    void CountdownRestartsFromFull();
    void RefreshControlsAskForANewCode();
    void EscapeClosesTheScanWindow();
    void GuideWalksItsPages();
    void ProgressDialog();
    void ProcessCloseEndsWithoutAsking();
    void TouchesStayOnThePhonesScreen();
    void FullScreenReturnsToTheCorner();
    void DropPositionIsLogged();
};

void ViewTest::WindowSizeFollowsPicture_data()
{
    QTest::addColumn<int>("rotation");
    QTest::addColumn<bool>("maximize");
    QTest::addColumn<QSize>("size");
    // 1080 x 2340: 360 wide portrait picture 780 high plus two 32-pixel bars and a 1-pixel border.
    QTest::newRow("portrait") << 0 << false << QSize(362, 846);
    QTest::newRow("landscape") << 1 << false << QSize(814, 394);
}

void ViewTest::WindowSizeFollowsPicture()
{
    QFETCH(int, rotation);
    QFETCH(bool, maximize);
    QFETCH(QSize, size);
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    if (avail.height() < 900 || avail.width() < 900) {
        QSKIP("needs a screen larger than the window");
    }
    PivoraWinView view;
    view.SlotSetRotation(rotation, 1080.0 / 2340.0, 1080, 2340);
    if (maximize) view.SlotMaximize();
    QCOMPARE(view.size(), size);
    QVERIFY(avail.contains(view.geometry()));
}

void ViewTest::SmallScreenScalesDown()
{
    // Offscreen screens are 800 x 600: a tall portrait picture must shrink, ratio kept, and the
    // title bar stays on the screen.
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    PivoraWinView view;
    std::vector<Touch> touches;
    view.SetTouchCb([&](int x, int y, RemoteCtrlTouchEventType t) { touches.push_back({x, y, int(t)}); });
    view.SlotSetRotation(0, 1080.0 / 2340.0, 1080, 2340);
    view.show();
    QVERIFY(view.height() <= avail.height());
    QVERIFY(view.geometry().top() >= avail.top());
    QVERIFY(avail.contains(view.geometry()));
    const QRect picture = view.PictureRect();
    QVERIFY(qAbs(double(picture.width()) / picture.height() - 1080.0 / 2340.0) < 0.01);
    // The picture's bottom-right corner is the phone's bottom-right corner.
    QTest::mouseClick(view.Picture(), Qt::LeftButton, {}, picture.bottomRight());
    QCOMPARE(touches.size(), size_t(2));
    QVERIFY(qAbs(touches[0].x - 1079) <= 1080 / picture.width() + 1);
    QVERIFY(qAbs(touches[0].y - 2339) <= 2340 / picture.height() + 1);
}

void ViewTest::ClicksAndDragsBecomeTouches()
{
    struct Case {
        const char* what;
        int rotation;
        int shortLen, longLen;
        QPoint press, release;
        std::vector<Touch> expected;
    };
    const Case cases[] = {
        {"portrait click", 0, 720, 960, {180, 240}, {180, 240}, {{360, 480, 0}, {360, 480, 1}}},
        {"landscape click", 1, 180, 360, {100, 60}, {100, 60}, {{50, 30, 0}, {50, 30, 1}}},
        // A release right of the picture is clamped to the last column.
        {"release outside", 0, 720, 960, {100, 100}, {2000, 100}, {{200, 200, 0}, {719, 200, 1}}},
    };
    for (const Case& c : cases) {
        PivoraWinView view;
        std::vector<Touch> touches;
        view.SetTouchCb([&](int x, int y, RemoteCtrlTouchEventType t) { touches.push_back({x, y, int(t)}); });
        view.SlotSetRotation(c.rotation, double(c.shortLen) / c.longLen, c.shortLen, c.longLen);
        view.show();
        QTest::mousePress(view.Picture(), Qt::LeftButton, {}, c.press);
        QTest::mouseRelease(view.Picture(), Qt::LeftButton, {}, c.release);
        QVERIFY2(touches == c.expected, c.what);
    }
    // A drag leaving the picture sends no moves while outside; right button sends nothing.
    PivoraWinView view;
    std::vector<Touch> touches;
    view.SetTouchCb([&](int x, int y, RemoteCtrlTouchEventType t) { touches.push_back({x, y, int(t)}); });
    view.SlotSetRotation(0, 360.0 / 480.0, 360, 480);
    view.show();
    QTest::mouseClick(view.Picture(), Qt::RightButton, {}, QPoint(10, 10));
    QVERIFY(touches.empty());
    QTest::mousePress(view.Picture(), Qt::LeftButton, {}, QPoint(10, 10));
    for (QPoint p : {QPoint(20, 10), QPoint(400, 10), QPoint(30, 10)}) {
        QMouseEvent move(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.Picture(), &move);
    }
    QCOMPARE(touches.size(), size_t(3));
    QCOMPARE(touches[1], (Touch{20, 10, 2}));
    QCOMPARE(touches[2], (Touch{30, 10, 2}));
}

void ViewTest::DoubleClickIsTwoTaps()
{
    std::vector<int> types;
    // Two clicks make a double click only within DOUBLE_TAP_MS: where a busy machine held the
    // test longer between them (half that, to be sure), it made two single clicks, and tries again.
    for (int tries = 0; tries < 10; ++tries) {
        PivoraWinView view;
        types.clear();
        view.SetTouchCb([&](int, int, RemoteCtrlTouchEventType t) { types.push_back(int(t)); });
        view.SlotSetRotation(0, 360.0 / 480.0, 360, 480);
        view.show();
        QTest::mousePress(view.Picture(), Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseRelease(view.Picture(), Qt::LeftButton, {}, QPoint(5, 5));
        QElapsedTimer between;
        between.start();
        QTest::qWait(20);
        // The toolkit delivers the second press of a double click as a double-click event.
        QMouseEvent second(QEvent::MouseButtonDblClick, QPoint(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view.Picture(), &second);
        QMouseEvent release(QEvent::MouseButtonRelease, QPoint(5, 5), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view.Picture(), &release);
        if (between.elapsed() < PivoraWinView::DOUBLE_TAP_MS / 2) {
            break;
        }
    }
    QVERIFY2(Text({types}) == Text({{0, 1, 0, 1}}), qPrintable(Text({types}).join("")));
}

void ViewTest::WheelKeysAndVirtualKeys()
{
    PivoraWinView view;
    std::vector<std::vector<int>> calls;
    view.SetWheelCb([&](int x, int y, RemoteCtrlWheelEventType t, int d) { calls.push_back({0, x, y, int(t), d}); });
    view.SetKeyCb([&](unsigned k, unsigned k2, unsigned meta, RemoteCtrlKeyEventType t, unsigned) {
        calls.push_back({1, int(k), int(k2), int(meta), int(t)});
    });
    view.SetBTKeyCb([&](unsigned k, bool pressed, unsigned) { calls.push_back({2, int(k), pressed}); });
    view.SetVirtualKeyCb([&](int k) { calls.push_back({3, k}); });
    view.SlotSetRotation(0, 360.0 / 480.0, 360, 480);
    view.show();

    QWheelEvent away(QPointF(40, 50), view.Picture()->mapToGlobal(QPoint(40, 50)), QPoint(), QPoint(0, 120),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.Picture(), &away);
    QWheelEvent toward(QPointF(40, 50), view.Picture()->mapToGlobal(QPoint(40, 50)), QPoint(), QPoint(0, -120),
                       Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.Picture(), &toward);
    QTest::keyClick(&view, Qt::Key_A, Qt::ShiftModifier | Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_Escape);
    view.SetBTKeyboardState(true);
    QTest::keyClick(&view, Qt::Key_B);
    view.SlotHome();
    view.SlotTask();
    const std::vector<std::vector<int>> expected = {
        {0, 40, 50, 0, 1}, {0, 40, 50, 0, 0},
        // Modifier keys go to the phone as keys of their own.
        {1, Qt::Key_Shift, 0, 0x1, 0}, {1, Qt::Key_Control, 0, 0x1001, 0},
        {1, Qt::Key_A, 0, 0x1001, 0}, {1, Qt::Key_A, 0, 0x1001, 1},
        {1, Qt::Key_Control, 0, 0x1, 1}, {1, Qt::Key_Shift, 0, 0x0, 1},
        {3, 0},
        {2, Qt::Key_B, 1}, {2, Qt::Key_B, 0},
        {3, 1}, {3, 2},
    };
    QVERIFY2(Text(calls) == Text(expected), qPrintable(Text(calls).join(" | ")));
}

void ViewTest::NewestFrameIsPainted()
{
    // What each paint put on the screen, so that the test waits for the last frame itself, not
    // for a time that a busy machine may overrun. Made before the window, so that it outlives it.
    std::vector<int> painted;
    PivoraWinView view;
    PivoraWinModel model(&view);
    view.SlotSetRotation(0, 0.5, 4, 8);
    view.show();
    QVERIFY(NevraTest::WaitExposed(&view));
    const quint64 before = view.PaintedFrames();
    QObject::connect(&view, &PivoraWinView::FramePainted,
                     [&] { painted.push_back(qRed(view.CurrentFrame().pixel(2, 2))); });
    // Frames arrive faster than the window paints, more than may wait: only the newest reach the
    // screen, each in turn, and the last stays.
    std::thread decoder([&] {
        for (int v = 1; v <= 50; ++v) {
            std::vector<unsigned char> rgb(4 * 8 * 3, static_cast<unsigned char>(v * 5));
            model.ShowFrame(rgb.data(), 4, 8);
        }
    });
    decoder.join();
    QTRY_VERIFY_WITH_TIMEOUT(!painted.empty() && painted.back() == 250, NevraTest::Scaled(5000));
    QVERIFY(view.PaintedFrames() - before <= PivoraWinModel::MOST_WAITING_FRAMES);
    QImage shot = view.Picture()->grab().toImage();
    QCOMPARE(qRed(shot.pixel(2, 2)), 250);
}

void ViewTest::FramesComeAtTheDrawnSizeAndMarginsStayBlack()
{
    // On the 800 x 600 offscreen screen. In each step, after a few frames delivered at another size,
    // frames reach the window at the drawn size (the window never scales them), and the window's
    // backing store shows the frame in the picture and black around it, also after frames that
    // repaint the picture alone. The last step lowers the letterboxed picture from 800 x 533 to
    // 800 x 400 without resizing anything, so white left in the new margins would show.
    struct Step {
        const char* what;
        bool maximize;
        int longLen, shortLen;  // the phone's picture, landscape
        QSize frame;
    };
    const Step steps[] = {
        {"normal window", false, 360, 180, QSize(300, 150)},
        {"full screen 3:2", true, 360, 240, QSize(300, 200)},
        {"full screen 2:1", false, 360, 180, QSize(300, 150)},
    };
    PivoraWinView view;
    PivoraWinModel model(&view);
    view.show();
    QVERIFY(NevraTest::WaitExposed(&view));
    for (const Step& step : steps) {
        model.FirstFrame(step.longLen, step.shortLen, 1);
        if (step.maximize) {
            view.SlotMaximize();
        }
        // Each frame a grey of its own, the last one white: the picture must show the newest
        // frame, not one before it.
        for (int i = 0; i < 3; ++i) {
            const std::vector<unsigned char> grey(size_t(step.frame.width()) * step.frame.height() * 3,
                                                  static_cast<unsigned char>(95 + 80 * i));
            const quint64 before = view.PaintedFrames();
            model.ShowFrame(grey.data(), step.frame.width(), step.frame.height());
            QTRY_VERIFY_WITH_TIMEOUT(view.PaintedFrames() > before, NevraTest::Scaled(5000));
        }
        const QRect r = view.PictureRect();
        QVERIFY2(!r.isEmpty(), step.what);
        QVERIFY2(view.CurrentFrame().size() == r.size(), step.what);
        const QPoint at = view.Picture()->mapToGlobal(QPoint(0, 0));
        const QImage shot = QGuiApplication::primaryScreen()
                                ->grabWindow(0, at.x(), at.y(), view.Picture()->width(), view.Picture()->height())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
        QVERIFY2(shot.size() == view.Picture()->size(), step.what);
        for (int y = 0; y < shot.height(); y += 3) {
            for (int x = 0; x < shot.width(); x += 7) {
                const QRgb expected = r.contains(x, y) ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
                QVERIFY2(shot.pixel(x, y) == expected, qPrintable(QString("%1, (%2, %3)").arg(step.what).arg(x).arg(y)));
            }
        }
    }
    view.SlotProcessClose();
}

void ViewTest::TrustQuestion()
{
    PivoraWinView view;
    int trustCalls = 0;
    view.SetTrustCb([&] { ++trustCalls; });
    struct Case { const char* phone; const char* button; bool tick; int ret; };
    const Case cases[] = {
        {"Pixel", "拒绝", true, 0},   // ticked but refused: not trusted
        {"Pixel", "允许", false, 1},  // asked again, allowed this time
        {"Pixel", nullptr, false, 1}, // the same phone later in this run: not asked again
        {"Galaxy", "允许", true, 2},  // a new phone is always asked
        {"Nokia", "拒绝", false, 0},
    };
    for (const Case& c : cases) {
        if (c.button != nullptr) {
            AnswerNextBox(QString::fromUtf8(c.button), c.tick);
        }
        int ret = -1;
        view.SlotDeviceCome(c.phone, ret);
        QVERIFY2(ret == c.ret, c.phone);
    }
    view.SlotStartShow();
    QCOMPARE(trustCalls, 1);
}

void ViewTest::BoxTextsAndButtons()
{
    // The headline is the text up to its first line break, the rest the message.
    struct Text { const char* text; const char* headline; const char* message; };
    const Text texts[] = {
        {"one\ntwo\nthree", "one", "two\nthree"},
        {"\nonly message", "", "only message"},
        {"only headline\n", "only headline", ""},
        {"no break", "no break", ""},
    };
    for (const Text& t : texts) {
        MessageBox box;
        box.SetMessageText(t.text);
        QCOMPARE(box.findChild<QLabel*>("m_textMsgWarn")->text(), QString(t.headline));
        QCOMPARE(box.findChild<QLabel*>("m_textMsg")->text(), QString(t.message));
    }
    // Which buttons show, with which texts; a single answer is the blue one on the right.
    enum Call { BTN, RIGHT_BTN };
    struct Buttons { Call call; const char* first; const char* second; const char* left; const char* right; };
    const Buttons buttons[] = {
        {BTN, "确定", "", nullptr, "确定"},
        {BTN, "拒绝", "允许", "拒绝", "允许"},
        {RIGHT_BTN, "确定", "", nullptr, "确定"},
        {RIGHT_BTN, "退出", "取消", "取消", "退出"},
    };
    for (const Buttons& b : buttons) {
        MessageBox box;
        const QString first = QString::fromUtf8(b.first);
        const QString second = QString::fromUtf8(b.second);
        if (b.call == BTN) {
            box.SetBtnText(first, second);
        } else {
            box.SetRightBtnText(first, second);
        }
        box.show();
        auto* left = box.findChild<QPushButton*>("m_btnLeft");
        auto* right = box.findChild<QPushButton*>("m_btnRight");
        QVERIFY2(left->isVisible() == (b.left != nullptr), b.first);
        if (b.left != nullptr) {
            QCOMPARE(left->text(), QString::fromUtf8(b.left));
        }
        QVERIFY(right->isVisible());
        QCOMPARE(right->text(), QString::fromUtf8(b.right));
        QCOMPARE(right->size(), QSize(82, 24));
        // Pressing it reports the right button.
        QSignalSpy pressed(&box, &MessageBox::SignalRightBtnClick);
        QTest::mouseClick(right, Qt::LeftButton);
        QCOMPARE(pressed.count(), 1);
    }
    // The trust row takes room from the gap above the headline.
    MessageBox plain;
    MessageBox asking;
    asking.ShowTrust();
    for (MessageBox* box : {&plain, &asking}) {
        box->SetMessageText("Pixel\nwants to connect");
        box->show();
    }
    auto headlineTop = [](MessageBox& box) { return box.findChild<QLabel*>("m_textMsgWarn")->mapTo(&box, QPoint()).y(); };
    QCOMPARE(headlineTop(plain) - headlineTop(asking), 13);
    QVERIFY(asking.findChild<QCheckBox*>("trust")->isVisible());
    QVERIFY(!plain.findChild<QCheckBox*>("trust")->isVisible());
}

void ViewTest::BoxCloseButtonAnswersNothing()
{
    // In both forms the title row's close button ends the box like the buttons do, with the
    // rejected result, but reports neither button; a ticked trust box still says so.
    struct Case { const char* what; bool trust; bool tick; int trusted; };
    const Case cases[] = {
        {"one button", false, false, 0},
        {"trust question", true, false, 0},
        {"trust question, ticked", true, true, 1},
    };
    for (bool shadow : {false, true}) {
        Shadow::useShadow = shadow;
        for (const Case& c : cases) {
            const QString what = QString("%1%2").arg(c.what).arg(shadow ? ", shadow" : "");
            MessageBox box;
            box.SetMessageText(QString::fromUtf8("Pixel\n想要连接您的电脑"));
            if (c.trust) {
                box.SetBtnText(QString::fromUtf8("拒绝"), QString::fromUtf8("允许"));
                box.ShowTrust();
            } else {
                box.SetBtnText(QString::fromUtf8("确定"), QString());
            }
            auto* close = box.findChild<QPushButton*>("m_btnClose");
            QVERIFY2(close != nullptr, qPrintable(what));
            QCOMPARE(close->minimumSize(), QSize(46, 32));
            QCOMPARE(close->maximumSize(), QSize(46, 32));
            QCOMPARE(close->focusPolicy(), Qt::NoFocus);
            const QString images = shadow ? "msg_shadow_close" : "msg_close";
            for (const char* state : {"_normal", "_hover", "_pressed", "_disabled"}) {
                QVERIFY2(close->styleSheet().contains(QString("url(:/res/%1%2)").arg(images, state)), qPrintable(what));
            }
            QSignalSpy left(&box, &MessageBox::SignalLeftBtnClick);
            QSignalSpy right(&box, &MessageBox::SignalRightBtnClick);
            QSignalSpy trusted(&box, &MessageBox::SignalTrusted);
            QTimer::singleShot(0, [&] {
                if (c.tick) {
                    box.findChild<QCheckBox*>()->setChecked(true);
                }
                QTest::mouseClick(close, Qt::LeftButton);
            });
            QCOMPARE(box.exec(), int(QDialog::Rejected));
            QVERIFY2(box.isHidden(), qPrintable(what));
            QVERIFY2(left.count() == 0 && right.count() == 0, qPrintable(what));
            QVERIFY2(trusted.count() == c.trusted, qPrintable(what));
        }
    }
    Shadow::useShadow = false;
}

void ViewTest::CloseButtonOnEachDialog()
{
    // What closing by the title row's close button means to the window that asked.
    struct Case {
        const char* what;
        std::function<void(PivoraWinView&)> run;  // opens the dialog and closes it by its button
    };
    const Case cases[] = {
        {"trust question: refused, and the tick does not count", [](PivoraWinView& view) {
             int trustCalls = 0;
             view.SetTrustCb([&] { ++trustCalls; });
             AnswerNextBox("m_btnClose", true);
             int ret = -1;
             view.SlotDeviceCome("Pixel", ret);
             QCOMPARE(ret, 0);
             QCOMPARE(view.GetScanWindow()->CurrentPage(), int(PivoraScan::PAGE_SCAN));
             // Not admitted: asked again, and allowed without the tick it is not trusted.
             AnswerNextBox(QString::fromUtf8("允许"), false);
             view.SlotDeviceCome("Pixel", ret);
             QCOMPARE(ret, 1);
             view.SlotStartShow();
             QCOMPARE(trustCalls, 0);
         }},
        {"one-button message: nothing follows", [](PivoraWinView& view) {
             view.SlotSetRotation(0, 360.0 / 480.0, 360, 480);
             view.SlotStartShow();
             AnswerNextBox("m_btnClose", false);
             view.SlotFSMessageBox("failed");
             QVERIFY(view.isVisible());
             QVERIFY(view.acceptDrops());
         }},
        {"network error: the close path all the same", [](PivoraWinView& view) {
             view.SlotSetRotation(0, 360.0 / 480.0, 360, 480);
             view.GetScanWindow()->show();
             view.SlotStartShow();
             AnswerNextBox("m_btnClose", false);
             view.SlotConnectError();
             QVERIFY(!view.isVisible());
             QVERIFY(!view.GetScanWindow()->isVisible());
         }},
        {"exit question: the cast goes on", [](PivoraWinView& view) {
             view.SlotSetRotation(0, 360.0 / 480.0, 360, 480);
             view.SlotStartShow();
             view.close();
             auto* box = view.findChild<MessageBox*>();
             QVERIFY(box != nullptr);
             QTRY_VERIFY_WITH_TIMEOUT(box->isVisible(), NevraTest::Scaled(5000));
             QTest::mouseClick(box->findChild<QPushButton*>("m_btnClose"), Qt::LeftButton);
             QVERIFY(box->isHidden());
             QVERIFY(view.isVisible());
             view.SlotProcessClose();
         }},
        {"success countdown: closed once, the count stops", [](PivoraWinView& view) {
             PivoraScan* scan = view.GetScanWindow();
             QSignalSpy closed(scan, &PivoraScan::SigScanClose);
             scan->SetTickInterval(50);
             scan->show();
             scan->ShowSuccess();
             QTest::mouseClick(scan->findChild<QPushButton*>("btnClose"), Qt::LeftButton);
             QVERIFY(scan->isHidden());
             QTest::qWait(300);  // six ticks: a count left running would close it again at 0
             QCOMPARE(closed.count(), 1);
         }},
    };
    for (bool shadow : {false, true}) {
        Shadow::useShadow = shadow;
        for (const Case& c : cases) {
            PivoraWinView view;
            c.run(view);
            if (QTest::currentTestFailed()) {
                qWarning("%s%s", c.what, shadow ? ", shadow" : "");
                Shadow::useShadow = false;
                return;
            }
            QVERIFY2(QApplication::activeModalWidget() == nullptr, c.what);
        }
    }
    Shadow::useShadow = false;
}

void ViewTest::PinEnteredAdmitsTheAskedPhoneOnly()
{
    PivoraWinView view;
    int ret = -1;
    // With no question open, nobody is admitted.
    view.SlotPinEntered();
    AnswerNextBox(QString::fromUtf8("拒绝"), false);
    view.SlotDeviceCome("Pixel", ret);
    QCOMPARE(ret, 0);

    // The allow admits the phone being asked, whichever way its box then closes.
    QTimer::singleShot(0, [&view] {
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<MessageBox*>(QApplication::activeModalWidget()) != nullptr,
            NevraTest::Scaled(5000));
        view.SlotPinEntered();
        QApplication::activeModalWidget()->close();
    });
    view.SlotDeviceCome("Pixel", ret);
    QCOMPARE(ret, 1);
    view.SlotDeviceCome("Pixel", ret);  // admitted: answered without a box
    QCOMPARE(ret, 1);

    // A second phone asks while the first one's box is open: each answer stays with its phone.
    int inner = -1;
    QTimer::singleShot(0, [&view, &inner] {
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<MessageBox*>(QApplication::activeModalWidget()) != nullptr,
            NevraTest::Scaled(5000));
        auto* outer = QApplication::activeModalWidget();
        AnswerNextBox(QString::fromUtf8("允许"), false);
        view.SlotDeviceCome("Galaxy", inner);
        for (QPushButton* b : outer->findChildren<QPushButton*>()) {
            if (b->text() == QString::fromUtf8("拒绝")) b->click();
        }
    });
    view.SlotDeviceCome("Nokia", ret);
    QCOMPARE(inner, 1);
    QCOMPARE(ret, 0);
    // The allow also turned the scan window to its PIN page.
    QCOMPARE(view.GetScanWindow()->CurrentPage(), int(PivoraScan::PAGE_PIN));
}

void ViewTest::PhoneTextsArePlain()
{
    PivoraWinView view;
    const QString name = "<img src=x><b>Evil</b>";
    QStringList shown;
    AnswerNextBox(QString::fromUtf8("拒绝"), false, &shown);
    int ret = -1;
    view.SlotDeviceCome(name, ret);
    QVERIFY(shown.contains(name));
    shown.clear();
    AnswerNextBox(QString::fromUtf8("确定"), false, &shown);
    view.SlotFSMessageBox("<a href='x'>file</a>.txt\nfailed");
    QVERIFY(shown.contains("<a href='x'>file</a>.txt"));
    view.SlotClientFilePath("/home/u/<i>x</i>.png");
    QVERIFY(view.ToastText().contains("/home/u/<i>x</i>.png"));
}

void ViewTest::CountdownRestartsFromFull()
{
    PivoraScan scan;
    scan.SetTickInterval(20);
    QSignalSpy closed(&scan, &PivoraScan::SigScanClose);
    scan.show();
    scan.ShowSuccess();
    QVERIFY(scan.CountdownText().contains("3"));
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, NevraTest::Scaled(5000));
    QTest::qWait(100);
    QCOMPARE(closed.count(), 1);  // stopped at 0: no further ticks
    // A longer period now, so that the first change is seen before the next tick even on a
    // loaded machine: a timer connected twice would go from 3 straight to 1.
    scan.SetTickInterval(500);
    scan.show();
    scan.ShowSuccess();
    QVERIFY(scan.CountdownText().contains("3"));
    QTRY_VERIFY_WITH_TIMEOUT(!scan.CountdownText().contains("3"), NevraTest::Scaled(5000));
    QVERIFY(scan.CountdownText().contains("2"));  // one tick a period, not two
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 2, NevraTest::Scaled(5000));

    struct Pin { const char* in; const char* shown; };
    for (const Pin& p : {Pin{"048213", "048 213"}, Pin{"1234", "123 234"}, Pin{"", " "}}) {
        scan.SetPinCode(p.in);
        QCOMPARE(scan.PinText(), QString(p.shown));
    }
}

void ViewTest::RefreshControlsAskForANewCode()
{
    // Both refresh controls, the link text and its icon, ask for a new code and stay on the page.
    for (const char* control : {"btnUpdateQRCode", "btnUpdateImage"}) {
        PivoraScan scan;
        QSignalSpy update(&scan, &PivoraScan::SigUpdateAp);
        scan.show();
        QTest::mouseClick(scan.findChild<QPushButton*>(control), Qt::LeftButton);
        QVERIFY2(update.count() == 1, control);
        QCOMPARE(scan.CurrentPage(), int(PivoraScan::PAGE_SCAN));
    }
}

void ViewTest::EscapeClosesTheScanWindow()
{
    // Escape closes the scan window as its close button does, so the mirror window hears of it and
    // a running countdown stops (a dialog's own Escape only hides it). Other keys leave it alone.
    PivoraScan scan;
    QSignalSpy closed(&scan, &PivoraScan::SigScanClose);
    scan.show();
    QVERIFY(NevraTest::WaitExposed(&scan));
    QTest::keyClick(&scan, Qt::Key_Return);
    QTest::keyClick(&scan, Qt::Key_Space);
    QVERIFY(scan.isVisible());
    QCOMPARE(closed.count(), 0);
    QTest::keyClick(&scan, Qt::Key_Escape);
    QVERIFY(scan.isHidden());
    QCOMPARE(closed.count(), 1);
    // On the success page: closed once, and the count closes nothing after it.
    scan.SetTickInterval(50);
    scan.show();
    scan.ShowSuccess();
    QTest::keyClick(&scan, Qt::Key_Escape);
    QVERIFY(scan.isHidden());
    QTest::qWait(300);
    QCOMPARE(closed.count(), 2);
}

void ViewTest::GuideWalksItsPages()
{
    struct Case {
        QStringList clicks;   // buttons in order
        QList<int> pages;     // the page after each click
        bool off;             // the guide ended
    };
    const Case cases[] = {
        {{"start"}, {5}, false},
        {{"start", "skip"}, {5, 5}, true},
        {{"start", "next"}, {5, 6}, false},
        {{"start", "next", "skip2"}, {5, 6, 6}, true},
        {{"start", "next", "next2"}, {5, 6, 7}, false},
        {{"start", "next", "next2", "finish"}, {5, 6, 7, 7}, true},
    };
    for (const Case& c : cases) {
        const QString what = c.clicks.join(",");
        PivoraScan scan;
        QSignalSpy off(&scan, &PivoraScan::SigGuideOff);
        scan.show();
        scan.ShowGuide();
        QCOMPARE(scan.CurrentPage(), int(PivoraScan::PAGE_GUIDE));
        for (int i = 0; i < c.clicks.size(); ++i) {
            auto* button = scan.findChild<QPushButton*>(c.clicks[i]);
            QVERIFY2(button != nullptr && button->isVisible(), qPrintable(what + ": " + c.clicks[i]));
            QTest::mouseClick(button, Qt::LeftButton);
            QVERIFY2(scan.CurrentPage() == c.pages[i], qPrintable(what + QString(": page %1").arg(scan.CurrentPage())));
        }
        QVERIFY2(off.count() == (c.off ? 1 : 0), qPrintable(what));
        // Shown again in the same run, the guide goes on where it was, never back to the start.
        scan.ShowGuide();
        QCOMPARE(scan.CurrentPage(), c.pages.last());
    }
    // Stepping past the last page stays on it.
    PivoraScan scan;
    for (int i = 0; i < 6; ++i) {
        scan.SlotNext();
    }
    QCOMPARE(scan.CurrentPage(), int(PivoraScan::PAGE_GUIDE_HELP));
}

void ViewTest::ProgressDialog()
{
    FileSharePercent dialog;
    dialog.SetPercentValue(50);
    QCOMPARE(dialog.PercentText(), QString("50%"));
    QCOMPARE(dialog.BarWidth(), 126);
    dialog.SetPercentValue(101);
    QCOMPARE(dialog.PercentText(), QString("50%"));
    QCOMPARE(dialog.BarWidth(), 126);

    PivoraWinView view;
    int cancels = 0;
    view.SetCancelShareCb([&] { ++cancels; });
    view.SlotFileRecvPercent(10);
    QVERIFY(view.SharePercent()->isVisible());
    view.SharePercent()->findChild<QPushButton*>("cancel")->click();
    QCOMPARE(cancels, 1);
    view.SlotProgressBarClose();
    QVERIFY(!view.SharePercent()->isVisible());
}

void ViewTest::ProcessCloseEndsWithoutAsking()
{
    // A box left waiting would hold the program: any box still open after this long is closed
    // and counted.
    int boxesLeft = 0;
    QTimer rescue;
    connect(&rescue, &QTimer::timeout, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            ++boxesLeft;
            box->close();
        }
    });
    rescue.start(NevraTest::Scaled(5000));
    {
        // The exit request comes while a start-up error box waits for its click: it closes the
        // box too.
        PivoraWinView view;
        view.SlotShowScanView();
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() != nullptr, NevraTest::Scaled(5000));
            view.SlotProcessClose();
        });
        view.SlotNoWifiDevice();
        QCOMPARE(boxesLeft, 0);
        QVERIFY(!view.GetScanWindow()->isVisible());
    }

    PivoraWinView view;
    view.SlotSetRotation(0, 360.0 / 480.0, 360, 480);
    view.SlotShowScanView();
    view.SlotStartShow();
    QVERIFY(view.isVisible());
    // A user close asks first; the exit request of the program does not.
    view.close();
    QVERIFY(view.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<MessageBox*>(QApplication::activeWindow()) != nullptr ||
                view.findChild<MessageBox*>() != nullptr, NevraTest::Scaled(5000));
    view.SlotProcessClose();
    QVERIFY(!view.isVisible());
    QVERIFY(!view.GetScanWindow()->isVisible());
    // Questions that reach closing windows are answered at once, without a box.
    int ret = -1;
    view.SlotDeviceCome("Pixel", ret);
    QCOMPARE(ret, 0);
    view.SlotVersionNotComp();
    view.SlotHeartbeatTimeout();
    // Nor is any other box shown: its click would end nothing.
    rescue.setInterval(20);
    view.SlotConnectError();
    view.SlotNoWifiDevice();
    view.SlotFSMessageBox("failed");
    QCOMPARE(boxesLeft, 0);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void ViewTest::TouchesStayOnThePhonesScreen()
{
    // Each point outside the picture reaches the phone on its nearest edge: presses, moves and
    // releases alike (a move beside the picture is dropped, as before).
    struct Event { QEvent::Type type; QPoint at; };
    struct Case {
        const char* what;
        int shortLen, longLen;
        bool maximise;
        std::vector<Event> events;
        std::vector<Touch> expected;
    };
    const Case cases[] = {
        {"outside the normal window's picture", 720, 960, false,
         {{QEvent::MouseButtonPress, {2000, 2000}}, {QEvent::MouseMove, {100, 2000}},
          {QEvent::MouseMove, {100, -40}}, {QEvent::MouseMove, {2000, 100}},
          {QEvent::MouseButtonRelease, {-5, -5}}},
         {{719, 959, 0}, {200, 959, 2}, {200, 0, 2}, {0, 0, 1}}},
        // On the 800 x 600 offscreen screen the maximised portrait picture is 244 x 528 in a
        // label 534 high: a black band of 6 rows lies below it.
        {"the band below a maximised portrait picture", 1080, 2340, true,
         {{QEvent::MouseButtonPress, {100, 533}}, {QEvent::MouseMove, {120, 530}},
          {QEvent::MouseButtonRelease, {120, 533}}},
         {{442, 2339, 0}, {531, 2339, 2}, {531, 2339, 1}}},
    };
    for (const Case& c : cases) {
        PivoraWinView view;
        std::vector<Touch> touches;
        view.SetTouchCb([&](int x, int y, RemoteCtrlTouchEventType t) { touches.push_back({x, y, int(t)}); });
        view.SlotSetRotation(0, double(c.shortLen) / c.longLen, c.shortLen, c.longLen);
        if (c.maximise) {
            view.SlotMaximize();
        }
        view.show();
        if (c.maximise) {
            QCOMPARE(view.PictureRect(), QRect(0, 0, 244, 528));
            NEVRA_TRY_COMPARE(view.Picture()->height(), 534);
        }
        for (const Event& e : c.events) {
            const Qt::MouseButton button = e.type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
            const Qt::MouseButtons held = e.type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
            QMouseEvent event(e.type, e.at, button, held, Qt::NoModifier);
            QApplication::sendEvent(view.Picture(), &event);
        }
        QVERIFY2(touches == c.expected, qPrintable(c.what + QString(": ") + [&] {
            QStringList out;
            for (const Touch& t : touches) out << QString("%1,%2,%3").arg(t.x).arg(t.y).arg(t.type);
            return out.join(" | ");
        }()));
    }
}

void ViewTest::FullScreenReturnsToTheCorner()
{
    // A change of the window's state (minimised and restored, say) brings a full-screen window
    // back to the screen's corner; other forms stay where they are.
    struct Case { const char* what; int rotation; bool maximise; bool toCorner; };
    const Case cases[] = {
        {"full screen", 1, true, true},
        {"maximised portrait", 0, true, false},
        {"normal landscape", 1, false, false},
    };
    for (const Case& c : cases) {
        PivoraWinView view;
        view.SlotSetRotation(c.rotation, 0.5, 180, 360);
        if (c.maximise) {
            view.SlotMaximize();
        }
        view.show();
        QVERIFY(NevraTest::WaitExposed(&view));
        view.move(40, 30);
        NEVRA_TRY_COMPARE(view.pos(), QPoint(40, 30));
        QWindowStateChangeEvent change(Qt::WindowMinimized);
        QApplication::sendEvent(&view, &change);
        QVERIFY2(view.pos() == (c.toCorner ? QPoint(0, 0) : QPoint(40, 30)), c.what);
        view.SlotProcessClose();
    }
}

void ViewTest::DropPositionIsLogged()
{
    NevraTest::TempDir dir;
    Singleton<Nevra::Logger>::GetInstance()->Init(dir / "nevra.log");
    const std::string file = dir / "photo.txt";
    QVERIFY(NevraTest::WriteFile(file, "hello"));
    PivoraWinView view;
    std::vector<std::string> launched;
    view.SetLaunchShareCb([&](const std::string& path, const std::string&) { launched.push_back(path); });
    view.SlotSetRotation(0, 0.75, 360, 480);
    view.show();
    QVERIFY(NevraTest::WaitExposed(&view));
    // Inside the content, and on the grey 1-pixel frame around it.
    struct Case { QPoint at; const char* verdict; size_t launches; };
    const Case cases[] = {{{100, 200}, "valid", 1}, {{0, 0}, "invalid", 1}};
    for (const Case& c : cases) {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file))});
        QDropEvent drop(c.at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Straight to the window: the application hands drops only to the target of a running
        // drag, which a test without a drag source has not.
        static_cast<QObject&>(view).event(&drop);
        const QPoint global = view.mapToGlobal(c.at);
        const std::string log = NevraTest::ReadFile(dir / "nevra.log");
        QVERIFY2(launched.size() == c.launches, log.c_str());
        // Untagged lines: nothing between the source and the colon.
        const std::string where = QString("] : launch file share, drop pos x: %1  y: %2\n")
                                      .arg(global.x()).arg(global.y()).toStdString();
        const size_t at = log.rfind(where);
        QVERIFY2(at != std::string::npos, log.c_str());
        const std::string verdict = std::string("] : launch file share, drop pos ") + c.verdict + "\n";
        QVERIFY2(log.find(verdict, at) != std::string::npos, log.c_str());
    }
    QCOMPARE(launched, std::vector<std::string>{file});
}

QTEST_MAIN(ViewTest)
#include "view_test.moc"
