// How the cast window program's windows look, on a 1920 x 1080 display. Each window in both of
// its forms: with window shadows the visible panel keeps its place and size and a transparent
// margin with a drop shadow surrounds it; without, the window is the panel inside a 1-pixel grey
// frame. And the pages of the first-use guide with their pictures. Compared with golden pictures
// of our own. Every label of every page and box shows its whole text. The windows decide on
// shadows by whether a compositing manager runs: under xcompmgr the shadow forms show on screen
// as their golden pictures.
//
// Regenerate the golden images (after a deliberate change of the windows' look) with:
//   PIVORA_UPDATE_GOLDEN=1 ctest --test-dir build-test -R pivora_look_test
#include <signal.h>

#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QPainter>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

#include "DragImage.h"
#include "FileSharePercent.h"
#include "MessageBox.h"
#include "PivoraScan.h"
#include "PivoraWinView.h"
#include "QUtils.h"
#include "Titlebar.h"
#include "ToolbarHorizontal.h"
#include "ToolbarVertical.h"
#include "childprocess.h"
#include "displaymain.h"
#include "golden.h"
#include "labelfit.h"
#include "privatedisplay.h"
#include "rawxwindowopt.h"
#include "shadow.h"
#include "shapewatch.h"
#include "singleapplication.h"
#include "testutils.h"
#include "windowwaits.h"

