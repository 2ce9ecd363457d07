#include "Titlebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVariant>

#include "QUtils.h"

namespace {
constexpr int BAR_HEIGHT = 32;
constexpr int FLOAT_HEIGHT = 33;
}

Titlebar::Titlebar(QWidget* parent)
    : QWidget(parent),
      mDocked(parent != nullptr),
      mTitle(new QLabel("Synqora", this)),
      mMinimize(new QPushButton(this)),
      mMaximize(new QPushButton(this)),
      mClose(new QPushButton(this))
{
    setObjectName(mDocked ? "titlebar" : "floatTitlebar");
    setFixedHeight(mDocked ? BAR_HEIGHT : FLOAT_HEIGHT);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("background-color:white;");
    QUtils::SetFont(mTitle, 1, 12, 0);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 0, mDocked ? 0 : 1);
    row->setSpacing(0);
    row->addWidget(mTitle);
    row->addStretch();
    const struct { QPushButton* button; const char* name; const char* image; } buttons[] = {
        {mMinimize, "btnMinimize", "min"}, {mMaximize, "btnMaximize", "max"}, {mClose, "btnClose", "close"}};
    for (const auto& b : buttons) {
        b.button->setObjectName(b.name);
        b.button->setFixedSize(BAR_HEIGHT, BAR_HEIGHT);
        b.button->setFocusPolicy(Qt::NoFocus);
        QUtils::SetButtonStyle(b.button, b.image);
        row->addWidget(b.button);
    }
    connect(mMinimize, &QPushButton::clicked, this, &Titlebar::SigMinimize);
    connect(mMaximize, &QPushButton::clicked, this, &Titlebar::SigMaximize);
    connect(mClose, &QPushButton::clicked, this, &Titlebar::SigClose);
    // The floating bar must see the cursor leave without a button held.
    setMouseTracking(true);
    setProperty("useStyleWindowManager", QVariant(false));
}

Titlebar::~Titlebar() = default;

void Titlebar::SetMaxState(bool maximized)
{
    QUtils::SetButtonStyle(mMaximize, maximized ? "restore" : "max");
}

QRect Titlebar::GetShowRect() const
{
    return mDocked ? QRect(mapToGlobal(QPoint(0, 0)), size()) : geometry();
}

void Titlebar::mouseMoveEvent(QMouseEvent* event)
{
    if (!mDocked && !rect().contains(event->pos())) {
        hide();
    }
    QWidget::mouseMoveEvent(event);
}
