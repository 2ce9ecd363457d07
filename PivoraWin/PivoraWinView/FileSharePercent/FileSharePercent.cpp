#define LOG_TAG "PIVORA_UI"
#include "FileSharePercent.h"

#include <QVariant>
#include <QLabel>
#include <QPushButton>

#include "QUtils.h"
#include "logger.h"

FileSharePercent::FileSharePercent(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint),
      mPercentText(new QLabel("0%", this)),
      mPercent(new QLabel(this)),
      mFullPercent(new QLabel(this))
{
    setObjectName("FileSharePercent");
    setFixedSize(322, 82);
    setStyleSheet("background-color:#FFFFFF;");
    auto* title = new QLabel(QString::fromUtf8("正在传输..."), this);
    title->setGeometry(24, 16, 90, 20);
    QUtils::SetFont(title, 1, 14, 0);
    mPercentText->setGeometry(247, 16, 55, 20);
    QUtils::SetFont(mPercentText, 1, 14, 0);
    mFullPercent->setGeometry(24, 50, 252, 4);
    mFullPercent->setStyleSheet("background-color:#C5C5C5;border-radius:2px;");
    mPercent->setGeometry(24, 50, 111, 4);
    mPercent->setStyleSheet("background-color:#2B6FF2;border-radius:2px;");
    auto* cancel = new QPushButton(this);
    cancel->setObjectName("cancel");
    cancel->setGeometry(290, 43, 16, 16);
    cancel->setFocusPolicy(Qt::NoFocus);
    cancel->setStyleSheet("border-image:url(:/res/cancel);background-color:white;border-width:0px;");
    mPercent->raise();
    cancel->raise();
    SetPercentValue(0);
    connect(cancel, &QPushButton::clicked, this, &FileSharePercent::SlotCancelShare);
    setProperty("useStyleWindowManager", QVariant(false));
}

FileSharePercent::~FileSharePercent() = default;

void FileSharePercent::MoveToCenter(const QRect& rect)
{
    move((rect.left() + rect.right()) / 2 - (width() - 1) / 2, (rect.top() + rect.bottom()) / 2 - (height() - 1) / 2);
}

QString FileSharePercent::PercentText() const
{
    return mPercentText->text();
}

int FileSharePercent::BarWidth() const
{
    return mPercent->width();
}

void FileSharePercent::SlotCancelShare()
{
    LOG_ERROR("SlotCancelShare");
    emit SigCancelShare();
}

void FileSharePercent::SetPercentValue(unsigned int percent)
{
    if (percent > 100) {
        LOG_ERROR("percent overflow : %u", percent);
        return;
    }
    mPercentText->setText(QString::number(percent) + "%");
    mPercent->setFixedWidth(static_cast<int>(percent) * mFullPercent->width() / 100);
}