namespace {

NevraTest::GoldenImages& Goldens()
{
    static NevraTest::GoldenImages goldens(NEVRA_SOURCE_DIR "/tests/castwindow/golden", "PIVORA_UPDATE_GOLDEN",
                                           0.01);
    return goldens;
}

// The window as drawn, over a mid-grey backdrop so that the shadow's translucent pixels count.
QImage Picture(QWidget* window)
{
    QImage shot(window->size(), QImage::Format_RGB32);
    shot.fill(QColor(128, 128, 128));
    QPainter painter(&shot);
    painter.drawPixmap(0, 0, window->grab());
    return shot;
}

QRect GlobalRect(const QWidget* w)
{
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

void MovePointer(const QPoint& global)
{
    NevraTest::RunCommand(QString("xdotool mousemove --sync %1 %2 2>/dev/null").arg(global.x()).arg(global.y())
                              .toStdString());
    QTest::qWait(50);
}

QString Rects(const QVector<QRect>& rects)
{
    QStringList shown;
    for (const QRect& r : rects) {
        shown << QString("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
    }
    return "[" + shown.join(", ") + "]";
}

// Checks one shown window: its place, its panel's place, its frame or its margin, and its look.
void CheckForm(const char* golden, QWidget* window, bool shadow, const QRect& expectedWindow,
               const QRect& expectedPanel)
{
    QVERIFY(NevraTest::WaitExposed(window));
    QWidget* panel = window->findChild<QWidget*>("widget_bg");
    QVERIFY(panel != nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(window->geometry(), expectedWindow, NevraTest::Scaled(5000));
    QCOMPARE(GlobalRect(panel), expectedPanel);
    QCOMPARE(window->testAttribute(Qt::WA_TranslucentBackground), shadow);
    QCOMPARE(window->property("useStyleWindowManager").toBool(), false);

    const QImage drawn = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QPoint inPanel = panel->geometry().topLeft();
    if (shadow) {
        // The corner of the margin is clear; below the panel the shadow darkens it, less further
        // out; the panel's corner is rounded off.
        QCOMPARE(qAlpha(drawn.pixel(0, 0)), 0);
        const int x = panel->geometry().center().x();
        const int y = panel->geometry().bottom() + 1;
        QVERIFY2(qAlpha(drawn.pixel(x, y)) > qAlpha(drawn.pixel(x, y + 12)), golden);
        QVERIFY2(qAlpha(drawn.pixel(x, y + 12)) > 0, golden);
        QVERIFY2(qAlpha(drawn.pixel(inPanel.x(), inPanel.y())) < 128, golden);
    } else {
        // The window colour shows as a 1-pixel grey frame around a square panel.
        QCOMPARE(QColor(drawn.pixel(0, 0)), QColor("#E2E2E2"));
        QCOMPARE(QColor(drawn.pixel(window->width() - 1, window->height() / 2)), QColor("#E2E2E2"));
        QVERIFY2(QColor(drawn.pixel(inPanel.x(), inPanel.y())) != QColor("#E2E2E2"), golden);
    }
    QVERIFY2(Goldens().LooksLike(golden, Picture(window)), golden);

    if (shadow) {
        // The margin takes no pointer, so a press there reaches the window below. Moving the
        // pointer over the window changes no shape of it: a compositing manager redraws a window
        // at each change, and xcompmgr then draws a square shadow of its own around the margin.
        // The mirror window learns its shape at the first pointer move over it, the others when
        // they show.
        MovePointer(window->mapToGlobal(QPoint(window->width() / 2, 5)));
        QTRY_VERIFY2_WITH_TIMEOUT(ShapeWatch::InputShape(window->winId()) == QVector<QRect>{panel->geometry()},
                                  qPrintable(Rects(ShapeWatch::InputShape(window->winId())) + " taking the pointer, "
                                             + Rects({panel->geometry()}) + " the panel"),
                                  NevraTest::Scaled(5000));
        // A press on the margin reaches the window beneath, also through the frame that openbox
        // puts each window in: openbox copies a window's shape to its frame only when the shape
        // changes after the window was taken.
        {
            PressCatcher beneath(window->geometry(), window->winId());
            QVERIFY(beneath.Shown());
            MovePointer(window->mapToGlobal(QPoint(5, window->height() / 2)));
            NevraTest::RunCommand("xdotool click 1 2>/dev/null");
            QTRY_VERIFY2_WITH_TIMEOUT(beneath.Presses() == 1, golden, NevraTest::Scaled(5000));
        }
        ShapeWatch watch(window->winId());
        for (const QPoint& at : {QPoint(window->width() / 2, 5), panel->geometry().center(),
                                 QPoint(5, window->height() / 2), QPoint(window->width() - 5, window->height() - 5),
                                 panel->geometry().center() + QPoint(7, 3)}) {
            MovePointer(window->mapToGlobal(at));
        }
        QTest::qWait(NevraTest::Scaled(200));
        QCOMPARE(watch.Changes(), 0);
        QVERIFY(window->mask().isEmpty());
        QCOMPARE(ShapeWatch::InputShape(window->winId()), QVector<QRect>{panel->geometry()});
        // The watch sees a change: the same shape set once more from here.
        RawxWindowOpt::SetInputShape(window->winId(), panel->geometry());
        QTRY_VERIFY_WITH_TIMEOUT(watch.Changes() > 0, NevraTest::Scaled(5000));
    }
}

// A compiled-in picture on a page: the widget, its fixed size, its image, and the image's own
// size where it is smaller than the widget (an icon centred on it).
struct Art { const char* name; const char* image; QSize size; QSize drawn = QSize(); };

void CheckPictures(QWidget* window, const std::vector<Art>& pictures)
{
    for (const Art& p : pictures) {
        auto* w = window->findChild<QWidget*>(p.name);
        QVERIFY2(w != nullptr && w->isVisible(), p.name);
        QCOMPARE(w->size(), p.size);
        QVERIFY2(w->styleSheet().contains(QString("url(%1)").arg(p.image)), p.name);
        // The artwork is compiled in at that size.
        QCOMPARE(QImage(p.image).size(), p.drawn.isValid() ? p.drawn : p.size);
    }
}

// The colour of one pixel of a widget as it is on screen, its window's translucent pixels over
// the mid-grey backdrop.
QColor OnScreen(QWidget* window, QWidget* w, const QPoint& at)
{
    return QColor(Picture(window).pixel(w->mapTo(window, at)));
}

}  // namespace

class LookTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { Shadow::useShadow = false; }
    void ScanDialogForms();
    void MessageBoxForms();
    void MirrorWindowForms();
    void FloatingBarForms();
    void ProgressDialogForms();
    void GuidePages();
    void ScanPages();
    void ScanFormDetails();
    void MessageBoxCloseButton();
    void MirrorBarButtons();
    void DragImageForm();
    void LabelsShowTheirText();
    // Last: it starts and ends a compositing manager on the display.
    void ShadowsFollowCompositor();
    void RawRequestsLeaveWhatIsNotAWindowAlone();
};

void LookTest::ScanDialogForms()
{
    QCOMPARE(Shadow::AvailableArea(), QRect(0, 0, 1920, 1080));
    // Centred on the free area: the window without shadows, the 360 x 506 panel with them.
    struct Case { bool shadow; const char* golden; QRect window; QRect panel; };
    const Case cases[] = {
        {false, "scan-plain", QRect(779, 286, 362, 508), QRect(780, 287, 360, 506)},
        {true, "scan-shadow", QRect(759, 266, 400, 546), QRect(779, 286, 360, 506)},
    };
    for (const Case& c : cases) {
        Shadow::useShadow = c.shadow;
        PivoraScan scan;
        scan.show();
        CheckForm(c.golden, &scan, c.shadow, c.window, c.panel);
    }
}

void LookTest::MessageBoxForms()
{
    // Centred on the scan dialog in the same form.
    struct Case { bool shadow; const char* golden; QRect window; QRect panel; };
    const Case cases[] = {
        {false, "box-plain", QRect(809, 455, 302, 170), QRect(810, 456, 300, 168)},
        {true, "box-shadow", QRect(788, 434, 340, 208), QRect(808, 454, 300, 168)},
    };
    for (const Case& c : cases) {
        Shadow::useShadow = c.shadow;
        PivoraScan scan;
        scan.show();
        QVERIFY(NevraTest::WaitExposed(&scan));
        MessageBox box(&scan);
        box.SetMessageText(QString::fromUtf8("网络异常，请重新连接"));
        box.SetRightBtnText(QString::fromUtf8("确定"));
        box.SetWarning();
        box.show();
        CheckForm(c.golden, &box, c.shadow, c.window, c.panel);
    }
}

void LookTest::MirrorWindowForms()
{
    // A 1080 x 2340 phone: the content is 360 pixels across the picture plus the bars, 80 (portrait)
    // or 88 (landscape) pixels from the right edge, vertically centred; without shadows the frame
    // adds a pixel on each side, with them the margin surrounds the content.
    struct Case { bool shadow; int rotation; bool maximise; const char* golden; QRect window; QRect panel; };
    const Case cases[] = {
        {false, 0, false, "mirror-portrait-plain", QRect(1478, 117, 362, 846), QRect(1479, 118, 360, 844)},
        {true, 0, false, "mirror-portrait-shadow", QRect(1460, 98, 400, 884), QRect(1480, 118, 360, 844)},
        {false, 1, false, nullptr, QRect(1018, 343, 814, 394), QRect(1019, 344, 812, 392)},
        {true, 1, false, nullptr, QRect(1000, 324, 852, 432), QRect(1020, 344, 812, 392)},
        // Maximised portrait: the full free height at the right edge, the margin only on the left.
        {false, 0, true, nullptr, QRect(1450, 0, 470, 1080), QRect(1451, 1, 468, 1078)},
        {true, 0, true, nullptr, QRect(1432, 0, 488, 1080), QRect(1452, 0, 468, 1080)},
        // Full screen: no frame and no margin in either form.
        {false, 1, true, nullptr, QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080)},
        {true, 1, true, nullptr, QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080)},
    };
    for (const Case& c : cases) {
        Shadow::useShadow = c.shadow;
        PivoraWinView view;
        view.SlotSetRotation(c.rotation, 1080.0 / 2340.0, 1080, 2340);
        if (c.maximise) {
            view.SlotMaximize();
        }
        view.show();
        if (c.golden != nullptr) {
            CheckForm(c.golden, &view, c.shadow, c.window, c.panel);
        } else {
            QVERIFY(NevraTest::WaitExposed(&view));
            QTRY_COMPARE_WITH_TIMEOUT(view.geometry(), c.window, NevraTest::Scaled(5000));
            QTRY_COMPARE_WITH_TIMEOUT(GlobalRect(view.findChild<QWidget*>("widget_bg")), c.panel,
                NevraTest::Scaled(5000));
        }
        // The picture fills the content between the bars (none in full screen).
        QSize picture = c.rotation == 0 ? QSize(360, 780) : QSize(780, 360);
        if (c.maximise) {
            picture = c.rotation == 0 ? c.panel.size() - QSize(0, 64) : c.panel.size();
        }
        QTRY_COMPARE_WITH_TIMEOUT(view.Picture()->size(), picture, NevraTest::Scaled(5000));
        view.close();
    }
}

