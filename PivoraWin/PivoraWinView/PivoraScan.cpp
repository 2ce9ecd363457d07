/*
 * Builds the first window of a cast as a frameless panel with its own title bar above a stack of
 * eight pages. The helpers at the top make styled labels, buttons, gaps and rows, and the Build
 * functions assemble them once, in the constructor. After that the setters, Show functions and
 * slots change texts, codes and the current page index. A click either turns the page here or goes
 * out as a signal for the owner to act on. The success page starts a timer that closes the window,
 * and a close event ends with SigScanClose.
 */
#include "PivoraScan.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariant>

#include "QRCode.h"
#include "QUtils.h"
#include "framelessdrag.h"
#include "shadow.h"

namespace {

// One tick a second, because the countdown text speaks of seconds and drops by one per tick.
constexpr int TICK_MS = 1000;
constexpr int TITLE_HEIGHT = 44;

const char* const LINK_STYLE =
    "QPushButton{color:#2B6FF2;background:transparent;border:none;}"
    "QPushButton:hover{color:#3E80FF;}QPushButton:pressed{color:#1953C4;}";
// The %1 inside the first rule has to be filled before use, so buttons take this style through
// BlueStyle.
const char* const BLUE_STYLE =
    "QPushButton{color:white;background-color:#2B6FF2;border:none;border-radius:16px;%1}"
    "QPushButton:hover{background-color:#3E80FF;}QPushButton:pressed{background-color:#1953C4;}";
const char* const GREY_STYLE = "QPushButton{color:#8E8E8E;background:transparent;border:none;}";
const char* const TITLE_COLOUR = "#1F1F1F";
const char* const TIP_COLOUR = "#6D6D6D";
const char* const SCAN_TIP_COLOUR = "#A9A9A9";
// %1 takes the seconds left. The bytes are UTF-8, so they go through QString::fromUtf8 before arg.
const char* const COUNTDOWN_TEXT = "倒计时%1秒后窗口自动关闭";

// Passed to QUtils::SetFont as its kind. The buttons that show no text pass 0 instead.
enum Weight { NORMAL = 1, BOLD = 2 };

// A centred label of fixed text. Only our own texts in <html> are read as markup; anything else
// shows exactly as written.
QLabel* Label(const char* name, const char* text, int kind, int px, int spacing, const char* colour,
              QWidget* parent)
{
    const QString content = QString::fromUtf8(text);
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // QLabel would otherwise guess the format from the content. The format stays with the label,
    // so a later setText, such as a new PIN, is still read in the mode chosen here.
    label->setTextFormat(content.startsWith("<html>") ? Qt::RichText : Qt::PlainText);
    label->setText(content);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString("color:%1;").arg(colour));
    QUtils::SetFont(label, kind, px, spacing);
    return label;
}

QPushButton* Button(const char* name, const char* text, const QString& style, int kind, int px, int spacing,
                    QWidget* parent)
{
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setObjectName(name);
    button->setStyleSheet(style);
    // Neither a click nor Tab gives the button the keyboard focus, so Space does not press it.
    button->setFocusPolicy(Qt::NoFocus);
    QUtils::SetFont(button, kind, px, spacing);
    return button;
}

// Puts extra declarations, such as "text-align:center;", into the button's normal state; hover and
// pressed keep their own rules. An empty string just removes the placeholder.
QString BlueStyle(const char* extra = "")
{
    return QString(BLUE_STYLE).arg(extra);
}

// A picture of the compiled-in artwork.
QLabel* Picture(const char* name, const char* image, const QSize& size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setFixedSize(size);
    label->setStyleSheet(QString("border-image:url(%1);").arg(image));
    return label;
}

