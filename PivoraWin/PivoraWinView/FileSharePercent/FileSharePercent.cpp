// Builds a small frameless window that shows a transfer's progress as a number and a bar, and
// passes a press on its cancel button on as a signal. The constructor places the children at fixed
// positions, and SetPercentValue then drives both displays together. Nothing here starts or stops
// a transfer.
#define LOG_TAG "PIVORA_UI"
#include "FileSharePercent.h"

#include <QVariant>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "QUtils.h"
#include "framelessdrag.h"
#include "logger.h"
#include "shadow.h"

FileSharePercent::FileSharePercent(QWidget* parent) : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint)
{
    setObjectName("FileSharePercent");
    resize(322, 82);
    // The visible panel, 320 x 80, inside the grey frame or the transparent shadow margin; its
    // parts are placed by geometry.
    mPanel = QUtils::AddPanel(this, &mShadowLayout);
    mPercentText = new QLabel("0%", mPanel);
    mPercent = new QLabel(mPanel);
    mFullPercent = new QLabel(mPanel);
    auto* title = new QLabel(QString::fromUtf8("正在传输..."), mPanel);
    title->setGeometry(24, 16, 90, 20);
    title->setStyleSheet("background-color:#FFFFFF;color:#1F1F1F;");
    QUtils::SetFont(title, 1, 14, 0);
    mPercentText->setGeometry(247, 16, 55, 20);
    mPercentText->setStyleSheet("color:#1F1F1F;background-color:#FFFFFF;");
    QUtils::SetFont(mPercentText, 1, 14, 0);
    mFullPercent->setGeometry(24, 50, 252, 4);
    mFullPercent->setStyleSheet("background-color:#C5C5C5;border-radius:2px;");
    mPercent->setGeometry(24, 50, 111, 4);
    mPercent->setStyleSheet("background-color:#2B6FF2;border-radius:2px;");
    auto* cancel = new QPushButton(mPanel);
    cancel->setObjectName("cancel");
    cancel->setGeometry(290, 43, 16, 16);
    cancel->setFocusPolicy(Qt::NoFocus);
    cancel->setStyleSheet("border-image:url(:/res/cancel);background-color:white;border-width:0px;border-radius:0px;");
    // The track was created after the fill and lies in the same place, so without this it would
    // cover the fill.
    mPercent->raise();
    cancel->raise();
    if (Shadow::useShadow) {
        setAttribute(Qt::WA_TranslucentBackground);
        mPanel->setStyleSheet("#widget_bg{background-color:white;border-radius:12px;}");
        Shadow::AddShadowEffect(this, mPanel);
    } else {
        QUtils::SetBackgroundColor(this, QColor("#E2E2E2"));
        setAutoFillBackground(true);
        mPanel->setStyleSheet("#widget_bg{background-color:white;border-radius:0px;}");
    }
    // It may be dragged away from the window by any point of its panel.
    FramelessDrag::Install(this, mShadowLayout, mPanel, height(), width());
    setMouseTracking(true);
    // Replaces the 111 pixel width given above; the track needs its geometry by now, as the fill
    // is measured against it.
    SetPercentValue(0);
    connect(cancel, &QPushButton::clicked, this, &FileSharePercent::SlotCancelShare);
    setProperty("useStyleWindowManager", QVariant(false));
}

FileSharePercent::~FileSharePercent() = default;

void FileSharePercent::MoveToCenter(const QRect& rect)
{
    const int cx = (rect.left() + rect.right()) / 2;
    const int cy = (rect.top() + rect.bottom()) / 2;
    if (Shadow::useShadow) {
        // The 320 x 80 panel centred on the point, the shadow margin around it.
        Shadow::ShadowWinAdjust(this, mShadowLayout, mPanel, QRect(QPoint(cx - 159, cy - 39), QPoint(cx + 160, cy + 40)),
                                false);
    } else {
        // At 322 x 82 this gives cx - 160 and cy - 40, so the panel one pixel inside starts at cx
        // - 159, as in the shadow form.
        move(cx - (width() - 1) / 2, cy - (height() - 1) / 2);
    }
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
    // The window stays open with its last value; closing it is left to the receiver.
    emit SigCancelShare();
}

void FileSharePercent::SetPercentValue(unsigned int percent)
{
    // A refused value leaves the last number and bar in place; a negative int turned unsigned
    // lands here too.
    if (percent > 100) {
        LOG_ERROR("percent overflow : %u", percent);
        return;
    }
    mPercentText->setText(QString::number(percent) + "%");
    // Multiplies before dividing, or every value below 100 would give 0. Rounds down: on the 252
    // pixel track 1 gives 2 and 50 gives 126.
    mPercent->setFixedWidth(static_cast<int>(percent) * mFullPercent->width() / 100);
}
