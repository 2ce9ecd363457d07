// Logic of the assistant's widgets that needs no window manager: document links, the message
// box, the dragging band of the frameless windows, the save-folder check, and that every label
// of every page shows its whole text.
#include <unistd.h>

#include <functional>

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

#include "appmanager.h"
#include "configure.h"
#include "exitwin.h"
#include "framelessdrag.h"
#include "labelfit.h"
#include "multiscreen.h"
#include "protocolwin.h"
#include "serproedit.h"
#include "shadow.h"
#include "tavlwin.h"
#include "tavmessagebox.h"
#include "tempdir.h"
#include "testutils.h"
#include "windowwaits.h"

namespace {
// Null until initTestCase fills it. The tests dereference it to build their paths, so nothing may
// use it before that; the folder then lasts until the program ends.
std::unique_ptr<NevraTest::TempDir> g_home;
}

// Qt Test runs initTestCase before the other slots and then takes these in the order declared.
// They share the HOME folder and the static Shadow::useShadow, which the tests that set it put
// back to false at their end.
class WidgetsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void LinksInText();
    void LinkFoundWhereClicked();
    void SecondDocumentReplacesFirst();
    void MessageTextSplit();
    void ButtonTexts();
    void BoxCount();
    void DragBand();
    void PathLinks();
    void DeviceName();
    void LabelsShowTheirText();
    void RoundedCardsWithShadow();
    void MenuButtonAfterMenu();
    void SlimScrollBars();
};

void WidgetsTest::initTestCase()
{
    // The folder has to exist before its path goes into HOME. The final 1 in setenv replaces a
    // HOME inherited from the caller; with 0 the inherited one would stay.
    g_home = std::make_unique<NevraTest::TempDir>();
    ::setenv("HOME", g_home->Path().c_str(), 1);
}

void WidgetsTest::LinksInText()
{
    SerProEdit view;
    struct Case {
        const char* html;
        const char* result;
    };
    // Punctuation that ends a sentence stays outside the link ("x." links only up to "x"), while a
    // "?" within the address belongs to it. Only http and https become links, and the text between
    // two addresses is kept.
    const Case cases[] = {
        {"<p>no address here</p>", "<p>no address here</p>"},
        {"see https://a.example/x.", "see <a href='https://a.example/x'><span style='text-decoration:none'>"
                                     "https://a.example/x</span></a>."},
        {"http://b.example?q=1!", "<a href='http://b.example?q=1'><span style='text-decoration:none'>"
                                  "http://b.example?q=1</span></a>!"},
        {"ftp://c.example", "ftp://c.example"},
        {"x https://d.example y http://e.example/", "x <a href='https://d.example'><span style='text-decoration:none'>"
                                                    "https://d.example</span></a> y <a href='http://e.example/'>"
                                                    "<span style='text-decoration:none'>http://e.example/</span></a>"},
    };
    for (const Case& c : cases) {
        QCOMPARE(view.ProcessHtmlLinkUrl(c.html), QString(c.result));
    }
}

void WidgetsTest::LinkFoundWhereClicked()
{
    std::string doc = *g_home / "doc.html";
    // The addresses stand in different paragraphs, so their ranges have to count from the start of
    // the document. In plain text "Title" and its break take 6 characters, the second line and its
    // break 20, and "Read " 5, so the first address starts at 31 and, being 23 long, ends before
    // 54.
    QVERIFY(NevraTest::WriteFile(doc, "<h3>Title</h3><p>First line of text.</p><p>Read https://f.example/terms now.</p>"
                                      "<p>Another paragraph, then http://g.example/more at the end.</p>"));
    SerProEdit view;
    view.resize(500, 300);
    view.show();
    view.InitUi(QString::fromStdString(doc));
    QCOMPARE(view.Links().size(), 2);
    QString plain = view.toPlainText();
    for (const SerProEdit::UrlElem& link : view.Links()) {
        // The recorded range is where the address shows in the view.
        QCOMPARE(plain.mid(link.start, link.end - link.start), link.url);
        QTextCursor cursor(view.document());
        // The end is exclusive, so the middle is well inside the address: (31 + 54) / 2 = 42 for
        // the first link. A position at either edge could map to a point beside the link.
        cursor.setPosition((link.start + link.end) / 2);
        QPoint inside = view.cursorRect(cursor).center();
        QCOMPARE(view.LinkAt(inside), link.url);
    }
    QTextCursor title(view.document());
    // Position 2 is inside the heading "Title", which has no address. QString() compares equal to
    // any empty string, so a null and an empty answer both pass.
    title.setPosition(2);
    QCOMPARE(view.LinkAt(view.cursorRect(title).center()), QString());
}

