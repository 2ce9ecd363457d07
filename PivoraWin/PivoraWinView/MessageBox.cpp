#include "MessageBox.h"

#include <QVariant>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "QUtils.h"
#include "framelessdrag.h"
#include "shadow.h"

namespace {
constexpr int TITLE_HEIGHT = 32;
// The form asks for at least 82 and at most 80 pixels across: the larger one wins.
const QSize BUTTON_SIZE(82, 24);
}

MessageBox::MessageBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      mWarnIcon(new QLabel(this)),
      mHeadline(new QLabel(QString::fromUtf8("提示信息"), this)),
      mText(new QLabel(QString::fromUtf8("提示信息"), this)),
      mTrust(new QCheckBox(QString::fromUtf8("信任此设备，下次快捷连接"), this)),
      mBtnLeft(new QPushButton(QString::fromUtf8("取消"), this)),
      mBtnRight(new QPushButton(QString::fromUtf8("确定"), this)),
      mBtnClose(new QPushButton(this)),
      mTopGap(new QSpacerItem(20, 16, QSizePolicy::Fixed, QSizePolicy::Fixed))
{
    QUtils::InitArt();
    setObjectName("MessageBox");
    setWindowTitle("Synqora");
    setModal(true);
    resize(302, 170);
    // The visible panel sits 1 pixel inside the box (the grey frame), or inside the transparent
    // shadow margin.
    mPanel = QUtils::AddPanel(this, &mShadowLayout);
    auto* frame = new QVBoxLayout(mPanel);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);

    // The box moves by this strip only, so a press on the text never drags it; the close button
    // at its right end takes its own presses.
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(0);
    titleRow->setContentsMargins(0, 0, 1, 0);
    auto* titlebar = new QWidget(mPanel);
    titlebar->setObjectName("m_widgetTitlebar");
    titlebar->setStyleSheet("border-top-left-radius:20px;");
    titlebar->setFixedHeight(TITLE_HEIGHT);
    titlebar->setMouseTracking(true);
    titleRow->addWidget(titlebar, 1);
    mBtnClose->setObjectName("m_btnClose");
    mBtnClose->setFixedSize(46, TITLE_HEIGHT);
    // The shadow form's images round the panel's corner under the pointer.
    QUtils::SetButtonStyle(mBtnClose, Shadow::useShadow ? "msg_shadow_close" : "msg_close");
    // Closes without either button's signal: the caller reads that as no answer.
    connect(mBtnClose, &QPushButton::clicked, this, &QWidget::close);
    titleRow->addWidget(mBtnClose);
    frame->addLayout(titleRow);
    FramelessDrag::Install(this, mShadowLayout, mPanel, TITLE_HEIGHT - 1, width());
    setMouseTracking(true);

    auto* content = new QWidget(mPanel);
    content->setObjectName("widget_2");
    content->setStyleSheet("background-color:transparent;");
    frame->addWidget(content, 1);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addItem(mTopGap);
    // Headline row: the warning sign, when shown, 4 pixels before the headline.
    auto* head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(0);
    head->addStretch();
    mWarnIcon->setObjectName("warnIcon");
    mWarnIcon->setFixedSize(16, 14);
    mWarnIcon->setStyleSheet("border-image:url(:/res/warn_icon);");
    mWarnIcon->hide();
    head->addWidget(mWarnIcon);
    head->addSpacing(4);
    mHeadline->setObjectName("m_textMsgWarn");
    head->addWidget(mHeadline);
    head->addStretch();
    column->addLayout(head);
    mText->setObjectName("m_textMsg");
    mText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    mText->setWordWrap(true);
    column->addWidget(mText, 1);
    for (QLabel* label : {mHeadline, mText}) {
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet("color:#000000;");
        QUtils::SetFont(label, 1, 12, 1);
    }
    auto* trustRow = new QHBoxLayout;
    trustRow->setObjectName("horizontalLayout_6");
    trustRow->setContentsMargins(0, 0, 0, 0);
    trustRow->setSpacing(0);
    trustRow->addStretch();
    mTrust->setObjectName("trust");
    mTrust->setFocusPolicy(Qt::NoFocus);
    mTrust->setStyleSheet("QCheckBox{color:#1F1F1F;}"
                          "QCheckBox::indicator:checked{image:url(:/res/check_box);}"
                          "QCheckBox::indicator:unchecked{image:url(:/res/uncheck_box);}"
                          "QCheckBox::indicator:unchecked:hover{image:url(:/res/uncheck_hover_box);}");
    QUtils::SetFont(mTrust, 1, 12, 0);
    mTrust->hide();
    trustRow->addWidget(mTrust);
    trustRow->addStretch();
    column->addLayout(trustRow);
    column->addSpacing(17);
    // Button row: a white button and a blue one, side by side in the middle.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    buttons->addStretch();
    mBtnLeft->setObjectName("m_btnLeft");
    mBtnLeft->setStyleSheet(
        "QPushButton{background-color:#FFFFFF;border:1px solid #DBDBDB;border-radius:12px;color:#1F1F1F;}"
        "QPushButton:hover{border-color:#959595;}"
        "QPushButton:pressed{border-color:#1953C4;color:#1953C4;}");
    mBtnRight->setObjectName("m_btnRight");
    mBtnRight->setStyleSheet(
        "QPushButton{color:#FFFFFF;text-align:center;border:none;border-radius:12px;background-color:#2B6FF2;}"
        "QPushButton:hover{background-color:#3E80FF;}"
        "QPushButton:pressed{background-color:#1953C4;}");
    for (QPushButton* button : {mBtnLeft, mBtnRight}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setFixedSize(BUTTON_SIZE);
        QUtils::SetFont(button, 1, 12, 1);
        connect(button, &QPushButton::clicked, this, &MessageBox::SlotButtonEvent);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    column->addLayout(buttons);
    column->addSpacing(24);
    mBtnClose->setFocusPolicy(Qt::NoFocus);

    setProperty("useStyleWindowManager", QVariant(false));
    // Centred on the parent itself, or on the screen's free area.
    const QRect reference = parent != nullptr ? parent->geometry() : Shadow::AvailableArea();
    QUtils::PlacePanel(this, mShadowLayout, mPanel, reference, "rgb(247, 247, 247)");
}