void LookTest::ProgressDialogForms()
{
    // Centred once on the mirror window's content: without shadows the whole dialog, with them
    // its 320 x 80 panel.
    struct Case { bool shadow; const char* golden; QRect window; QRect panel; };
    const Case cases[] = {
        {false, "progress-plain", QRect(799, 499, 322, 82), QRect(800, 500, 320, 80)},
        {true, "progress-shadow", QRect(780, 480, 360, 120), QRect(800, 500, 320, 80)},
    };
    for (const Case& c : cases) {
        Shadow::useShadow = c.shadow;
        FileSharePercent dialog;
        dialog.SetPercentValue(40);
        dialog.MoveToCenter(QRect(0, 0, 1920, 1080));
        dialog.show();
        CheckForm(c.golden, &dialog, c.shadow, c.window, c.panel);
    }
}

void LookTest::FloatingBarForms()
{
    // The hover bars of full screen: placed by the mirror window at the screen's edges; with
    // shadows each carries a transparent margin, and only its visible part counts as the bar.
    struct Case { bool shadow; QRect title; QRect titleShown; QRect side; QRect sideShown; };
    const Case cases[] = {
        {false, QRect(0, 0, 1920, 33), QRect(0, 0, 1920, 33), QRect(1879, 359, 41, 362), QRect(1879, 359, 41, 362)},
        {true, QRect(0, 0, 1920, 52), QRect(0, 0, 1920, 32), QRect(1860, 340, 60, 400), QRect(1880, 360, 40, 360)},
    };
    for (const Case& c : cases) {
        Shadow::useShadow = c.shadow;
        PivoraWinView view;
        Titlebar* title = nullptr;
        ToolbarHorizontal* side = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "floatTitlebar") title = qobject_cast<Titlebar*>(w);
            if (w->objectName() == "floatToolbar") side = qobject_cast<ToolbarHorizontal*>(w);
        }
        QVERIFY(title != nullptr && side != nullptr);
        QCOMPARE(title->geometry(), c.title);
        QCOMPARE(side->geometry(), c.side);
        QCOMPARE(title->testAttribute(Qt::WA_TranslucentBackground), c.shadow);
        title->show();
        side->show();
        QVERIFY(NevraTest::WaitExposed(title));
        QVERIFY(NevraTest::WaitExposed(side));
        QCOMPARE(title->GetShowRect(), c.titleShown);
        QCOMPARE(side->GetShowRect(), c.sideShown);
        // The pointer leaving the visible part, into the margin, hides the bar.
        MovePointer(QPoint(960, 10));
        MovePointer(QPoint(960, c.titleShown.bottom() + 1));
        if (c.shadow) {
            QTRY_VERIFY_WITH_TIMEOUT(title->isHidden(), NevraTest::Scaled(5000));
        }
        title->hide();
        side->hide();
    }
}

void LookTest::GuidePages()
{
    QUtils::SetDownloadUrl("https://example.invalid/pivora/download");
    PivoraScan scan;
    scan.show();
    QVERIFY(NevraTest::WaitExposed(&scan));
    scan.ShowGuide();
    // Each page, the button that leads to the next one, and its pictures at their sizes.
    struct Case { const char* golden; int page; const char* next; std::vector<Art> pictures; };
    const Case cases[] = {
        {"guide-welcome", PivoraScan::PAGE_GUIDE, "start", {{"label", ":/res/guide/welcome", {274, 168}}}},
        {"guide-download", PivoraScan::PAGE_GUIDE_DOWNLOAD, "next",
         {{"qrCodeContainer_2", ":/res/qrcode_border", {224, 224}},
          {"label_6", ":/res/guide/line_blue", {20, 4}},
          {"label_14", ":/res/guide/line_gray", {8, 4}},
          {"label_15", ":/res/guide/line_gray", {8, 4}}}},
        {"guide-connect", PivoraScan::PAGE_GUIDE_CONNECT, "next2",
         {{"label_8", ":/res/guide/pin", {307, 169}},
          {"label_16", ":/res/guide/line_gray", {8, 4}},
          {"label_7", ":/res/guide/line_blue", {20, 4}},
          {"label_17", ":/res/guide/line_gray", {8, 4}}}},
        {"guide-help", PivoraScan::PAGE_GUIDE_HELP, nullptr, {{"label_11", ":/res/guide/finish", {274, 167}}}},
    };
    for (const Case& c : cases) {
        QCOMPARE(scan.CurrentPage(), c.page);
        CheckPictures(&scan, c.pictures);
        if (QTest::currentTestFailed()) {
            return;
        }
        QTest::qWait(50);
        QVERIFY2(Goldens().LooksLike(c.golden, Picture(&scan)), c.golden);
        if (c.next != nullptr) {
            scan.findChild<QPushButton*>(c.next)->click();
        }
    }
}