// The frame around a download code: the code sits 19 pixels inside it.
QWidget* CodeFrame(const char* name, QRCode* code, QWidget* parent)
{
    auto* frame = new QWidget(parent);
    frame->setObjectName(name);
    // 224 less a margin of 19 on both sides leaves 186, the size the download codes are given.
    // Change these three numbers together.
    frame->setMinimumSize(224, 224);
    frame->setAttribute(Qt::WA_StyledBackground);
    // The selector names this one widget. Without it the border image would pass down to the code
    // inside the frame as well.
    frame->setStyleSheet(QString("#%1{border-image:url(:/res/qrcode_border);}").arg(name));
    auto* inside = new QVBoxLayout(frame);
    inside->setContentsMargins(19, 19, 19, 19);
    code->setParent(frame);
    inside->addWidget(code);
    return frame;
}

// A page's content: a horizontal layout around a column without spacing, whose items the
// expanding gaps of Gap separate.
QVBoxLayout* Column(QWidget* page)
{
    auto* around = new QHBoxLayout(page);
    around->setContentsMargins(0, 0, 0, 0);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    around->addLayout(column);
    return column;
}

// An expanding gap. Gaps of stretch 0 keep their height as long as one of stretch 1 frames the
// page and takes what is left over.
void Gap(QVBoxLayout* column, int height, int stretch = 0)
{
    column->addSpacerItem(new QSpacerItem(20, height, QSizePolicy::Minimum, QSizePolicy::Expanding));
    // The stretch is set on the item just added, which is the last one. This has to follow
    // addSpacerItem directly, or it would hit another item.
    column->setStretch(column->count() - 1, stretch);
}

// A row centred by expanding gaps on both sides.
QHBoxLayout* Row(QVBoxLayout* column, std::initializer_list<QWidget*> widgets, int spacing = 0)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing);
    row->addStretch();
    for (QWidget* w : widgets) {
        row->addWidget(w);
    }
    row->addStretch();
    column->addLayout(row);
    return row;
}

// A page's two-line title, the second line 28 pixels high at least.
void TwoLineTitle(QVBoxLayout* column, QWidget* page, const char* name, const char* first, const char* second)
{
    // The text starts with <html>, which is what makes Label read it as markup. Both lines are
    // filled in by one arg call, so a percent sign in the first is not taken for the second's
    // place.
    const QString html = QString("<html><head/><body><p style='margin:0px 0px 0px 0px'>%1</p>"
                                 "<p style='margin:0px 0px 0px 0px' style='line-height:28px'>%2</p></body></html>")
                             .arg(QString::fromUtf8(first), QString::fromUtf8(second));
    // The UTF-8 bytes are a temporary that lives until the end of this statement. Label has
    // decoded them into a string of its own by then.
    QLabel* title = Label(name, html.toUtf8().constData(), BOLD, 20, 0, TITLE_COLOUR, page);
    // Two lines of 28 pixels.
    title->setFixedHeight(56);
    column->addWidget(title);
}

using NamedText = std::pair<const char*, const char*>;

// A guide page's words: the title, then its tips, each followed by a small gap; fixed at the
// title's and tips' heights, or at least those.
void TitleAndTips(QVBoxLayout* column, QWidget* page, const NamedText& title, std::initializer_list<NamedText> tips,
                  bool fixedHeight)
{
    // The gap comes with the label, so a title with one tip takes 34 + 8 + 20 + 8 = 70 pixels, and
    // every further tip adds 28.
    auto place = [&](QLabel* label, int height) {
        if (fixedHeight) {
            label->setFixedHeight(height);
        } else {
            label->setMinimumHeight(height);
        }
        column->addWidget(label);
        Gap(column, 8);
    };
    place(Label(title.first, title.second, BOLD, 24, 0, TITLE_COLOUR, page), 34);
    for (const NamedText& tip : tips) {
        place(Label(tip.first, tip.second, NORMAL, 14, 0, TIP_COLOUR, page), 20);
    }
}

QWidget* NewPage(const char* name, QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(name);
    return page;
}

}  // namespace