void WidgetsTest::SecondDocumentReplacesFirst()
{
    std::string first = *g_home / "first.html";
    std::string second = *g_home / "second.html";
    QVERIFY(NevraTest::WriteFile(first, "<p>alpha https://h.example</p>"));
    QVERIFY(NevraTest::WriteFile(second, "<p>beta</p>"));
    SerProEdit view;
    view.InitUi(QString::fromStdString(first));
    view.clear();
    view.InitUi(QString::fromStdString(second));
    QCOMPARE(view.toPlainText(), QString("beta"));
    // The second document has no address, so an entry found here could only be left over from the
    // first one.
    QVERIFY(view.Links().isEmpty());
    view.clear();
    view.InitUi(QString::fromStdString(first));
    QCOMPARE(view.toPlainText(), QString("alpha https://h.example"));
    QCOMPARE(view.Links().size(), 1);
    // A document that cannot be opened leaves the view as it was.
    view.InitUi(QString::fromStdString(*g_home / "missing.html"));
    // There is no clear() before this InitUi, unlike the earlier ones, so the unchanged text shows
    // that a failed load neither empties nor replaces the content.
    QCOMPARE(view.toPlainText(), QString("alpha https://h.example"));
}

void WidgetsTest::MessageTextSplit()
{
    struct Case {
        const char* text;
        const char* headline;
        const char* message;
    };
    // The text is cut at its first line break only: later breaks stay in the message, a leading
    // break gives an empty headline, and a text without a break is all headline.
    const Case cases[] = {
        {"one\ntwo\nthree", "one", "two\nthree"},
        {"\nonly message", "", "only message"},
        {"only headline\n", "only headline", ""},
        {"no break", "no break", ""},
    };
    for (const Case& c : cases) {
        TavMessageBox box;
        box.SetMessageText(QString::fromUtf8(c.text));
        // The labels are found by object name. If one is renamed, findChild returns null and the
        // test crashes here instead of reporting a mismatch.
        QCOMPARE(box.findChild<QLabel*>("textMsgWarn")->text(), QString::fromUtf8(c.headline));
        QCOMPARE(box.findChild<QLabel*>("textMsg")->text(), QString::fromUtf8(c.message));
    }
}

void WidgetsTest::ButtonTexts()
{
    TavMessageBox single;
    single.SetBtnText("确定", "");
    // isHidden() is asked because the box has not been shown: isVisible() would be false for both
    // buttons, whatever SetBtnText did. An empty left text is what hides the button.
    QVERIFY(single.findChild<QPushButton*>("btnLeft")->isHidden());
    QCOMPARE(single.findChild<QPushButton*>("btnRight")->text(), QString("确定"));

    TavMessageBox two;
    // The spies have to exist before the click, since they record only what is emitted after they
    // are made.
    QSignalSpy left(&two, &TavMessageBox::SignalLeftBtnClick);
    QSignalSpy right(&two, &TavMessageBox::SignalRightBtnClick);
    two.SetBtnText("取消", "确定");
    QVERIFY(!two.findChild<QPushButton*>("btnLeft")->isHidden());
    two.show();
    two.findChild<QPushButton*>("btnRight")->click();
    QCOMPARE(right.count(), 1);
    QCOMPARE(left.count(), 0);
    QVERIFY(!two.isVisible());
    // The title bar's close button reports neither button.
    two.show();
    two.findChild<QPushButton*>("btnClose")->click();
    // The 1 is the earlier click on the right button; closing through the title bar must add
    // nothing to either count.
    QCOMPARE(right.count() + left.count(), 1);
}

void WidgetsTest::BoxCount()
{
    // The count covers the whole program, so this also needs every box of the earlier tests to be
    // gone.
    QCOMPARE(TavMessageBox::GetWindCount(), 0);
    {
        TavMessageBox outer;
        // The inner box is declared after its parent and so is destroyed first. The other way
        // round, the parent would delete a child that lives on the stack.
        TavMessageBox inner(&outer);
        QCOMPARE(TavMessageBox::GetWindCount(), 2);
    }
    QCOMPARE(TavMessageBox::GetWindCount(), 0);
}

