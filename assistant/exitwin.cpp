// Asks for confirmation before the assistant quits. The constructor fills the form, lets it lay
// itself out unseen, centres it over the parent's geometry and connects the three buttons. Cancel
// and close only hide the window, so it can be shown again; the exit button emits CloseTavlApp,
// which InitConnect leads to TavlWin::ExitTavlWin when the parent is a TavlWin.
#define LOG_TAG "TAVLIO"
#include "exitwin.h"

#include <QApplication>
#include <QMouseEvent>

#include "logger.h"
#include "shadow.h"
#include "windowstyle.h"
#include "tavlwin.h"
#include "ui_exitwin.h"

namespace {
constexpr int TITLE_BAND = 31;
constexpr int TITLE_WIDTH = 299;
}

ExitWin::ExitWin(QWidget* parent) : QWidget(parent), mUi(new Ui::ExitWin)
{
    mUi->setupUi(this);
    FramelessDrag::Install(this, mUi->shadowLayout, mUi->widget_bg, TITLE_BAND, TITLE_WIDTH);
    mUi->cancelBtn->setFocusPolicy(Qt::NoFocus);
    mUi->closeBtn->setFocusPolicy(Qt::NoFocus);
    mUi->exitBtn->setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
    setWindowModality(Qt::WindowModal);
    // Must come before the centring, so that the form already has its laid-out geometry when it is
    // placed.
    UpdateLayout();
    QRect reference = parent != nullptr ? parent->geometry() : Shadow::AvailableArea();
    if (Shadow::useShadow) {
        setAttribute(Qt::WA_TranslucentBackground);
        SetAdjustShadow(reference);
        mUi->closeBtn->setStyleSheet(CloseButtonStyle(true));
        mUi->widget_bg->setStyleSheet("border-radius:20px;background-color: rgb(247, 247, 247);");
    } else {
        SetLayout(reference);
        mUi->closeBtn->setStyleSheet(CloseButtonStyle(false));
    }
    SetFrameColour(*this);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    InitConnect();
    setAttribute(Qt::WA_MouseTracking);
    setProperty("useStyleWindowManager", false);
}

ExitWin::~ExitWin()
{
    // Frees only the struct of pointers; the widgets themselves are children of this window and go
    // with it.
    delete mUi;
}

// Lets the layout work out the form's geometry without anything appearing.
void ExitWin::UpdateLayout()
{
    setAttribute(Qt::WA_DontShowOnScreen);
    show();
    hide();
    setAttribute(Qt::WA_DontShowOnScreen, false);
}

void ExitWin::SetAdjustShadow(const QRect& reference)
{
    FramelessDrag::CentrePanel(this, mUi->shadowLayout, mUi->widget_bg, reference);
}

void ExitWin::SetLayout(const QRect& reference)
{
    FramelessDrag::CentreWindow(this, reference);
}

void ExitWin::InitConnect() const
{
    connect(mUi->cancelBtn, &QPushButton::clicked, this, &ExitWin::CancelExitWin);
    connect(mUi->closeBtn, &QPushButton::clicked, this, &ExitWin::CloseExitWin);
    connect(mUi->exitBtn, &QPushButton::clicked, this, &ExitWin::QuitExitWin);
    // With another parent, or none, the cast gives null and the signal stays unconnected here.
    if (auto* main = qobject_cast<TavlWin*>(parentWidget())) {
        connect(this, &ExitWin::CloseTavlApp, main, &TavlWin::ExitTavlWin);
    }
}

// A button that is not checkable never reports isChecked, so quitting needs exitBtn to be
// checkable in the form.
void ExitWin::QuitExitWin()
{
    if (mUi->exitBtn->isChecked()) {
        LOG_DEBUG("Tavlio exit window emit exit signal.");
        emit CloseTavlApp();
    }
}

void ExitWin::CancelExitWin()
{
    if (mUi->cancelBtn->isChecked()) {
        hide();
        LOG_DEBUG("Tavlio exit window is cancled.");
    }
}

void ExitWin::CloseExitWin()
{
    hide();
    LOG_DEBUG("Tavlio exit window is closed.");
}