PivoraScan::PivoraScan(QWidget* parent)
    : QDialog(parent)
{
    // Runs before the first style or picture is set. The mirror window makes this window in its
    // initialiser list, before its own InitArt call, so the call is needed here too and must bear
    // being repeated.
    QUtils::InitArt();
    // A window of its own kind, not a dialog: it is the program's first and main window.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setObjectName("PivoraScan");
    setWindowTitle("Synqora");
    resize(362, 508);

    // The visible panel sits 1 pixel inside the window (the grey frame), or inside the
    // transparent shadow margin.
    mPanel = QUtils::AddPanel(this, &mShadowLayout);
    auto* around = new QHBoxLayout(mPanel);
    around->setObjectName("horizontalLayout");
    around->setContentsMargins(0, 0, 0, 0);
    around->setSpacing(0);
    auto* frame = new QVBoxLayout;
    frame->setObjectName("verticalLayout");
    frame->setSpacing(0);
    around->addLayout(frame);
    // The dialog moves by its title bar only.
    auto* titleWidget = new QWidget(mPanel);
    titleWidget->setObjectName("titlebar");
    auto* titlebar = new QHBoxLayout(titleWidget);
    titlebar->setContentsMargins(0, 0, 0, 0);
    titlebar->setSpacing(0);
    titlebar->addStretch();
    QPushButton* minimize = Button("btnMinimize", "", "", 0, 0, -1, titleWidget);
    QPushButton* close = Button("btnClose", "", "", 0, 0, -1, titleWidget);
    QUtils::SetButtonStyle(minimize, "minBig");
    QUtils::SetButtonStyle(close, Shadow::useShadow ? "closeBigShadow" : "closeBig");
    for (QPushButton* b : {minimize, close}) {
        b->setMinimumSize(56, TITLE_HEIGHT);
        titlebar->addWidget(b);
    }
    titleWidget->setFixedHeight(TITLE_HEIGHT);
    titleWidget->setMouseTracking(true);
    connect(minimize, &QPushButton::clicked, this, &QWidget::showMinimized);
    // Goes through closeEvent, so the owner hears SigScanClose just as after Escape or the end of
    // the countdown.
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    frame->addWidget(titleWidget);
    mPages = new QStackedWidget(mPanel);
    mPages->setObjectName("listWidget");
    frame->addWidget(mPages);
    // Reads the panel, the shadow layout and the width as they are now, so it stays behind
    // AddPanel and resize.
    FramelessDrag::Install(this, mShadowLayout, mPanel, TITLE_HEIGHT - 1, width());
    setMouseTracking(true);

    // The order has to match enum Page, because pages are chosen by index alone. The four guide
    // pages must also stay together at the end: SlotNext walks through them by adding one.
    mPages->addWidget(BuildScanPage());
    mPages->addWidget(BuildDownloadPage());
    mPages->addWidget(BuildPinPage());
    mPages->addWidget(BuildSuccessPage());
    mPages->addWidget(BuildGuidePage());
    mPages->addWidget(BuildGuideDownloadPage());
    mPages->addWidget(BuildGuideConnectPage());
    mPages->addWidget(BuildGuideHelpPage());
    ShowScan();

    // Connected once here: a second success page must not tick twice as fast.
    mCountdownTimer.setInterval(TICK_MS);
    connect(&mCountdownTimer, &QTimer::timeout, this, &PivoraScan::SlotTickClose);

    QRect reference = Shadow::AvailableArea();
    if (reference.isEmpty()) {
        // With no free area reported, the window's own rectangle serves as the reference for
        // placing the panel.
        reference = geometry();
    }
    QUtils::PlacePanel(this, mShadowLayout, mPanel, reference, "#FFFFFF");
    setProperty("useStyleWindowManager", QVariant(false));
}

PivoraScan::~PivoraScan() = default;

