/*
 * Sets up the prompt, centres it over the whole main window rather than the page that opened it,
 * and reports the pressed button. Both buttons lead to SlotButtonEvent, which emits the matching
 * signal and then closes the box; the close button closes it without a signal. The texts are set
 * between construction and showing.
 */
#include "tavmessagebox.h"

#include <QApplication>
#include <QMouseEvent>

#include "shadow.h"
#include "windowstyle.h"
#include "ui_tavmessagebox.h"

namespace {
// The main window's menu column and top bar lie left of and above the page that opens a box.
constexpr int MENU_WIDTH = 168;
constexpr int TOP_BAR_HEIGHT = 44;
constexpr int TITLE_BAND = 31;
constexpr int TITLE_WIDTH = 299;
} // namespace

TavMessageBox::TavMessageBox(QWidget* parent)
    : QDialog(parent)
{
    // Counts boxes that exist, not boxes on screen: a closed one still counts until it is
    // destroyed.
    ++windCount;
    mUi = new Ui::TavMessageBox;
    mUi->setupUi(this);
    FramelessDrag::Install(this, mUi->shadowLayout, mUi->widget_bg, TITLE_BAND, TITLE_WIDTH);
    setAutoFillBackground(false);
    setMouseTracking(true);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setWindowModality(Qt::WindowModal);

    QRect reference = Shadow::AvailableArea();
    if (parent != nullptr) {
        // Widens the page's area to that of the main window. A 730 x 462 page at (300, 200) gives
        // a reference of 898 x 506 at (132, 156). Without a parent the box is centred on the
        // available screen area.
        QPoint topLeft = parent->mapToGlobal(QPoint(-MENU_WIDTH, -TOP_BAR_HEIGHT));
        reference = QRect(topLeft, parent->size() + QSize(MENU_WIDTH, TOP_BAR_HEIGHT));
    }
    if (Shadow::useShadow) {
        setAttribute(Qt::WA_TranslucentBackground);
        SetAdjustShadow(reference);
        mUi->widgetTitlebar->setStyleSheet("border-radius:0px;border-top-left-radius:20px;");
        mUi->btnClose->setStyleSheet(CloseButtonStyle(true));
        mUi->widget_bg->setStyleSheet("border-radius:20px;background-color: rgb(247, 247, 247);");
    } else {
        SetLayout(reference);
        mUi->btnClose->setStyleSheet(CloseButtonStyle(false));
        SetFrameColour(*this);
    }
    mUi->btnLeft->setFocusPolicy(Qt::NoFocus);
    mUi->btnRight->setFocusPolicy(Qt::NoFocus);
    mUi->btnClose->setFocusPolicy(Qt::NoFocus);
    mUi->warnIcon->hide();
    for (QWidget* w : {static_cast<QWidget*>(mUi->textMsgWarn), static_cast<QWidget*>(mUi->textMsg),
                       static_cast<QWidget*>(mUi->btnLeft), static_cast<QWidget*>(mUi->btnRight)}) {
        SetDefaultTextFont(w, 1);
    }
    InitConnection();
    setProperty("useStyleWindowManager", false);
}

TavMessageBox::~TavMessageBox()
{
    --windCount;
    delete mUi;
}

void TavMessageBox::SetMessageText(const QString& text)
{
    int cut = text.indexOf('\n');
    if (cut < 0) {
        mUi->textMsgWarn->setText(text);
        // Clears what an earlier call with two parts may have left.
        mUi->textMsg->clear();
        return;
    }
    mUi->textMsgWarn->setText(text.left(cut));
    // Only the first break splits: "Exit?\nCasting stops.\nGo on?" gives the headline "Exit?" and
    // a message that keeps its own break.
    mUi->textMsg->setText(text.mid(cut + 1));
}

void TavMessageBox::SetBtnText(const QString& left, const QString& right)
{
    if (right.isEmpty()) {
        mUi->btnLeft->hide();
        // The single button is the right one, so its press arrives as SignalRightBtnClick although
        // its text came in as left.
        mUi->btnRight->setText(left);
        return;
    }
    mUi->btnLeft->setText(left);
    mUi->btnRight->setText(right);
}

// Takes the right text first, the reverse of SetBtnText. An empty left text hides the left button,
// and neither setter shows it again.
void TavMessageBox::SetRightBtnText(const QString& right, const QString& left)
{
    mUi->btnRight->setText(right);
    if (left.isEmpty()) {
        mUi->btnLeft->hide();
    } else {
        mUi->btnLeft->setText(left);
    }
}

void TavMessageBox::SetWarning()
{
    if (!mWarningShown) {
        mUi->warnIcon->show();
        mWarningShown = true;
    }
}

void TavMessageBox::SetAdjustShadow(const QRect& reference)
{
    FramelessDrag::CentrePanel(this, mUi->shadowLayout, mUi->widget_bg, reference);
}

void TavMessageBox::SetLayout(const QRect& reference)
{
    FramelessDrag::CentreWindow(this, reference);
}

// Changes only the family and the letter spacing; size and weight stay as the widget has them. A
// null widget is ignored.
void TavMessageBox::SetDefaultTextFont(QWidget* widget, int spacing)
{
    if (widget == nullptr) {
        return;
    }
    QFont font = widget->font();
    font.setFamily("Noto Sans CJK SC");
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    widget->setFont(font);
}

// Called once, by the constructor. A second call would double the connections, and one press would
// emit its signal twice.
void TavMessageBox::InitConnection()
{
    connect(mUi->btnClose, &QPushButton::clicked, this, &TavMessageBox::close);
    connect(mUi->btnLeft, &QPushButton::clicked, this, &TavMessageBox::SlotButtonEvent);
    connect(mUi->btnRight, &QPushButton::clicked, this, &TavMessageBox::SlotButtonEvent);
}

void TavMessageBox::SlotButtonEvent()
{
    // sender() is known only while a signal is being delivered, so this slot works through the
    // button connections and not as a plain call.
    if (sender() == mUi->btnLeft) {
        emit SignalLeftBtnClick();
    } else if (sender() == mUi->btnRight) {
        emit SignalRightBtnClick();
    }
    // Comes after the signal, so a directly connected handler runs while the box is still open.
    close();
}