void LookTest::ScanPages()
{
    QUtils::SetDownloadUrl("https://example.invalid/pivora/download");
    PivoraScan scan;
    scan.SetQRCodeText("WIFI:S:pivora-test;T:WPA;P:12345678;;");
    scan.SetPinCode("048213");
    // The success page stays still for its picture.
    scan.SetTickInterval(600000);
    scan.show();
    QVERIFY(NevraTest::WaitExposed(&scan));
    // Each page, reached as the user or the mirror window reaches it, with its pictures.
    struct Case { const char* golden; int page; std::function<void()> reach; std::vector<Art> pictures; };
    const Case cases[] = {
        {"scan-download", PivoraScan::PAGE_DOWNLOAD,
         [&] { QTest::mouseClick(scan.findChild<QPushButton*>("btnDownload"), Qt::LeftButton); },
         {{"qrCodeContainer", ":/res/qrcode_border", {224, 224}}}},
        {"scan-page", PivoraScan::PAGE_SCAN,
         [&] { QTest::mouseClick(scan.findChild<QPushButton*>("btnBackToScan"), Qt::LeftButton); },
         {{"btnUpdateImage", ":/res/update", {12, 21}, {12, 12}}}},
        {"scan-pin", PivoraScan::PAGE_PIN, [&] { scan.SlotEnterPin(); }, {{"label_9", ":/res/pin", {263, 256}}}},
        {"scan-success", PivoraScan::PAGE_SUCCESS, [&] { scan.ShowSuccess(); },
         {{"label_10", ":/res/ok", {263, 168}}}},
    };
    for (const Case& c : cases) {
        c.reach();
        QCOMPARE(scan.CurrentPage(), c.page);
        CheckPictures(&scan, c.pictures);
        if (QTest::currentTestFailed()) {
            qWarning("%s", c.golden);
            return;
        }
        QTest::qWait(50);
        QVERIFY2(Goldens().LooksLike(c.golden, Picture(&scan)), c.golden);
    }
    // The refresh icon stands right beside its link text, on the same line.
    auto* text = scan.findChild<QPushButton*>("btnUpdateQRCode");
    auto* icon = scan.findChild<QPushButton*>("btnUpdateImage");
    QCOMPARE(icon->geometry().left(), text->geometry().right() + 1);
    QCOMPARE(icon->geometry().center().y(), text->geometry().center().y());
    QVERIFY(text->width() <= 65);
    // The back button carries its arrow at 11 x 10 before the text.
    auto* back = scan.findChild<QPushButton*>("btnBackToScan");
    QCOMPARE(back->iconSize(), QSize(11, 10));
    QVERIFY(!back->icon().isNull());
    QCOMPARE(QImage(":/res/back_step").size(), QSize(11, 10));
}

