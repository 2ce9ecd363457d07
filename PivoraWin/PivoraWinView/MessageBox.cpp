#include "MessageBox.h"

#include <QVariant>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "QUtils.h"
#include "framelessdrag.h"
#include "shadow.h"

namespace {
constexpr int TITLE_HEIGHT = 32;
}

MessageBox::MessageBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      mWarnIcon(new QLabel(this)),
      mHeadline(new QLabel(this)),
      mText(new QLabel(this)),
      mTrust(new QCheckBox(QString::fromUtf8("信任此设备，下次快捷连接"), this)),
      mBtnLeft(new QPushButton(QString::fromUtf8("取消"), this)),
      mBtnRight(new QPushButton(QString::fromUtf8("确定"), this)),
      mBtnClose(new QPushButton(this))
{
    QUtils::InitArt();
    setObjectName("MessageBox");
    setWindowTitle("Synqora");
    setModal(true);
    resize(302, 170);
    for (QLabel* label : {mHeadline, mText}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        QUtils::SetFont(label, 1, 12, 1);
    }
    mWarnIcon->setPixmap(QPixmap(":/res/warn_icon"));
    mWarnIcon->hide();
    mTrust->setFocusPolicy(Qt::NoFocus);
    QUtils::SetFont(mTrust, 1, 12, 0);
    mTrust->hide();
    for (QPushButton* button : {mBtnLeft, mBtnRight}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setMinimumSize(110, 32);
        QUtils::SetFont(button, 1, 12, 1);
        connect(button, &QPushButton::clicked, this, &MessageBox::SlotButtonEvent);
    }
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
    mBtnClose->setFocusPolicy(Qt::NoFocus);
    mBtnClose->setFixedSize(46, TITLE_HEIGHT);
    // The shadow form's images round the panel's corner under the pointer.
    QUtils::SetButtonStyle(mBtnClose, Shadow::useShadow ? "msg_shadow_close" : "msg_close");
    // Closes without either button's signal: the caller reads that as no answer.
    connect(mBtnClose, &QPushButton::clicked, this, &QWidget::close);
    titleRow->addWidget(mBtnClose);
    frame->addLayout(titleRow);
    FramelessDrag::Install(this, mShadowLayout, mPanel, TITLE_HEIGHT - 1, width());
    setMouseTracking(true);
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(16, 0, 16, 20);
    frame->addLayout(layout, 1);
    auto* head = new QHBoxLayout;
    head->addStretch();
    head->addWidget(mWarnIcon);
    head->addWidget(mHeadline);
    head->addStretch();
    layout->addLayout(head);
    layout->addWidget(mText);
    layout->addWidget(mTrust, 0, Qt::AlignHCenter);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(mBtnLeft);
    buttons->addWidget(mBtnRight);
    layout->addLayout(buttons);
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
    mText->setVisible(cut >= 0);
}

void MessageBox::SetBtnText(const QString& left, const QString& right)
{
    mBtnLeft->setText(left);
    mBtnRight->setText(right);
    mBtnRight->setVisible(!right.isEmpty());
}

void MessageBox::SetRightBtnText(const QString& right)
{
    mBtnLeft->hide();
    mBtnRight->setText(right);
    mBtnRight->show();
}

void MessageBox::SetWarning()
{
    mWarnIcon->show();
}

void MessageBox::ShowTrust()
{
    mTrust->show();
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