void WidgetsTest::DragBand()
{
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    // The margin of 1 puts the panel at (1, 1) in the window, which leaves a one-pixel strip
    // around it. The case with x = -1 falls on that strip, at window column 0, and must still
    // drag.
    layout->setContentsMargins(1, 1, 1, 1);
    auto* panel = new QWidget;
    layout->addWidget(panel);
    window.resize(302, 170);
    window.show();
    QVERIFY(NevraTest::WaitExposed(&window));
    struct Case {
        QPoint inPanel;
        Qt::MouseButton button;
        bool drags;
    };
    // The message box's band: less than 32 pixels below the panel's top and 300 right of its left.
    const Case cases[] = {
        {{299, 31}, Qt::LeftButton, true},  {{299, 32}, Qt::LeftButton, false},
        {{300, 31}, Qt::LeftButton, false}, {{10, 10}, Qt::RightButton, false},
        {{-1, 5}, Qt::LeftButton, true},
    };
    for (const Case& c : cases) {
        // 31 and 299 are the last row and column that still drag: (299, 31) does, (299, 32) and
        // (300, 31) do not. A new object for each case keeps one press from affecting the next.
        FramelessDrag drag(&window, layout, panel, 31, 299);
        // The press is given in window coordinates, so the panel's position is added: (299, 31) in
        // the panel becomes (300, 32) in the window.
        QPoint local = panel->pos() + c.inPanel;
        QMouseEvent press(QEvent::MouseButtonPress, local, window.mapToGlobal(local), c.button, c.button, Qt::NoModifier);
        QCOMPARE(drag.Press(press), c.drags);
    }
}

void WidgetsTest::PathLinks()
{
    std::string real = *g_home / "real/inner";
    NevraTest::RunCommand("mkdir -p '" + real + "'");
    ::symlink((*g_home / "real").c_str(), (*g_home / "alias").c_str());
    struct Case {
        std::string path;
        bool link;
    };
    // "alias" points to "real", so "alias/inner" is the same folder as the first case and differs
    // only in the way to it. Looking at the last component alone would miss that link.
    const Case cases[] = {
        {real, false},
        {*g_home / "alias/inner", true},  // a real folder below a link
        {*g_home / "alias", true},
        {"relative-name", false},         // no "/" at all: the check still ends
        {"relative/name", false},
        {"/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        QVERIFY2(MultiScreen::PathHasLink(QString::fromStdString(c.path)) == c.link, c.path.c_str());
    }
}

void WidgetsTest::DeviceName()
{
    Configure* config = Singleton<Configure>::GetInstance();
    // The file is written before the page is built, because the box is checked straight after
    // construction, with no call in between to load the name.
    QVERIFY(NevraTest::WriteFile(config->GetIniPath(), "[Pivora]\ndevicename=my pc\n"));
    MultiScreen page;
    auto* box = page.findChild<QLineEdit*>("ComputerNameEdit");
    // A stored name outside the pattern (a blank) gives way to the default, which is stored.
    QCOMPARE(box->text(), QString("Pivora"));
    QCOMPARE(config->GetPCDeviceName(), std::string("Pivora"));
    struct Case {
        const char* typed;
        const char* kept;
    };
    // The order matters, as each case starts from the name the one before it left: the empty input
    // expects "Study-PC_2" from the previous row. The six ideographs take 18 bytes in UTF-8, 3
    // each, so one has to go.
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO"},  // 15 characters at most
        {"书房里的电脑", "书房里的电"},           // and 15 bytes: five ideographs
        {"Study-PC_2", "Study-PC_2"},
        {"", "Study-PC_2"},                        // an empty box keeps the name in force
    };
    for (const Case& c : cases) {
        page.ClickNameEditBtn();
        QVERIFY(box->isEnabled());
        box->setText(QString::fromUtf8(c.typed));
        // setText() emits neither textEdited nor editingFinished, so both slots are called by
        // hand, in the order in which typing would reach them.
        page.ComputerNameTextEdited(QString::fromUtf8(c.typed));
        page.ComputerNameEditEditingFinished();
        QCOMPARE(box->text(), QString::fromUtf8(c.kept));
        QVERIFY(!box->isEnabled());
        QCOMPARE(config->GetPCDeviceName(), std::string(c.kept));
    }
}

namespace {
// Every label that the window shows holds its whole text.
void ExpectWholeTexts(QWidget* window, const char* where)
{
    window->show();
    // A failing check returns from this helper only, and the caller carries on; that is why the
    // caller asks currentTestFailed() itself.
    QVERIFY(NevraTest::WaitExposed(window));
    const QStringList clipped = NevraTest::ClippedLabels(window);
    QVERIFY2(clipped.isEmpty(), qPrintable(QString("%1: %2").arg(where, clipped.join("; "))));
}
} // namespace