QWidget* PivoraScan::BuildScanPage()
{
    // The page starts as a child of the dialog and becomes the stack's child when the constructor
    // adds it, so the stack deletes it.
    QWidget* page = NewPage("page", this);
    QVBoxLayout* column = Column(page);
    Gap(column, 2);
    TwoLineTitle(column, page, "textScanTitle", "打开Tavlio助手APP", "扫码快速连接");
    Gap(column, 10);
    mScanCode = new QRCode(page);
    mScanCode->setObjectName("qrCodeScan");
    mScanCode->setMinimumSize(216, 216);
    mScanCode->setMaximumSize(300, 300);
    // This code has no content yet. The background picture holds its place until SetQRCodeText
    // brings the pairing text.
    mScanCode->setStyleSheet("border-image:url(:/res/qrcode_null);");
    Row(column, {mScanCode});
    Gap(column, 10);
    // The link text and its icon beside it both ask for a new code.
    QPushButton* refresh = Button("btnUpdateQRCode", "点击刷新", LINK_STYLE, NORMAL, 14, 1, page);
    refresh->setMaximumWidth(65);
    QPushButton* refreshIcon =
        Button("btnUpdateImage", "",
               "QPushButton{background-color:transparent;background-image:url(:/res/update);"
               "background-position:center;background-repeat:no-repeat;border:none;}",
               0, 0, -1, page);
    refreshIcon->setFixedSize(12, 21);
    for (QPushButton* b : {refresh, refreshIcon}) {
        connect(b, &QPushButton::clicked, this, &PivoraScan::SlotQRCodeRefresh);
    }
    Row(column, {refresh, refreshIcon});
    Gap(column, 12);
    QLabel* how = Label("textDownloadTip_2", "手机扫码后将连接PC的Wi-Fi热点并配对蓝牙", NORMAL, 12, 0,
                        SCAN_TIP_COLOUR, page);
    how->setMinimumHeight(18);
    column->addWidget(how);
    Gap(column, 8);
    QPushButton* download = Button("btnDownload", "马上下载", LINK_STYLE, NORMAL, 12, 1, page);
    download->setMaximumWidth(58);
    connect(download, &QPushButton::clicked, this, &PivoraScan::SlotEnterDownload);
    Row(column, {Label("textDownloadTip", "没有安装Tavlio助手APP？", NORMAL, 12, 1, SCAN_TIP_COLOUR, page), download},
        4);
    // The one gap on this page with a stretch: it takes the spare height at the bottom, so the
    // content stays at the top.
    Gap(column, 16, 1);
    return page;
}

QWidget* PivoraScan::BuildDownloadPage()
{
    QWidget* page = NewPage("page_2", this);
    auto* around = new QHBoxLayout(page);
    around->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(page);
    content->setObjectName("widget_2");
    around->addWidget(content);
    QVBoxLayout* column = Column(content);
    Gap(column, 2);
    column->addWidget(Label("textDownloadTitle", "扫码下载Tavlio助手APP", BOLD, 20, 0, TITLE_COLOUR, content));
    Gap(column, 8);
    mDownloadCode = new QRCode(content);
    mDownloadCode->setObjectName("qrCodeDownload");
    mDownloadCode->SetQRCodeSize(QSize(186, 186));
    // The address is set once at start-up, before any window exists.
    mDownloadCode->SetLogo(":/res/icon", 0.17);
    // Encoded once, while the window is built. The guide's copy of the same code is filled later,
    // in ShowGuide.
    mDownloadCode->UpdateQRCode(QUtils::GetDownloadUrl().toLocal8Bit());
    Row(column, {CodeFrame("qrCodeContainer", mDownloadCode, content)});
    Gap(column, 8);
    QLabel* tip = Label("label_2", "<html><head/><body><p>请用手机自带浏览器扫码</p></body></html>", NORMAL, 14, 0,
                        TIP_COLOUR, content);
    tip->setFixedHeight(20);
    column->addWidget(tip);
    Gap(column, 12);
    QPushButton* back = Button("btnBackToScan", "返回扫码投屏", BlueStyle(), NORMAL, 14, 1, content);
    back->setMinimumSize(142, 32);
    back->setIcon(QIcon(":/res/back_step"));
    back->setIconSize(QSize(11, 10));
    connect(back, &QPushButton::clicked, this, &PivoraScan::SlotEnterScan);
    Row(column, {back});
    Gap(column, 16, 1);
    return page;
}