void LookTest::ScanFormDetails()
{
    // Its own kind of window, not a dialog: the program's first and main window.
    PivoraScan scan;
    QCOMPARE(scan.windowType(), Qt::Window);
    QVERIFY(scan.windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(scan.windowFlags().testFlag(Qt::WindowSystemMenuHint));
    auto* pages = scan.findChild<QStackedWidget*>("listWidget");
    QVERIFY(pages != nullptr);
    const QStringList pageNames{"page", "page_2", "page_3", "page_4", "page_5", "page_6", "page_7", "page_8"};
    QCOMPARE(pages->count(), pageNames.size());
    for (int i = 0; i < pages->count(); ++i) {
        QCOMPARE(pages->widget(i)->objectName(), pageNames[i]);
    }
    QVERIFY(scan.findChild<QWidget*>("widget_2") != nullptr);
    QCOMPARE(scan.findChild<QWidget*>("titlebar")->height(), 44);
    QVERIFY(scan.findChild<QLayout*>("horizontalLayout") != nullptr);
    QVERIFY(scan.findChild<QLayout*>("verticalLayout") != nullptr);

    // Every text of the dialog: its words, its font (weight, pixel size, letter spacing) and its
    // colour. Our own texts in <html> are markup; everything else shows exactly as written.
    const char* const link = "color:#2B6FF2";
    const char* const blue = "background-color:#2B6FF2";
    const char* const grey = "color:#8E8E8E";
    const char* const title = "color:#1F1F1F";
    const char* const tip = "color:#6D6D6D";
    const char* const scanTip = "color:#A9A9A9";
    struct Text { const char* name; const char* text; int weight; int px; int spacing; const char* look; };
    const Text texts[] = {
        {"textScanTitle", "<html><head/><body><p style='margin:0px 0px 0px 0px'>打开Tavlio助手APP</p><p style='margin:0px "
                          "0px 0px 0px' style='line-height:28px'>扫码快速连接</p></body></html>", QFont::Bold, 20, 0, title},
        {"btnUpdateQRCode", "点击刷新", QFont::Normal, 14, 1, link},
        {"textDownloadTip_2", "手机扫码后将连接PC的Wi-Fi热点并配对蓝牙", QFont::Normal, 12, 0, scanTip},
        {"textDownloadTip", "没有安装Tavlio助手APP？", QFont::Normal, 12, 1, scanTip},
        {"btnDownload", "马上下载", QFont::Normal, 12, 1, link},
        {"textDownloadTitle", "扫码下载Tavlio助手APP", QFont::Bold, 20, 0, title},
        {"label_2", "<html><head/><body><p>请用手机自带浏览器扫码</p></body></html>", QFont::Normal, 14, 0, tip},
        {"btnBackToScan", "返回扫码投屏", QFont::Normal, 14, 1, blue},
        {"textPinTitle", "<html><head/><body><p style='margin:0px 0px 0px 0px'>为确保您的数据传输安全</p><p "
                         "style='margin:0px 0px 0px 0px' style='line-height:28px'>请在手机端输入PIN码</p></body></html>",
         QFont::Bold, 20, 0, title},
        {"pinText", "000 000", QFont::Bold, 32, 0, title},
        {"textOkTitle", "投屏成功！", QFont::Bold, 24, 0, title},
        {"closeTip", "倒计时3秒后窗口自动关闭", QFont::Normal, 14, 0, tip},
        {"textWelcome", "欢迎使用Synqora", QFont::Bold, 24, 0, title},
        {"textWelcomeTip", "完成新手指引，实现轻松无障碍连接", QFont::Normal, 14, 0, tip},
        {"start", "开始", QFont::Normal, 14, 1, blue},
        {"textDownload", "下载Tavlio助手APP", QFont::Bold, 24, 0, title},
        {"textDownloadTip_3", "<html><head/><body><p>请用手机自带浏览器</p></body></html>", QFont::Normal, 14, 0, tip},
        {"textDownloadTip_4", "<html><head/><body><p>扫码下载Tavlio助手app</p></body></html>", QFont::Normal, 14, 0, tip},
        {"skip", "跳过", QFont::Normal, 14, 0, grey},
        {"next", "下一步", QFont::Normal, 18, 1, link},
        {"textConnect", "连接步骤", QFont::Bold, 24, 0, title},
        {"textConnectTip", "扫码连接-允许连接-PIN码验证", QFont::Normal, 14, 0, tip},
        {"textConnectTip_2", "添加信任设备 下次连接更快捷", QFont::Normal, 14, 0, tip},
        {"skip2", "跳过", QFont::Normal, 14, 0, grey},
        {"next2", "下一步", QFont::Normal, 18, 1, link},
        {"textFinish", "触手可及的使用帮助", QFont::Bold, 24, 0, title},
        {"textFinishTip", "在这里可以查询所有操作指引", QFont::Normal, 14, 0, tip},
        {"finish", "完成", QFont::Normal, 14, 1, blue},
    };
    for (const Text& t : texts) {
        auto* w = scan.findChild<QWidget*>(t.name);
        QVERIFY2(w != nullptr, t.name);
        const QString expected = QString::fromUtf8(t.text);
        auto* label = qobject_cast<QLabel*>(w);
        auto* button = qobject_cast<QPushButton*>(w);
        QVERIFY2(label != nullptr || button != nullptr, t.name);
        QCOMPARE(label != nullptr ? label->text() : button->text(), expected);
        if (label != nullptr) {
            QCOMPARE(label->textFormat(), expected.startsWith("<html>") ? Qt::RichText : Qt::PlainText);
            QVERIFY2(label->alignment() == Qt::AlignCenter, t.name);
        }
        QCOMPARE(w->font().family(), QUtils::FONT_NAME);
        QVERIFY2(w->font().weight() == t.weight, t.name);
        QVERIFY2(w->font().pixelSize() == t.px, t.name);
        QVERIFY2(w->font().letterSpacingType() == QFont::AbsoluteSpacing && w->font().letterSpacing() == t.spacing,
                 t.name);
        QVERIFY2(w->styleSheet().remove(' ').contains(t.look, Qt::CaseInsensitive), t.name);
    }
    // The two-line titles read as two paragraphs, the second at least 28 pixels high.
    for (const char* name : {"textScanTitle", "textPinTitle"}) {
        QTextDocument document;
        document.setHtml(scan.findChild<QLabel*>(name)->text());
        QCOMPARE(document.blockCount(), 2);
        const QTextBlockFormat second = document.lastBlock().blockFormat();
        QVERIFY2(second.lineHeightType() == QTextBlockFormat::MinimumHeight && second.lineHeight() == 28, name);
    }
    // Only the start button centres its text.
    QVERIFY(scan.findChild<QPushButton*>("start")->styleSheet().contains("text-align:center"));
    // No button takes the keyboard focus.
    for (QPushButton* b : scan.findChildren<QPushButton*>()) {
        QVERIFY2(b->focusPolicy() == Qt::NoFocus, qPrintable(b->objectName()));
        QVERIFY(!b->isCheckable());
    }
    // The scan code's placeholder image as its style.
    QVERIFY(scan.findChild<QWidget*>("qrCodeScan")->styleSheet().contains("border-image:url(:/res/qrcode_null)"));

    // Every widget's least and greatest size; then, page by page on screen, each one shown at a
    // size inside them, within its page, and clear of the others.
    constexpr int M = QWIDGETSIZE_MAX;
    struct Bounds { int page; const char* name; QSize least; QSize most; };
    const Bounds bounds[] = {
        {0, "textScanTitle", {0, 56}, {M, 56}},
        {0, "qrCodeScan", {216, 216}, {300, 300}},
        {0, "btnUpdateQRCode", {0, 0}, {65, M}},
        {0, "btnUpdateImage", {12, 21}, {12, 21}},
        {0, "textDownloadTip_2", {0, 18}, {M, M}},
        {0, "textDownloadTip", {0, 0}, {M, M}},
        {0, "btnDownload", {0, 0}, {58, M}},
        {1, "textDownloadTitle", {0, 0}, {M, M}},
        {1, "qrCodeContainer", {224, 224}, {M, M}},
        {1, "label_2", {0, 20}, {M, 20}},
        {1, "btnBackToScan", {142, 32}, {M, M}},
        {2, "textPinTitle", {0, 56}, {M, 56}},
        {2, "pinText", {0, 0}, {M, M}},
        {2, "label_9", {263, 256}, {263, 256}},
        {3, "textOkTitle", {0, 0}, {M, M}},
        {3, "closeTip", {0, 0}, {M, M}},
        {3, "label_10", {263, 168}, {263, 168}},
        {4, "label", {274, 168}, {274, 168}},
        {4, "textWelcome", {0, 34}, {M, 34}},
        {4, "textWelcomeTip", {0, 20}, {M, 20}},
        {4, "start", {112, 32}, {M, M}},
        {5, "qrCodeContainer_2", {224, 224}, {224, 224}},
        {5, "textDownload", {0, 34}, {M, 34}},
        {5, "textDownloadTip_3", {0, 20}, {M, 20}},
        {5, "textDownloadTip_4", {0, 20}, {M, 20}},
        {5, "skip", {0, 24}, {M, 24}},
        {5, "label_6", {20, 4}, {20, 4}},
        {5, "label_14", {8, 4}, {8, 4}},
        {5, "label_15", {8, 4}, {8, 4}},
        {5, "next", {0, 24}, {M, 24}},
        {6, "label_8", {307, 169}, {307, 169}},
        {6, "textConnect", {0, 34}, {M, 34}},
        {6, "textConnectTip", {0, 20}, {M, 20}},
        {6, "textConnectTip_2", {0, 20}, {M, 20}},
        {6, "skip2", {0, 24}, {M, M}},
        {6, "label_16", {8, 4}, {8, 4}},
        {6, "label_7", {20, 4}, {20, 4}},
        {6, "label_17", {8, 4}, {8, 4}},
        {6, "next2", {0, 24}, {M, M}},
        {7, "label_11", {274, 167}, {274, M}},
        {7, "textFinish", {0, 34}, {M, M}},
        {7, "textFinishTip", {0, 20}, {M, M}},
        {7, "finish", {112, 32}, {M, M}},
    };
    for (const Bounds& b : bounds) {
        auto* w = scan.findChild<QWidget*>(b.name);
        QVERIFY2(w != nullptr, b.name);
        QVERIFY2(w->minimumSize() == b.least && w->maximumSize() == b.most, b.name);
    }
    for (const char* name : {"btnMinimize", "btnClose"}) {
        QCOMPARE(scan.findChild<QWidget*>(name)->minimumSize(), QSize(56, 44));
    }
    scan.show();
    QVERIFY(NevraTest::WaitExposed(&scan));
    for (int page = 0; page < pages->count(); ++page) {
        pages->setCurrentIndex(page);
        QWidget* shown = pages->currentWidget();
        std::vector<QRect> taken;
        for (const Bounds& b : bounds) {
            if (b.page != page) {
                continue;
            }
            auto* w = scan.findChild<QWidget*>(b.name);
            const QRect at(w->mapTo(shown, QPoint(0, 0)), w->size());
            const QString what = QString("page %1, %2 at %3,%4 %5x%6")
                                     .arg(page).arg(b.name).arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height());
            QVERIFY2(w->isVisible(), qPrintable(what));
            QVERIFY2(shown->rect().contains(at), qPrintable(what));
            QVERIFY2(w->width() >= b.least.width() && w->height() >= b.least.height() &&
                         w->width() <= b.most.width() && w->height() <= b.most.height(),
                     qPrintable(what));
            // The download code lies inside its frame, on purpose.
            if (QString(b.name) != "qrCodeContainer") {
                for (const QRect& other : taken) {
                    QVERIFY2(!other.intersects(at), qPrintable(what));
                }
            }
            taken.push_back(at);
        }
    }
    // The scan code stays square: it is drawn from its width alone.
    auto* code = scan.findChild<QWidget*>("qrCodeScan");
    QCOMPARE(code->width(), code->height());
}

