#include "PivoraScan.h"

#include <algorithm>
#include <array>

#include <QVariant>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "QRCode.h"
#include "QUtils.h"
#include "framelessdrag.h"
#include "shadow.h"

namespace {

constexpr int TICK_MS = 1000;
constexpr int TITLE_HEIGHT = 44;

const char* const LINK_STYLE =
    "QPushButton{color:#2B6FF2;background:transparent;border:none;}"
    "QPushButton:hover{color:#3E80FF;}QPushButton:pressed{color:#1953C4;}";
const char* const BLUE_STYLE =
    "QPushButton{color:white;background-color:#2B6FF2;border:none;border-radius:16px;}"
    "QPushButton:hover{background-color:#3E80FF;}QPushButton:pressed{background-color:#1953C4;}";
const char* const GREY_STYLE = "QPushButton{color:#8E8E8E;background:transparent;border:none;}";

QLabel* Label(const char* text, int kind, int px, int spacing, const char* color, QWidget* parent)
{
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString("color:%1;").arg(color));
    QUtils::SetFont(label, kind, px, spacing);
    return label;
}

QPushButton* Button(const char* text, const char* style, QWidget* parent)
{
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setStyleSheet(style);
    button->setFocusPolicy(Qt::NoFocus);
    QUtils::SetFont(button, 1, 14, 1);
    return button;
}

// A picture of the compiled-in artwork, at its fixed size.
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
    frame->setFixedSize(224, 224);
    frame->setAttribute(Qt::WA_StyledBackground);
    frame->setStyleSheet(QString("#%1{border-image:url(:/res/qrcode_border);}").arg(name));
    auto* inside = new QVBoxLayout(frame);
    inside->setContentsMargins(19, 19, 19, 19);
    code->setParent(frame);
    inside->addWidget(code);
    return frame;
}

QVBoxLayout* Column(QWidget* page)
{
    auto* column = new QVBoxLayout(page);
    column->setSpacing(8);
    column->setContentsMargins(0, 0, 0, 0);
    return column;
}

}  // namespace