QWidget* PivoraScan::BuildPinPage()
{
    QWidget* page = NewPage("page_3", this);
    QVBoxLayout* column = Column(page);
    Gap(column, 2);
    TwoLineTitle(column, page, "textPinTitle", "为确保您的数据传输安全", "请在手机端输入PIN码");
    Gap(column, 8);
    // The PIN comes from the core library: never read as markup.
    mPinText = Label("pinText", "000 000", BOLD, 32, 0, TITLE_COLOUR, page);
    column->addWidget(mPinText);
    Gap(column, 8);
    Row(column, {Picture("label_9", ":/res/pin", QSize(263, 256), page)});
    Gap(column, 16, 1);
    return page;
}

QWidget* PivoraScan::BuildSuccessPage()
{
    QWidget* page = NewPage("page_4", this);
    QVBoxLayout* column = Column(page);
    // This gap and the one at the end share the spare height equally, which centres the content
    // vertically. The guide's pages begin the same way.
    Gap(column, 16, 1);
    column->addWidget(Label("textOkTitle", "投屏成功！", BOLD, 24, 0, TITLE_COLOUR, page));
    mCloseTip = Label("closeTip", "", NORMAL, 14, 0, TIP_COLOUR, page);
    // The label is made empty because the text first needs its number. ShowSuccess writes it again
    // when the page appears.
    mCloseTip->setText(QString::fromUtf8(COUNTDOWN_TEXT).arg(COUNTDOWN_SECONDS));
    column->addWidget(mCloseTip);
    Gap(column, 24);
    Row(column, {Picture("label_10", ":/res/ok", QSize(263, 168), page)});
    Gap(column, 16, 1);
    return page;
}

QWidget* PivoraScan::BuildGuidePage()
{
    QWidget* page = NewPage("page_5", this);
    QVBoxLayout* column = Column(page);
    Gap(column, 16, 1);
    Row(column, {Picture("label", ":/res/guide/welcome", QSize(274, 168), page)});
    Gap(column, 24);
    TitleAndTips(column, page, {"textWelcome", "欢迎使用Synqora"},
                 {{"textWelcomeTip", "完成新手指引，实现轻松无障碍连接"}}, true);
    Gap(column, 8);
    QPushButton* start = Button("start", "开始", BlueStyle("text-align:center;"), NORMAL, 14, 1, page);
    start->setMinimumSize(112, 32);
    connect(start, &QPushButton::clicked, this, &PivoraScan::SlotNext);
    Row(column, {start});
    Gap(column, 16, 1);
    return page;
}

// current is the index of this page's mark, counted from 0: the download step passes 0 and the
// connect step 1. The help page has a finish button in place of this row.
void PivoraScan::GuideBottomRow(QVBoxLayout* column, QWidget* page, const char* skipName, const char* nextName,
                                int current, const std::array<const char*, 3>& markNames, bool fixedHeight)
{
    QPushButton* skip = Button(skipName, "跳过", GREY_STYLE, NORMAL, 14, 0, page);
    QPushButton* next = Button(nextName, "下一步", LINK_STYLE, NORMAL, 18, 1, page);
    for (QPushButton* b : {skip, next}) {
        if (fixedHeight) {
            b->setFixedHeight(24);
        } else {
            b->setMinimumHeight(24);
        }
    }
    connect(skip, &QPushButton::clicked, this, &PivoraScan::SlotSkip);
    connect(next, &QPushButton::clicked, this, &PivoraScan::SlotNext);
    // Page marks: the current step long and blue, the others short and grey.
    std::array<QWidget*, 3> marks{};
    for (int i = 0; i < static_cast<int>(markNames.size()); ++i) {
        const bool here = i == current;
        // The current mark is 20 pixels wide and the others 8, all 4 high, so the row keeps its
        // total width from step to step.
        marks[i] = Picture(markNames[i], here ? ":/res/guide/line_blue" : ":/res/guide/line_gray",
                           here ? QSize(20, 4) : QSize(8, 4), page);
    }
    // The marks are listed one by one, so another guide step means changing this line along with
    // the array sizes.
    Row(column, {skip, marks[0], marks[1], marks[2], next}, 4);
}