void LookTest::MessageBoxCloseButton()
{
    // The close button at the right end of the title row: 46 x 32, one pixel in from the panel's
    // right edge; a soft ground under the pointer, darker while pressed, which in the shadow form
    // leaves the panel's rounded corner round; a click closes the box.
    struct Case { bool shadow; const char* images; const char* golden; };
    const Case cases[] = {{false, "msg_close", "box-trust-plain"}, {true, "msg_shadow_close", "box-trust-shadow"}};
    for (const Case& c : cases) {
        Shadow::useShadow = c.shadow;
        MessageBox box;
        box.SetMessageText(QString::fromUtf8("Pixel\n想要连接您的电脑"));
        box.SetBtnText(QString::fromUtf8("拒绝"), QString::fromUtf8("允许"));
        box.ShowTrust();
        box.show();
        QVERIFY(NevraTest::WaitExposed(&box));
        QTest::qWait(50);
        // The trust question as it first shows: the check box empty, both answers.
        QVERIFY2(Goldens().LooksLike(c.golden, Picture(&box)), c.golden);
        QWidget* panel = box.findChild<QWidget*>("widget_bg");
        auto* close = box.findChild<QPushButton*>("m_btnClose");
        QVERIFY(close != nullptr);
        QCOMPARE(close->size(), QSize(46, 32));
        QCOMPARE(close->mapTo(panel, QPoint(0, 0)), QPoint(panel->width() - 1 - 46, 0));
        for (const char* state : {"_normal", "_hover", "_pressed", "_disabled"}) {
            QCOMPARE(QImage(QString(":/res/%1%2").arg(c.images, state)).size(), QSize(46, 32));
        }
        const QPoint ground(4, 28);                     // left of the cross, clear of the corner
        const QPoint corner(45, 0);                     // under the panel's top-right corner
        const QColor panelColour(247, 247, 247);
        QCOMPARE(OnScreen(&box, close, ground), panelColour);
        MovePointer(close->mapToGlobal(QPoint(23, 16)));
        QTRY_COMPARE_WITH_TIMEOUT(OnScreen(&box, close, ground), QColor("#E6E6E6"), NevraTest::Scaled(5000));
        // With shadows the panel's corner stays see-through: the shadow over the grey backdrop,
        // not the button's ground.
        QCOMPARE(OnScreen(&box, close, corner) == QColor("#E6E6E6"), !c.shadow);
        NevraTest::RunCommand("xdotool mousedown 1 2>/dev/null");
        QTRY_COMPARE_WITH_TIMEOUT(OnScreen(&box, close, ground), QColor("#D6D6D6"), NevraTest::Scaled(5000));
        QCOMPARE(OnScreen(&box, close, corner) == QColor("#D6D6D6"), !c.shadow);
        QVERIFY(box.isVisible());
        NevraTest::RunCommand("xdotool mouseup 1 2>/dev/null");
        QTRY_VERIFY_WITH_TIMEOUT(box.isHidden(), NevraTest::Scaled(5000));
    }
}