PivoraScan::PivoraScan(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    QUtils::InitArt();
    setObjectName("PivoraScan");
    setWindowTitle("Synqora");
    resize(362, 508);

    // The visible panel sits 1 pixel inside the window (the grey frame), or inside the
    // transparent shadow margin.
    mPanel = QUtils::AddPanel(this, &mShadowLayout);
    mPages = new QStackedWidget(mPanel);
    auto* frame = new QVBoxLayout(mPanel);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    // The dialog moves by its title bar only.
    auto* titleWidget = new QWidget(mPanel);
    titleWidget->setObjectName("titlebar");
    auto* titlebar = new QHBoxLayout(titleWidget);
    titlebar->setContentsMargins(0, 0, 0, 0);
    titlebar->setSpacing(0);
    titlebar->addStretch();
    QPushButton* minimize = Button("", "", titleWidget);
    QPushButton* close = Button("", "", titleWidget);
    minimize->setObjectName("btnMinimize");
    close->setObjectName("btnClose");
    QUtils::SetButtonStyle(minimize, "minBig");
    QUtils::SetButtonStyle(close, Shadow::useShadow ? "closeBigShadow" : "closeBig");
    for (QPushButton* b : {minimize, close}) {
        b->setMinimumSize(56, TITLE_HEIGHT);
        titlebar->addWidget(b);
    }
    titleWidget->setFixedHeight(TITLE_HEIGHT);
    titleWidget->setMouseTracking(true);
    connect(minimize, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    frame->addWidget(titleWidget);
    frame->addWidget(mPages);
    FramelessDrag::Install(this, mShadowLayout, mPanel, TITLE_HEIGHT - 1, width());
    setMouseTracking(true);

    mPages->addWidget(BuildScanPage());
    mPages->addWidget(BuildDownloadPage());
    mPages->addWidget(BuildPinPage());
    mPages->addWidget(BuildSuccessPage());
    mPages->addWidget(BuildGuidePage());
    mPages->addWidget(BuildGuideDownloadPage());
    mPages->addWidget(BuildGuideConnectPage());
    mPages->addWidget(BuildGuideHelpPage());

    // Connected once here: a second success page must not tick twice as fast.
    mCountdownTimer.setInterval(TICK_MS);
    connect(&mCountdownTimer, &QTimer::timeout, this, &PivoraScan::SlotTickClose);

    QRect reference = Shadow::AvailableArea();
    if (reference.isEmpty()) {
        reference = geometry();
    }
    QUtils::PlacePanel(this, mShadowLayout, mPanel, reference, "#FFFFFF");
    setProperty("useStyleWindowManager", QVariant(false));
}

PivoraScan::~PivoraScan() = default;

QWidget* PivoraScan::BuildScanPage()
{
    auto* page = new QWidget(this);
    QVBoxLayout* column = Column(page);
    column->addWidget(Label("打开Tavlio助手APP\n扫码快速连接", 2, 20, 0, "#1F1F1F", page));
    mScanCode = new QRCode(page);
    mScanCode->setObjectName("qrCodeScan");
    mScanCode->SetQRCodeSize(QSize(216, 216));
    column->addWidget(mScanCode, 0, Qt::AlignHCenter);
    // The link text and its icon beside it both ask for a new code.
    auto* refreshRow = new QHBoxLayout;
    refreshRow->setSpacing(0);
    refreshRow->addStretch();
    QPushButton* refresh = Button("点击刷新", LINK_STYLE, page);
    refresh->setObjectName("btnUpdateQRCode");
    refresh->setMaximumWidth(65);
    QPushButton* refreshIcon = Button("", "QPushButton{background-color:transparent;background-image:url(:/res/update);"
                                          "background-position:center;background-repeat:no-repeat;border:none;}",
                                      page);
    refreshIcon->setObjectName("btnUpdateImage");
    refreshIcon->setFixedSize(12, 21);
    for (QPushButton* b : {refresh, refreshIcon}) {
        connect(b, &QPushButton::clicked, this, &PivoraScan::SlotQRCodeRefresh);
        refreshRow->addWidget(b);
    }
    refreshRow->addStretch();
    column->addLayout(refreshRow);
    column->addWidget(Label("手机扫码后将连接PC的Wi-Fi热点并配对蓝牙", 1, 12, 0, "#A9A9A9", page));
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(Label("没有安装Tavlio助手APP？", 1, 12, 1, "#A9A9A9", page));
    QPushButton* download = Button("马上下载", LINK_STYLE, page);
    download->setObjectName("btnDownload");
    connect(download, &QPushButton::clicked, this, &PivoraScan::SlotEnterDownload);
    row->addWidget(download);
    row->addStretch();
    column->addLayout(row);
    column->addStretch();
    return page;
}

QWidget* PivoraScan::BuildDownloadPage()
{
    auto* page = new QWidget(this);
    QVBoxLayout* column = Column(page);
    column->addWidget(Label("扫码下载Tavlio助手APP", 2, 20, 0, "#1F1F1F", page));
    mDownloadCode = new QRCode(page);
    mDownloadCode->setObjectName("qrCodeDownload");
    mDownloadCode->SetQRCodeSize(QSize(186, 186));
    mDownloadCode->SetLogo(":/res/icon", 0.17);
    column->addWidget(CodeFrame("qrCodeContainer", mDownloadCode, page), 0, Qt::AlignHCenter);
    column->addWidget(Label("请用手机自带浏览器扫码", 1, 14, 0, "#6D6D6D", page));
    QPushButton* back = Button("返回扫码投屏", BLUE_STYLE, page);
    back->setObjectName("btnBackToScan");
    back->setMinimumSize(142, 32);
    back->setIcon(QIcon(":/res/back_step"));
    back->setIconSize(QSize(11, 10));
    connect(back, &QPushButton::clicked, this, &PivoraScan::SlotEnterScan);
    column->addWidget(back, 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

QWidget* PivoraScan::BuildPinPage()
{
    auto* page = new QWidget(this);
    QVBoxLayout* column = Column(page);
    column->addWidget(Label("为确保您的数据传输安全\n请在手机端输入PIN码", 2, 20, 0, "#1F1F1F", page));
    mPinText = Label("000 000", 2, 32, 0, "#1F1F1F", page);
    mPinText->setObjectName("pinText");
    mPinText->setTextFormat(Qt::PlainText);
    column->addWidget(mPinText);
    column->addWidget(Picture("label_9", ":/res/pin", QSize(263, 256), page), 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

QWidget* PivoraScan::BuildSuccessPage()
{
    auto* page = new QWidget(this);
    QVBoxLayout* column = Column(page);
    column->addStretch();
    column->addWidget(Label("投屏成功！", 2, 24, 0, "#1F1F1F", page));
    mCloseTip = Label("", 1, 14, 0, "#6D6D6D", page);
    column->addWidget(mCloseTip);
    column->addSpacing(24);
    column->addWidget(Picture("label_10", ":/res/ok", QSize(263, 168), page), 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

QWidget* PivoraScan::BuildGuidePage()
{
    auto* page = new QWidget(this);
    QVBoxLayout* column = Column(page);
    column->addStretch();
    column->addWidget(Picture("label", ":/res/guide/welcome", QSize(274, 168), page), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(Label("欢迎使用Synqora", 2, 24, 0, "#1F1F1F", page));
    column->addWidget(Label("完成新手指引，实现轻松无障碍连接", 1, 14, 0, "#6D6D6D", page));
    QPushButton* start = Button("开始", BLUE_STYLE, page);
    start->setObjectName("start");
    start->setMinimumSize(112, 32);
    connect(start, &QPushButton::clicked, this, &PivoraScan::SlotNext);
    column->addWidget(start, 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

QHBoxLayout* PivoraScan::GuideBottomRow(QWidget* page, const char* skipName, const char* nextName, int current,
                                        const std::array<const char*, 3>& markNames)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(4);
    row->addStretch();
    QPushButton* skip = Button("跳过", GREY_STYLE, page);
    skip->setObjectName(skipName);
    skip->setFixedHeight(24);
    QUtils::SetFont(skip, 1, 14, 0);
    connect(skip, &QPushButton::clicked, this, &PivoraScan::SlotSkip);
    row->addWidget(skip);
    row->addSpacing(16);
    // Page marks: the current step long and blue, the others short and grey.
    for (int i = 0; i < static_cast<int>(markNames.size()); ++i) {
        const bool here = i == current;
        row->addWidget(Picture(markNames[i], here ? ":/res/guide/line_blue" : ":/res/guide/line_gray",
                               here ? QSize(20, 4) : QSize(8, 4), page));
    }
    row->addSpacing(16);
    QPushButton* next = Button("下一步", LINK_STYLE, page);
    next->setObjectName(nextName);
    next->setFixedHeight(24);
    QUtils::SetFont(next, 1, 18, 1);
    connect(next, &QPushButton::clicked, this, &PivoraScan::SlotNext);
    row->addWidget(next);
    row->addStretch();
    return row;
}

QWidget* PivoraScan::BuildGuideDownloadPage()
{
    auto* page = new QWidget(this);
    QVBoxLayout* column = Column(page);
    column->addStretch();
    mGuideCode = new QRCode(page);
    mGuideCode->setObjectName("qrCodeDownload_2");
    mGuideCode->SetQRCodeSize(QSize(186, 186));
    column->addWidget(CodeFrame("qrCodeContainer_2", mGuideCode, page), 0, Qt::AlignHCenter);
    column->addWidget(Label("下载Tavlio助手APP", 2, 24, 0, "#1F1F1F", page));
    // Our own texts, but never read as markup all the same.
    for (const char* tip : {"请用手机自带浏览器", "扫码下载Tavlio助手app"}) {
        QLabel* label = Label(tip, 1, 14, 0, "#6D6D6D", page);
        label->setTextFormat(Qt::PlainText);
        column->addWidget(label);
    }
    column->addStretch();
    column->addLayout(GuideBottomRow(page, "skip", "next", 0, {"label_6", "label_14", "label_15"}));
    column->addSpacing(24);
    return page;
}

QWidget* PivoraScan::BuildGuideConnectPage()
{
    auto* page = new QWidget(this);
    QVBoxLayout* column = Column(page);
    column->addStretch();
    column->addWidget(Picture("label_8", ":/res/guide/pin", QSize(307, 169), page), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(Label("连接步骤", 2, 24, 0, "#1F1F1F", page));
    column->addWidget(Label("扫码连接-允许连接-PIN码验证", 1, 14, 0, "#6D6D6D", page));
    column->addWidget(Label("添加信任设备 下次连接更快捷", 1, 14, 0, "#6D6D6D", page));
    column->addStretch();
    column->addLayout(GuideBottomRow(page, "skip2", "next2", 1, {"label_16", "label_7", "label_17"}));
    column->addSpacing(24);
    return page;
}

QWidget* PivoraScan::BuildGuideHelpPage()
{
    auto* page = new QWidget(this);
    QVBoxLayout* column = Column(page);
    column->addStretch();
    column->addWidget(Picture("label_11", ":/res/guide/finish", QSize(274, 167), page), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    column->addWidget(Label("触手可及的使用帮助", 2, 24, 0, "#1F1F1F", page));
    column->addWidget(Label("在这里可以查询所有操作指引", 1, 14, 0, "#6D6D6D", page));
    QPushButton* finish = Button("完成", BLUE_STYLE, page);
    finish->setObjectName("finish");
    finish->setMinimumSize(112, 32);
    connect(finish, &QPushButton::clicked, this, &PivoraScan::SlotSkip);
    column->addWidget(finish, 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

void PivoraScan::SetQRCodeText(const QString& payload)
{
    mScanCode->UpdateQRCode(payload.toLocal8Bit());
}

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

int PivoraScan::CurrentPage() const
{
    return mPages->currentIndex();
}

void PivoraScan::ShowSuccess()
{
    mPages->setCurrentIndex(PAGE_SUCCESS);
    // Every success page counts from the full value again.
    mCountdown = COUNTDOWN_SECONDS;
    mCloseTip->setText(QString::fromUtf8("倒计时%1秒后窗口自动关闭").arg(mCountdown));
    mCountdownTimer.start();
}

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
    mDownloadCode->UpdateQRCode(QUtils::GetDownloadUrl().toLocal8Bit());
    mPages->setCurrentIndex(PAGE_DOWNLOAD);
}

void PivoraScan::SlotEnterScan()
{
    ShowScan();
}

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
    if (mCountdown == 0) {
        mCountdownTimer.stop();
        close();
        return;
    }
    mCloseTip->setText(QString::fromUtf8("倒计时%1秒后窗口自动关闭").arg(mCountdown));
}

void PivoraScan::SlotNext()
{
    // The last page has no "next"; never step past it.
    mGuidePage = std::min(mGuidePage + 1, static_cast<int>(PAGE_GUIDE_HELP));
    mPages->setCurrentIndex(mGuidePage);
}

void PivoraScan::SlotSkip()
{
    emit SigGuideOff();
}

void PivoraScan::closeEvent(QCloseEvent* event)
{
    mCountdownTimer.stop();
    QDialog::closeEvent(event);
    emit SigScanClose();
}