QWidget* PivoraScan::BuildGuideDownloadPage()
{
    QWidget* page = NewPage("page_6", this);
    QVBoxLayout* column = Column(page);
    Gap(column, 16, 1);
    // Only its size is set here; the code stays without content until ShowGuide gives it the logo
    // and the address.
    mGuideCode = new QRCode(page);
    mGuideCode->setObjectName("qrCodeDownload_2");
    mGuideCode->SetQRCodeSize(QSize(186, 186));
    QWidget* codeFrame = CodeFrame("qrCodeContainer_2", mGuideCode, page);
    // Fixes the frame where CodeFrame set just a minimum, so the spare height goes to the
    // stretching gaps and not to the frame.
    codeFrame->setFixedSize(224, 224);
    Row(column, {codeFrame});
    Gap(column, 8);
    TitleAndTips(column, page, {"textDownload", "下载Tavlio助手APP"},
                 {{"textDownloadTip_3", "<html><head/><body><p>请用手机自带浏览器</p></body></html>"},
                  {"textDownloadTip_4", "<html><head/><body><p>扫码下载Tavlio助手app</p></body></html>"}},
                 true);
    // Shares the spare height with the top gap and pushes the bottom row down, to 24 pixels above
    // the page's edge.
    Gap(column, 16, 1);
    GuideBottomRow(column, page, "skip", "next", 0, {"label_6", "label_14", "label_15"}, true);
    Gap(column, 24);
    return page;
}

QWidget* PivoraScan::BuildGuideConnectPage()
{
    QWidget* page = NewPage("page_7", this);
    QVBoxLayout* column = Column(page);
    Gap(column, 16, 1);
    Row(column, {Picture("label_8", ":/res/guide/pin", QSize(307, 169), page)});
    Gap(column, 24);
    TitleAndTips(column, page, {"textConnect", "连接步骤"},
                 {{"textConnectTip", "扫码连接-允许连接-PIN码验证"}, {"textConnectTip_2", "添加信任设备 下次连接更快捷"}},
                 true);
    Gap(column, 16, 1);
    GuideBottomRow(column, page, "skip2", "next2", 1, {"label_16", "label_7", "label_17"}, false);
    Gap(column, 24);
    return page;
}

QWidget* PivoraScan::BuildGuideHelpPage()
{
    QWidget* page = NewPage("page_8", this);
    QVBoxLayout* column = Column(page);
    Gap(column, 16, 1);
    QLabel* picture = Picture("label_11", ":/res/guide/finish", QSize(274, 167), page);
    // Picture fixed both sizes. This lifts the upper limit of the height again, so the picture
    // stays 274 wide and at least 167 high but may grow taller.
    picture->setMaximumSize(274, QWIDGETSIZE_MAX);
    Row(column, {picture});
    Gap(column, 24);
    TitleAndTips(column, page, {"textFinish", "触手可及的使用帮助"}, {{"textFinishTip", "在这里可以查询所有操作指引"}},
                 false);
    Gap(column, 8);
    QPushButton* finish = Button("finish", "完成", BlueStyle(), NORMAL, 14, 1, page);
    finish->setMinimumSize(112, 32);
    // Finishing and skipping end the guide the same way, through SigGuideOff.
    connect(finish, &QPushButton::clicked, this, &PivoraScan::SlotSkip);
    Row(column, {finish});
    Gap(column, 16, 1);
    return page;
}