void WidgetsTest::LabelsShowTheirText()
{
    // The message boxes of the feature page, with their buttons.
    struct Box { const char* text; bool warning; const char* left; const char* right; };
    const Box boxes[] = {
        {"可执行文件损坏，无法使用Synqora\n请卸载重装", true, "确定", ""},
        {"选择文件夹不存在，请重新选择", false, "确定", ""},
        {"选择文件夹权限不对，请重新选择", false, "确定", ""},
        {"选择文件夹包含快捷方式，请重新选择", false, "确定", ""},
        {"清除全部信任设备后，\n下次投屏时需要手机重新确认连接", false, "取消", "确定"},
        {"清除信任设备失败\n请稍后重试", true, "确定", ""},
    };
    // The flag is set before any window of the pass is built, so each window sees one value from
    // its construction on.
    for (bool shadow : {false, true}) {
        Shadow::useShadow = shadow;
        ProtocolWin agreement;
        ExpectWholeTexts(&agreement, "agreement");

        TavlWin main;
        ExpectWholeTexts(&main, "feature page");
        auto* page = main.findChild<MultiScreen*>();
        QVERIFY(page != nullptr);
        // The page gets the running event directly, so the test itself starts no cast program. The
        // stopped event below ends that state before the next page is checked.
        page->ProcessEvent(AppManager::CAST_APP, AppManager::EVENT_RUNNING);
        ExpectWholeTexts(&main, "feature page while casting");
        page->ProcessEvent(AppManager::CAST_APP, AppManager::EVENT_STOPPED);
        page->ClickNameEditBtn();
        ExpectWholeTexts(&main, "device name being edited");
        // Ends the editing begun by ClickNameEditBtn, so the help page is not opened with the name
        // box still enabled.
        page->ComputerNameEditEditingFinished();
        page->ClickHelpBtn();
        ExpectWholeTexts(&main, "help page");
        page->ClickNewHandBtn();
        ExpectWholeTexts(&main, "beginner's guide");
        page->ClickCommonProblemBtn();
        ExpectWholeTexts(&main, "common questions");
        main.ShowSetWin();
        ExpectWholeTexts(&main, "settings");
        main.ShowAboutWin();
        ExpectWholeTexts(&main, "about page");
        main.findChild<QPushButton*>("proBtn")->click();
        ExpectWholeTexts(&main, "service agreement");
        main.ShowExitWin();
        auto* exit = main.findChild<ExitWin*>();
        QVERIFY(exit != nullptr);
        ExpectWholeTexts(exit, "exit confirmation");
        exit->hide();
        for (const Box& b : boxes) {
            TavMessageBox box(&main);
            if (b.warning) {
                box.SetWarning();
            }
            box.SetMessageText(QString::fromUtf8(b.text));
            box.SetBtnText(QString::fromUtf8(b.left), QString::fromUtf8(b.right));
            ExpectWholeTexts(&box, b.text);
        }
        // After a failure the second form is not tried. It is a break and not a return so that
        // useShadow is still reset below.
        if (QTest::currentTestFailed()) {
            break;
        }
    }
    Shadow::useShadow = false;
}

namespace {
// The window drawn over a mid-grey backdrop. With shadows, at each corner of the card the shadow
// over the backdrop shows, not the card's colour.
void ExpectRoundedCard(QWidget* window, const QString& where)
{
    // This format has no alpha channel, so translucent parts of the window are blended with the
    // grey and each pixel read later is a final colour.
    QImage picture(window->size(), QImage::Format_RGB32);
    picture.fill(QColor(128, 128, 128));
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, window->grab());
    painter.end();
    // geometry() is relative to the card's parent, so it fits the picture only while the card is a
    // direct child of the window.
    const QRect card = window->findChild<QWidget*>("widget_bg")->geometry();
    QVERIFY2(qGray(picture.pixel(card.center())) > 200, qPrintable(where));
    // Two pixels in from each corner, both ways, lies inside the card's rectangle but outside its
    // rounded edge. A square corner would show the card's light colour, above 200, while a shadow
    // can only leave the backdrop's 128 or darken it.
    const QPoint inset[] = {card.topLeft() + QPoint(2, 2), card.topRight() + QPoint(-2, 2),
                            card.bottomLeft() + QPoint(2, -2), card.bottomRight() + QPoint(-2, -2)};
    for (const QPoint& corner : inset) {
        QVERIFY2(qGray(picture.pixel(corner)) <= 128,
                 qPrintable(QString("%1: corner %2,%3").arg(where).arg(corner.x()).arg(corner.y())));
    }
}
} // namespace

