// Builds the frameless first-run agreement window and turns its buttons into one of two outcomes.
// The constructor fills the page, then picks a rounded, translucent look or a square, framed one
// by Shadow::useShadow. Whether the terms are ticked is kept only in the enabled state of
// BeginBtn, which SetTicked writes and ClickAgreeBtn reads back. Accepting is recorded in
// Configure and in mStatementRead; leaving through Exit runs mExitCallback and leaves
// mStatementRead as it was. main looks at both records once its event loop has returned.
#define LOG_TAG "TAVLIO"
#include "protocolwin.h"

#include <QApplication>
#include <QMouseEvent>

#include "configure.h"
#include "windowstyle.h"
#include "logger.h"
#include "shadow.h"
#include "ui_protocolwin.h"

namespace {
constexpr int TOP_STRIP = 43;
constexpr int DRAG_WIDTH = 895;
const char* const FONT_FAMILY = "Noto Sans CJK SC";
}

ProtocolWin::ProtocolWin(QWidget* parent) : QWidget(parent), mUi(new Ui::ProtocolWin)
{
    mUi->setupUi(this);
    FramelessDrag::Install(this, mUi->shadowLayout, mUi->widget_bg, TOP_STRIP, DRAG_WIDTH);
    for (QWidget* w : {mUi->AgreeBtn, mUi->BeginBtn, mUi->MinBtn, mUi->CloseBtn}) {
        w->setFocusPolicy(Qt::NoFocus);
    }
    setAutoFillBackground(false);
    setWindowModality(Qt::WindowModal);
    InitProtocolDialogPage();
    InitProtocolDialogConnection();

    QRect available = Shadow::AvailableArea();
    if (Shadow::useShadow) {
        setAttribute(Qt::WA_TranslucentBackground);
        SetAdjustShadow(available);
        Restyle(*mUi->CloseBtn,
            "QPushButton{border:none;border-top-right-radius:20px;border-image:url(:/tavl/exitNormalShadow);}"
            "QPushButton:hover{border-image:url(:/tavl/exitHoverShadow);}"
            "QPushButton:pressed{border-image:url(:/tavl/exitClickShadow);}");
        Restyle(*mUi->widget_bg, "#widget_bg{border-radius:20px;background-color:#F9F9F9;}");
    } else {
        SetLayout(available);
        Restyle(*mUi->widget_bg, "#widget_bg{border-radius:0px;background-color:#F9F9F9;}");
        SetFrameColour(*this);
    }
    // setWindowFlags hides a widget that is already showing, so it belongs here, before the
    // caller's show().
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_MouseTracking);
    setProperty("useStyleWindowManager", false);
}

ProtocolWin::~ProtocolWin()
{
    mExitCallback = nullptr;
    delete mUi;
}


void ProtocolWin::InitProtocolDialogPage()
{
    mUi->TitleLabel->setFont(FontStyle(FONT_FAMILY, 24, 63, 1.0));
    // Centred on the window, as wide as the product's name needs.
    mUi->TitleLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    FitLabelToText(*mUi->TitleLabel);
    Restyle(*mUi->ContentFrame, "#ContentFrame{background-color:rgb(249,249,249);border:none;border-radius:15px;}");
    mUi->AgreeLabel->setFont(FontStyle(FONT_FAMILY, 12, 63, 1.0));
    mUi->BeginBtn->setText("开始");
    SetTicked(false);
    Restyle(*mUi->HorLine, "border-top:1px solid #F0F0F0;");
    // mView is a member, not a heap child: members are destroyed before the QWidget base deletes
    // its children, and by then mView has taken itself off ContentFrame, so it is not deleted
    // twice.
    mView.setParent(mUi->ContentFrame);
    mView.move(12, 10);
    mView.setFixedSize(694, 269);
    mView.InitUi(":/tavl/serProtocal");
}

void ProtocolWin::InitProtocolDialogConnection()
{
    connect(mUi->AgreeBtn, &QPushButton::clicked, this, &ProtocolWin::ClickAgreeBtn);
    connect(mUi->AgreeLabel, &QPushButton::clicked, this, &ProtocolWin::ClickAgreeBtn);
    connect(mUi->BeginBtn, &QPushButton::clicked, this, &ProtocolWin::ClickBeginBtn);
    connect(mUi->MinBtn, &QPushButton::clicked, this, &ProtocolWin::showMinimized);
    connect(mUi->CloseBtn, &QPushButton::clicked, this, &ProtocolWin::Exit);
}

void ProtocolWin::SetTicked(bool ticked)
{
    if (ticked) {
        mUi->AgreeBtn->setStyleSheet("QPushButton{border:none;border-image:url(:/tavl/agreeicon);}");
        mUi->AgreeLabel->setStyleSheet("QPushButton{border:none;border-radius:0px;background:transparent;color:#2B6FF2;}");
        mUi->BeginBtn->setStyleSheet(
            "QPushButton{border:none;border-radius:16px;color:#FFFFFF;background-color:#2B6FF2;font:14px \"Noto Sans CJK SC\";}"
            "QPushButton:hover{background-color:#3E80FF;}QPushButton:pressed{background-color:#1953C4;}");
    } else {
        mUi->AgreeBtn->setStyleSheet(
            "QPushButton{border:1px solid rgba(0,0,0,0.38);border-radius:3px;background:transparent;}");
        mUi->AgreeLabel->setStyleSheet(
            "QPushButton{border:none;border-radius:0px;background:transparent;color:rgba(0,0,0,0.38);}");
        mUi->BeginBtn->setStyleSheet(
            "QPushButton,QPushButton:hover,QPushButton:pressed,QPushButton:disabled{border:none;border-radius:16px;"
            "color:#DFDFDF;background-color:#C5C5C5;font:14px \"Noto Sans CJK SC\";}");
    }
    // This is the stored tick state, not just a look: enabling BeginBtn anywhere else would count
    // as a tick.
    mUi->BeginBtn->setEnabled(ticked);
}

// BeginBtn starts disabled, so the first click calls SetTicked(true); the second finds it enabled
// and calls SetTicked(false).
void ProtocolWin::ClickAgreeBtn()
{
    SetTicked(!mUi->BeginBtn->isEnabled());
}

void ProtocolWin::ClickBeginBtn()
{
    Configure* config = Singleton<Configure>::GetInstance();
    if (config != nullptr) {
        config->SetStatementReadFlag();
    }
    // Set even when there is no Configure to record the acceptance: main goes on if either record
    // says yes.
    mStatementRead = true;
    close();
}

void ProtocolWin::Exit()
{
    // May be unset. It runs before the window closes; the one main installs retires the single
    // instance and tells the daemon to end.
    if (mExitCallback) {
        mExitCallback();
    }
    close();
}

void ProtocolWin::SetAdjustShadow(const QRect& reference)
{
    FramelessDrag::CentrePanel(this, mUi->shadowLayout, mUi->widget_bg, reference);
}

void ProtocolWin::SetLayout(const QRect& reference)
{
    FramelessDrag::CentreWindow(this, reference);
}
