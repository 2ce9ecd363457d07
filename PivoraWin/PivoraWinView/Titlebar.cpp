/*
 * Builds the title row and passes its button clicks on as three signals, leaving the action to
 * whoever connects them. The presence of a parent decides once, at construction, between a docked
 * and a floating bar; together with Shadow::useShadow this sets height, margins and background. A
 * floating bar hides itself when the mouse moves off its visible panel, but showing it is left to
 * its owner.
 */
#include "Titlebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVariant>

#include "QUtils.h"
#include "shadow.h"

namespace {
constexpr int BAR_HEIGHT = 32;
// The 32-pixel bar plus the 1-pixel bottom margin that a floating bar without a shadow keeps.
constexpr int FLOAT_HEIGHT = 33;
constexpr int BUTTON_MIN_WIDTH = 46;
}

// Members are initialised in the order the class declares them, so mPanel must stay declared
// before the label and buttons that take it as parent.
Titlebar::Titlebar(QWidget* parent)
    : QWidget(parent),
      mDocked(parent != nullptr),
      mPanel(new QWidget(this)),
      mTitle(new QLabel("Synqora", mPanel)),
      mMinimize(new QPushButton(mPanel)),
      mMaximize(new QPushButton(mPanel)),
      mClose(new QPushButton(mPanel))
{
    setObjectName(mDocked ? "titlebar" : "floatTitlebar");
    const bool floatShadow = !mDocked && Shadow::useShadow;
    // The visible bar; a floating bar with a shadow keeps a transparent margin below it.
    auto* shadowLayout = new QHBoxLayout(this);
    shadowLayout->setContentsMargins(0, 0, 0, 0);
    shadowLayout->setSpacing(0);
    mPanel->setObjectName("widget_bg");
    mPanel->setAttribute(Qt::WA_StyledBackground);
    mPanel->setStyleSheet("#widget_bg{background-color:#FFFFFF;}");
    shadowLayout->addWidget(mPanel);
    if (mDocked) {
        setFixedHeight(BAR_HEIGHT);
    } else if (floatShadow) {
        setAttribute(Qt::WA_TranslucentBackground);
        Shadow::AddShadowEffect(this, mPanel);
        // The bottom margin gives the shadow room inside the widget; no height is fixed in this
        // case.
        shadowLayout->setContentsMargins(0, 0, 0, Shadow::MARGIN);
    } else {
        setFixedHeight(FLOAT_HEIGHT);
        shadowLayout->setContentsMargins(0, 0, 0, 1);
    }
    // A white ground here would also fill the transparent margin and hide the shadow.
    if (!floatShadow) {
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet("background-color:white;");
    }
    QUtils::SetFont(mTitle, 1, 12, 1);
    auto* row = new QHBoxLayout(mPanel);
    row->setContentsMargins(8, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(mTitle);
    row->addStretch();
    const struct { QPushButton* button; const char* name; const char* image; } buttons[] = {
        {mMinimize, "btnMinimize", "min"}, {mMaximize, "btnMaximize", "max"}, {mClose, "btnClose", "mirror_close"}};
    for (const auto& b : buttons) {
        b.button->setObjectName(b.name);
        b.button->setMinimumSize(BUTTON_MIN_WIDTH, BAR_HEIGHT);
        // Clicking a button leaves the keyboard focus where it was.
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
    // Only the picture changes; the button emits SigMaximize in both states, so the receiver must
    // know which way to switch.
    QUtils::SetButtonStyle(mMaximize, maximized ? "restore" : "max");
}

QRect Titlebar::GetShowRect() const
{
    // With shadows on, the widget may be larger than the visible bar, so the panel is measured
    // instead.
    if (Shadow::useShadow) {
        return QRect(mPanel->mapToGlobal(QPoint(0, 0)), mPanel->size());
    }
    // A docked bar's geometry() is relative to its parent and needs mapping, while a parentless
    // widget's is already in screen coordinates.
    return mDocked ? QRect(mapToGlobal(QPoint(0, 0)), size()) : geometry();
}

// The event position and the panel's geometry are both relative to this widget, so they compare
// without mapping.
void Titlebar::mouseMoveEvent(QMouseEvent* event)
{
    // Leaving the visible bar, into the shadow margin too, hides a floating bar.
    if (!mDocked && !mPanel->geometry().contains(event->pos())) {
        hide();
    }
    QWidget::mouseMoveEvent(event);
}