void WidgetsTest::RoundedCardsWithShadow()
{
    Shadow::useShadow = true;
    ProtocolWin agreement;
    TavlWin main;
    ExitWin exit(nullptr);
    const QSize bigCard(896, 504);
    for (QWidget* window : {static_cast<QWidget*>(&agreement), static_cast<QWidget*>(&main)}) {
        // The offscreen screen is smaller than the big windows, which then keep no shadow margin:
        // the card gets its own size inside the margin, as on a desktop.
        window->layout()->setContentsMargins(Shadow::MARGIN, Shadow::MARGIN, Shadow::MARGIN, Shadow::MARGIN);
        window->resize(bigCard + QSize(2 * Shadow::MARGIN, 2 * Shadow::MARGIN));
    }
    struct Step { const char* where; QWidget* window; std::function<void()> reach; };
    auto* page = main.findChild<MultiScreen*>();
    QVERIFY(page != nullptr);
    // The steps build on each other: the help page goes back through ShowMain because the settings
    // are open, the guide is opened from the help page, and the agreement's button needs the about
    // page.
    const Step steps[] = {
        {"agreement", &agreement, [] {}},
        {"exit confirmation", &exit, [] {}},
        {"feature page", &main, [] {}},
        {"settings", &main, [&] { main.ShowSetWin(); }},
        {"help page", &main, [&] { main.ShowMain(); page->ClickHelpBtn(); }},
        {"beginner's guide", &main, [&] { page->ClickNewHandBtn(); }},
        {"about page", &main, [&] { main.ShowAboutWin(); }},
        {"service agreement", &main, [&] { main.findChild<QPushButton*>("proBtn")->click(); }},
    };
    for (const Step& s : steps) {
        s.window->show();
        QVERIFY(NevraTest::WaitExposed(s.window));
        s.reach();
        ExpectRoundedCard(s.window, s.where);
    }
    Shadow::useShadow = false;
}

void WidgetsTest::MenuButtonAfterMenu()
{
    TavlWin main;
    main.show();
    QVERIFY(NevraTest::WaitExposed(&main));
    auto* button = main.findChild<QPushButton*>("menu");
    const QImage normal = button->grab().toImage();
    // The pointer was on the button when it was clicked; the pop-up then took it, and the menu
    // closes with the pointer elsewhere.
    QTest::mouseMove(button, button->rect().center());
    // The button must look different under the pointer; otherwise the comparison with the normal
    // picture at the end would prove nothing.
    NEVRA_TRY_VERIFY(button->grab().toImage() != normal);
    main.ShowMenu();
    QWidget* popUp = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "PopUpMenu") {
            popUp = w;
        }
    }
    QVERIFY(popUp != nullptr);
    NEVRA_TRY_VERIFY(popUp->isVisible());
    // mouseMove takes coordinates of the widget it is given, so the point (84, 400) of the main
    // window goes through global coordinates into those of the pop-up.
    QTest::mouseMove(popUp, popUp->mapFromGlobal(main.mapToGlobal(QPoint(84, 400))));
    popUp->hide();
    // Qt's own record of the pointer is checked before the picture, which tells a stale hover
    // state from a mere drawing difference.
    QVERIFY(!button->underMouse());
    QCOMPARE(button->grab().toImage(), normal);
}

void WidgetsTest::SlimScrollBars()
{
    // Every document view shows the slim scroll bar of its style, 4 pixels wide, in both forms.
    for (bool shadow : {false, true}) {
        Shadow::useShadow = shadow;
        ProtocolWin agreement;
        TavlWin main;
        auto* page = main.findChild<MultiScreen*>();
        QVERIFY(page != nullptr);
        struct View { const char* where; QWidget* window; std::function<void()> reach; };
        const View views[] = {
            {"agreement", &agreement, [] {}},
            {"beginner's guide", &main, [&] { page->ClickHelpBtn(); page->ClickNewHandBtn(); }},
            {"service agreement", &main, [&] {
                main.ShowAboutWin();
                main.findChild<QPushButton*>("proBtn")->click();
            }},
        };
        for (const View& v : views) {
            v.window->show();
            QVERIFY(NevraTest::WaitExposed(v.window));
            v.reach();
            SerProEdit* view = nullptr;
            // The main window can hold several document views, one for each page that has one; the
            // visible one belongs to the page just opened.
            for (SerProEdit* candidate : v.window->findChildren<SerProEdit*>()) {
                if (candidate->isVisible()) {
                    view = candidate;
                }
            }
            QVERIFY2(view != nullptr, v.where);
            QScrollBar* bar = view->verticalScrollBar();
            // The bar has to be visible before its width is read, as a hidden one may not have
            // been laid out yet.
            NEVRA_TRY_VERIFY2(bar->isVisible(), v.where);
            QVERIFY2(bar->width() == 4, qPrintable(QString("%1: %2 pixels wide").arg(v.where).arg(bar->width())));
        }
    }
    Shadow::useShadow = false;
}

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