void LookTest::MirrorBarButtons()
{
    // Each bar's buttons in their order (left to right, top to bottom), at their sizes, with
    // pictures of their own drawn at those sizes in all four states; none takes the focus.
    struct Button { const char* name; const char* image; };
    // `rotation`: the picture's turn that shows a docked bar.
    struct Bar { const char* what; QWidget* bar; QSize size; std::vector<Button> buttons; bool down; int rotation; };
    PivoraWinView view;
    view.SlotSetRotation(0, 0.75, 360, 480);
    view.show();
    QVERIFY(NevraTest::WaitExposed(&view));
    QWidget* floatTitle = nullptr;
    QWidget* floatSide = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "floatTitlebar") floatTitle = w;
        if (w->objectName() == "floatToolbar") floatSide = w;
    }
    QVERIFY(floatTitle != nullptr && floatSide != nullptr);
    auto* docked = view.findChild<Titlebar*>();
    auto* bottom = view.findChild<ToolbarVertical*>();
    ToolbarHorizontal* side = nullptr;
    for (auto* bar : view.findChildren<ToolbarHorizontal*>()) {
        if (qobject_cast<ToolbarVertical*>(bar) == nullptr) side = bar;
    }
    QVERIFY(docked != nullptr && bottom != nullptr && side != nullptr);
    const std::vector<Button> title = {{"btnMinimize", "min"}, {"btnMaximize", "max"}, {"btnClose", "mirror_close"}};
    const Bar bars[] = {
        {"title bar", docked, QSize(46, 32), title, false, 0},
        {"floating title bar", floatTitle, QSize(46, 32), title, false, 0},
        {"bottom bar", bottom, QSize(72, 20), {{"btnBack", "back"}, {"btnHome", "home"}, {"btnTask", "multitask"}}, false, 0},
        {"side bar", side, QSize(20, 62), {{"btnTask", "multitask_h"}, {"btnHome", "home_h"}, {"btnBack", "back_h"}}, true, 1},
        {"floating side bar", floatSide, QSize(28, 72),
         {{"btnTask", "multitask_h_max"}, {"btnHome", "home_h_max"}, {"btnBack", "back_h_max"}}, true, 1},
    };
    for (const Bar& bar : bars) {
        view.SlotSetRotation(bar.rotation, 0.75, 360, 480);
        if (bar.bar->isWindow()) {
            bar.bar->show();
        }
        QVERIFY(NevraTest::WaitExposed(bar.bar->window()));
        NEVRA_TRY_VERIFY2(bar.bar->isVisible(), bar.what);
        int last = -1;
        for (const Button& b : bar.buttons) {
            const QString what = QString("%1: %2").arg(bar.what, b.name);
            auto* button = bar.bar->findChild<QPushButton*>(b.name);
            QVERIFY2(button != nullptr && button->isVisible(), qPrintable(what));
            QVERIFY2(button->size() == bar.size, qPrintable(what));
            QVERIFY2(button->focusPolicy() == Qt::NoFocus, qPrintable(what));
            QVERIFY2(button->styleSheet().contains(QString("url(:/res/%1_normal)").arg(b.image)), qPrintable(what));
            for (const char* state : {"_normal", "_hover", "_pressed", "_disabled"}) {
                QVERIFY2(QImage(QString(":/res/%1%2").arg(b.image, state)).size() == bar.size, qPrintable(what));
            }
            const QPoint at = button->mapTo(bar.bar, QPoint(0, 0));
            QVERIFY2((bar.down ? at.y() : at.x()) > last, qPrintable(what));
            last = bar.down ? at.y() : at.x();
        }
        if (bar.bar->isWindow()) {
            bar.bar->hide();
        }
    }
    // The title at 12 pixels, bold, with a letter spacing of 1.
    for (QWidget* bar : {static_cast<QWidget*>(docked), floatTitle}) {
        QLabel* label = nullptr;
        for (QLabel* l : bar->findChildren<QLabel*>()) {
            if (l->text() == "Synqora") label = l;
        }
        QVERIFY(label != nullptr);
        QCOMPARE(label->font().pixelSize(), 12);
        QCOMPARE(label->font().letterSpacing(), 1.0);
        QCOMPARE(label->font().letterSpacingType(), QFont::AbsoluteSpacing);
    }
    view.SlotProcessClose();
}

void LookTest::DragImageForm()
{
    // The picture that follows a file dragged out of the phone: a frameless tool window of its
    // own, 50 x 50, showing the drag artwork.
    PivoraWinView view;
    auto* image = view.findChild<DragImage*>("DragImage");
    QVERIFY(image != nullptr);
    QCOMPARE(image->parentWidget(), &view);
    QCOMPARE(image->windowTitle(), QString("Dialog"));
    QCOMPARE(image->windowFlags() & (Qt::Tool | Qt::FramelessWindowHint), Qt::Tool | Qt::FramelessWindowHint);
    QCOMPARE(image->property("useStyleWindowManager").toBool(), false);
    QCOMPARE(image->property("useStyleWindowManager").isValid(), true);
    QCOMPARE(image->minimumSize(), QSize(50, 50));
    QCOMPARE(image->maximumSize(), QSize(50, 50));
    image->move(300, 300);
    image->show();
    QVERIFY(NevraTest::WaitExposed(image));
    QCOMPARE(image->geometry(), QRect(300, 300, 50, 50));
    // Its look: the artwork itself, over the dialog's own ground where the artwork is clear.
    QImage art(":/res/drag");
    QCOMPARE(art.size(), QSize(50, 50));
    const QImage shown = image->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage ground = [&] {
        QImage g(50, 50, QImage::Format_ARGB32);
        g.fill(image->palette().color(QPalette::Window));
        QPainter p(&g);
        p.drawImage(0, 0, art);
        return g;
    }();
    int differing = 0;
    for (int y = 0; y < 50; ++y) {
        for (int x = 0; x < 50; ++x) {
            const QRgb a = shown.pixel(x, y);
            const QRgb b = ground.pixel(x, y);
            if (qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b)) > 24) {
                ++differing;
            }
        }
    }
    QVERIFY2(differing == 0, qPrintable(QString("%1 pixels differ").arg(differing)));
    image->close();
}

namespace {
// Every label that the window shows holds its whole text.
void ExpectWholeTexts(QWidget* window, const QString& where)
{
    QVERIFY(NevraTest::WaitExposed(window));
    const QStringList clipped = NevraTest::ClippedLabels(window);
    QVERIFY2(clipped.isEmpty(), qPrintable(where + ": " + clipped.join("; ")));
}
} // namespace