void PivoraScan::SetQRCodeText(const QString& payload)
{
    // The text is encoded in the system's local 8-bit encoding, as the download address is, so
    // characters outside it would not survive.
    mScanCode->UpdateQRCode(payload.toLocal8Bit());
}

// Expects six characters: "123456" is shown as "123 456". With fewer the two groups overlap, so
// "1234" gives "123 234"; with more the middle is left out.
void PivoraScan::SetPinCode(const QString& pin)
{
    mPinText->setText(pin.left(3) + " " + pin.right(3));
}

QString PivoraScan::PinText() const
{
    return mPinText->text();
}

QString PivoraScan::CountdownText() const
{
    return mCloseTip->text();
}

// The index equals the Page value, thanks to the order in which the constructor adds the pages.
int PivoraScan::CurrentPage() const
{
    return mPages->currentIndex();
}

void PivoraScan::ShowSuccess()
{
    mPages->setCurrentIndex(PAGE_SUCCESS);
    // Every success page counts from the full value again.
    mCountdown = COUNTDOWN_SECONDS;
    mCloseTip->setText(QString::fromUtf8(COUNTDOWN_TEXT).arg(mCountdown));
    // Starting a running timer begins its interval anew, so the first second is a full one even
    // when the page is shown again.
    mCountdownTimer.start();
}

// Fills the guide's code on every call and opens the step reached so far, so showing the guide
// again does not send the user back to its start.
void PivoraScan::ShowGuide()
{
    mGuideCode->SetLogo(":/res/icon", 0.17);
    mGuideCode->UpdateQRCode(QUtils::GetDownloadUrl().toLocal8Bit());
    mPages->setCurrentIndex(mGuidePage);
}

void PivoraScan::ShowScan()
{
    mPages->setCurrentIndex(PAGE_SCAN);
}

void PivoraScan::SlotEnterDownload()
{
    mPages->setCurrentIndex(PAGE_DOWNLOAD);
}

void PivoraScan::SlotEnterScan()
{
    ShowScan();
}

// Just asks. The old code stays on the page until the owner answers with SetQRCodeText.
void PivoraScan::SlotQRCodeRefresh()
{
    emit SigUpdateAp();
}

void PivoraScan::SlotEnterPin()
{
    mPages->setCurrentIndex(PAGE_PIN);
}

void PivoraScan::SlotTickClose()
{
    if (mCountdown > 0) {
        --mCountdown;
    }
    // Starting from 3 the page shows 3, 2 and 1, and the third tick closes the window, so 0 is
    // never seen. Returning here keeps the tip from being written for a closed window.
    if (mCountdown == 0) {
        mCountdownTimer.stop();
        close();
        return;
    }
    mCloseTip->setText(QString::fromUtf8(COUNTDOWN_TEXT).arg(mCountdown));
}

// Steps the guide on from the welcome page: 4, 5, 6, 7. At 7 the minimum of 8 and 7 leaves it
// where it is.
void PivoraScan::SlotNext()
{
    // The last page has no "next"; never step past it.
    mGuidePage = std::min(mGuidePage + 1, static_cast<int>(PAGE_GUIDE_HELP));
    mPages->setCurrentIndex(mGuidePage);
}

// Leaves the page as it is. The owner ends the guide and calls ShowScan in answer to the signal.
void PivoraScan::SlotSkip()
{
    emit SigGuideOff();
}

void PivoraScan::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QDialog::keyPressEvent(event);
}

void PivoraScan::closeEvent(QCloseEvent* event)
{
    // Stopped first, so that no later tick closes the window a second time. The signal goes out
    // last, after the dialog has handled the event.
    mCountdownTimer.stop();
    QDialog::closeEvent(event);
    emit SigScanClose();
}
