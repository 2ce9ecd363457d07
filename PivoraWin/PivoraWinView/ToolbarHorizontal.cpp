#include "ToolbarHorizontal.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QVariant>

#include "QUtils.h"
#include "shadow.h"

namespace {
constexpr int BAR_THICKNESS = 32;

// One bar's buttons from top (or left) to bottom (or right), their size and their pictures.
struct ButtonSet {
    struct Button { const char* name; const char* image; void (ToolbarHorizontal::*signal)(); };
    QSize size;
    Button buttons[3];
};

// Below a portrait picture: Back, Home, Task from the left, as on the phone's own bar.
const ButtonSet BOTTOM_BAR = {QSize(72, 20),
                              {{"btnBack", "back", &ToolbarHorizontal::SigBack},
                               {"btnHome", "home", &ToolbarHorizontal::SigHome},
                               {"btnTask", "multitask", &ToolbarHorizontal::SigTask}}};
// Beside a landscape picture the phone's bar turns with it: Task, Home, Back from the top.
const ButtonSet SIDE_BAR = {QSize(20, 62),
                            {{"btnTask", "multitask_h", &ToolbarHorizontal::SigTask},
                             {"btnHome", "home_h", &ToolbarHorizontal::SigHome},
                             {"btnBack", "back_h", &ToolbarHorizontal::SigBack}}};
// The full-screen side bar has larger targets.
const ButtonSet FLOAT_SIDE_BAR = {QSize(28, 72),
                                  {{"btnTask", "multitask_h_max", &ToolbarHorizontal::SigTask},
                                   {"btnHome", "home_h_max", &ToolbarHorizontal::SigHome},
                                   {"btnBack", "back_h_max", &ToolbarHorizontal::SigBack}}};
}  // namespace

ToolbarHorizontal::ToolbarHorizontal(QWidget* parent) : ToolbarHorizontal(parent, false) {}

ToolbarHorizontal::ToolbarHorizontal(QWidget* parent, bool inRow)
    : QWidget(parent), mDocked(parent != nullptr), mPanel(new QWidget(this))
{
    if (!mDocked) {
        setObjectName("floatToolbar");
    }
    const bool floatShadow = !mDocked && Shadow::useShadow;
    // The visible bar; a floating bar keeps a grey edge, or a transparent margin for its shadow,
    // on every side but the screen's edge.
    auto* shadowLayout = new QVBoxLayout(this);
    shadowLayout->setSpacing(0);
    if (mDocked) {
        shadowLayout->setContentsMargins(0, 0, 0, 0);
    } else if (floatShadow) {
        setAttribute(Qt::WA_TranslucentBackground);
        Shadow::AddShadowEffect(this, mPanel);
        shadowLayout->setContentsMargins(Shadow::MARGIN, Shadow::MARGIN, 0, Shadow::MARGIN);
    } else {
        shadowLayout->setContentsMargins(1, 1, 0, 1);
    }
    mPanel->setObjectName("widget_bg");
    mPanel->setAttribute(Qt::WA_StyledBackground);
    mPanel->setStyleSheet("#widget_bg{background-color:white;}");
    shadowLayout->addWidget(mPanel);
    if (mDocked && inRow && Shadow::useShadow) {
        // The bar below a portrait picture ends the window: rounded bottom corners, like the
        // outline that casts the shadow.
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet("background-color:transparent;border-bottom-left-radius:6px;border-bottom-right-radius:6px;");
    } else if (!floatShadow) {
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet("background-color:white;");
    }
    auto* layout = new QBoxLayout(inRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, mPanel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (!mDocked) {
        // The floating bar's size is set by the mirror window that places it.
    } else if (inRow) {
        setFixedHeight(BAR_THICKNESS);
    } else {
        setFixedWidth(BAR_THICKNESS);
    }
    const ButtonSet& set = inRow ? BOTTOM_BAR : (mDocked ? SIDE_BAR : FLOAT_SIDE_BAR);
    // The buttons side by side in the bar's middle.
    layout->addStretch(1);
    for (const auto& b : set.buttons) {
        auto* button = new QPushButton(mPanel);
        button->setObjectName(b.name);
        button->setFixedSize(set.size);
        button->setFocusPolicy(Qt::NoFocus);
        QUtils::SetButtonStyle(button, b.image);
        connect(button, &QPushButton::clicked, this, b.signal);
        layout->addWidget(button);
    }
    layout->addStretch(1);
    setMouseTracking(true);
    setProperty("useStyleWindowManager", QVariant(false));
}

ToolbarHorizontal::~ToolbarHorizontal() = default;

QRect ToolbarHorizontal::GetShowRect() const
{
    if (Shadow::useShadow) {
        return QRect(mPanel->mapToGlobal(QPoint(0, 0)), mPanel->size());
    }
    return mDocked ? QRect(mapToGlobal(QPoint(0, 0)), size()) : geometry();
}

void ToolbarHorizontal::mouseMoveEvent(QMouseEvent* event)
{
    // Leaving the visible bar, into the shadow margin too, hides a floating bar.
    if (!mDocked && !mPanel->geometry().contains(event->pos())) {
        hide();
    }
    QWidget::mouseMoveEvent(event);
}