void LookTest::LabelsShowTheirText()
{
    QUtils::SetDownloadUrl("https://example.invalid/pivora/download");
    // Every message box the program shows, with its buttons; the trust question with a long
    // phone name.
    struct Box { const char* text; bool warning; const char* left; const char* right; bool trust; };
    const Box boxes[] = {
        {"暂不兼容您的网卡\n使用中可能出现兼容性问题", true, "确定", "", false},
        {"您的网卡不支持创建Wi-Fi 5G频段\n请使用兼容网卡", true, "确定", "", false},
        {"未检测到Wi-Fi网卡！\n请联系厂家或服务商", true, "确定", "", false},
        {"您的WIFI开关未打开\n请打开后重新点击“开始投屏”", true, "确定", "", false},
        {"缺少软件运行所需的依赖包\n请联系操作系统厂商获取", true, "确定", "", false},
        {"系统无响应，请重新启动Tavlio助手", true, "确定", "", false},
        {"蓝牙异常，投屏后不支持\n中文键盘输入及音频切换\n建议开启蓝牙，刷新二维码重连", true, "确定", "", false},
        {"您所使用的设备无蓝牙功能\n将无法使用中文键盘输入和音频切换", true, "确定", "", false},
        {"蓝牙开启异常，请关闭重试！", true, "确定", "", false},
        {"手机端Tavlio助手APP版本过低\n请下载最新版本", true, "确定", "", false},
        {"投屏中断，请检查手机端Tavlio助手是否异常", true, "确定", "", false},
        {"网络异常，请重新连接", true, "确定", "", false},
        {"Galaxy S24 Ultra\n想要连接您的电脑", false, "拒绝", "允许", true},
        {"是否退出？", false, "取消", "退出", false},
    };
    for (bool shadow : {false, true}) {
        Shadow::useShadow = shadow;
        const QString form = shadow ? ", shadow" : "";
        PivoraScan scan;
        scan.SetQRCodeText("WIFI:S:pivora-test;T:WPA;P:12345678;;");
        scan.SetPinCode("048213");
        scan.SetTickInterval(600000);
        scan.show();
        // Each page as the user or the mirror window reaches it.
        struct Page { const char* name; std::function<void()> reach; };
        const Page pages[] = {
            {"scan", [&] { scan.ShowScan(); }},
            {"download", [&] { scan.findChild<QPushButton*>("btnDownload")->click(); }},
            {"PIN", [&] { scan.SlotEnterPin(); }},
            {"success", [&] { scan.ShowSuccess(); }},
            {"guide welcome", [&] { scan.ShowGuide(); }},
            {"guide download", [&] { scan.findChild<QPushButton*>("start")->click(); }},
            {"guide connect", [&] { scan.findChild<QPushButton*>("next")->click(); }},
            {"guide help", [&] { scan.findChild<QPushButton*>("next2")->click(); }},
        };
        for (const Page& p : pages) {
            p.reach();
            ExpectWholeTexts(&scan, p.name + form);
        }
        for (const Box& b : boxes) {
            MessageBox box(&scan);
            if (b.warning) {
                box.SetWarning();
            }
            box.SetMessageText(QString::fromUtf8(b.text));
            box.SetBtnText(QString::fromUtf8(b.left), QString::fromUtf8(b.right));
            if (b.trust) {
                box.ShowTrust();
            }
            box.show();
            ExpectWholeTexts(&box, QString::fromUtf8(b.text) + form);
        }
        if (QTest::currentTestFailed()) {
            return;
        }
    }
}

void LookTest::ShadowsFollowCompositor()
{
    // openbox composites nothing: a transparent margin would show black, so no shadows.
    QVERIFY(!Shadow::IsShadowEffectEnable());
    const pid_t compositor = NevraTest::SpawnTied({"xcompmgr"});
    QVERIFY(compositor > 0);
    QTRY_VERIFY_WITH_TIMEOUT(Shadow::IsShadowEffectEnable(), NevraTest::Scaled(20000));
    Shadow::Init();
    QVERIFY(Shadow::useShadow);
    // With a compositing manager the shadow forms are what the screen shows: xcompmgr fills a
    // root without a picture with the same mid-grey as the golden pictures' backdrop.
    struct Case { const char* golden; std::function<QWidget*()> make; QRect window; QRect panel; };
    const Case cases[] = {
        {"scan-shadow", [] { return new PivoraScan; }, QRect(759, 266, 400, 546), QRect(779, 286, 360, 506)},
        {"progress-shadow",
         [] {
             auto* dialog = new FileSharePercent;
             dialog->SetPercentValue(40);
             dialog->MoveToCenter(QRect(0, 0, 1920, 1080));
             return dialog;
         },
         QRect(780, 480, 360, 120), QRect(800, 500, 320, 80)},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QWidget> window(c.make());
        window->show();
        CheckForm(c.golden, window.get(), true, c.window, c.panel);
        if (QTest::currentTestFailed()) {
            break;
        }
        // The compositor draws the window a little after it is mapped.
        const QRect r = window->geometry();
        QTRY_VERIFY_WITH_TIMEOUT(NevraTest::ImageDifference(Goldens().Golden(c.golden),
            QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage()) <=
            Goldens().Tolerance(), NevraTest::Scaled(10000));
    }
    ::kill(compositor, SIGTERM);
    NevraTest::WaitForExit(compositor);
    QTRY_VERIFY_WITH_TIMEOUT(!Shadow::IsShadowEffectEnable(), NevraTest::Scaled(20000));
}

void LookTest::RawRequestsLeaveWhatIsNotAWindowAlone()
{
    // An id that names no X window (gone, never made, none) fails the raw requests on the server:
    // the program goes on, and a handler the application set for its own errors neither gets the
    // helpers' nor misses its own.
    XErrorWatch watch;
    const unsigned long ids[] = {watch.GoneWindow(), 0, 0x1fffffffUL};
    for (unsigned long id : ids) {
        RawxWindowOpt::SetInputShape(id, QRect(10, 10, 100, 50));
        RawxWindowOpt::SetInputShape(id, QRect());
        RawxWindowOpt::ActivexWindow(static_cast<int>(id));
    }
    QVERIFY(!RawxWindowOpt::IsCompositingManagerRunning());
    QCOMPARE(watch.Others(), 0);
    watch.FailOnce();
    QCOMPARE(watch.Own(), 1);
    // A real window still takes its shape.
    QWidget window;
    window.resize(200, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    RawxWindowOpt::SetInputShape(window.winId(), QRect(10, 10, 100, 50));
    QCOMPARE(ShapeWatch::InputShape(window.winId()), QVector<QRect>{QRect(10, 10, 100, 50)});
    QCOMPARE(watch.Others(), 0);
}

int main(int argc, char** argv)
{
    return PivoraTest::RunOnPrivateDisplay<SingleApplication, LookTest>(argc, argv, 1920, 1080);
}

#include "look_test.moc"