MessageBox::~MessageBox() = default;

void MessageBox::SetMessageText(const QString& text)
{
    int cut = text.indexOf('\n');
    mHeadline->setText(cut < 0 ? text : text.left(cut));
    mText->setText(cut < 0 ? QString() : text.mid(cut + 1));
}

void MessageBox::SetBtnText(const QString& left, const QString& right)
{
    // A single answer is the blue button on the right.
    if (right.isEmpty()) {
        mBtnLeft->hide();
        mBtnRight->setText(left);
        return;
    }
    mBtnLeft->setText(left);
    mBtnRight->setText(right);
}

void MessageBox::SetRightBtnText(const QString& right, const QString& left)
{
    mBtnRight->setText(right);
    if (left.isEmpty()) {
        mBtnLeft->hide();
    } else {
        mBtnLeft->setText(left);
    }
}

void MessageBox::SetWarning()
{
    mWarnIcon->show();
}

void MessageBox::ShowTrust()
{
    // Less room above the headline, for the check box's row.
    mTopGap->changeSize(20, 3, QSizePolicy::Fixed, QSizePolicy::Fixed);
    mTrust->show();
    mPanel->layout()->invalidate();
}

void MessageBox::MoveToCenter(const QRect& r)
{
    move((r.left() + r.right()) / 2 - (width() - 1) / 2, (r.top() + r.bottom()) / 2 - (height() - 1) / 2);
}

bool MessageBox::TrustChecked() const
{
    return mTrust->isChecked();
}

void MessageBox::SlotButtonEvent()
{
    if (sender() == mBtnRight) {
        emit SignalRightBtnClick();
    } else {
        emit SignalLeftBtnClick();
    }
    close();
}

void MessageBox::closeEvent(QCloseEvent* event)
{
    if (mTrust->isChecked()) {
        emit SignalTrusted();
    }
    event->accept();
    // A modal exec waits for the dialog to be done, not merely hidden.
    done(QDialog::Rejected);
}
