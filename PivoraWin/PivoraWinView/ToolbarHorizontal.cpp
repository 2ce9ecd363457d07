#include "ToolbarHorizontal.h"

#include <QBoxLayout>
#include <QPushButton>

#include "QUtils.h"

namespace {
constexpr int BAR_THICKNESS = 32;
}

ToolbarHorizontal::ToolbarHorizontal(QWidget* parent) : ToolbarHorizontal(parent, false) {}

ToolbarHorizontal::ToolbarHorizontal(QWidget* parent, bool inRow) : QWidget(parent)
{
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("background-color:white;");
    auto* layout = new QBoxLayout(inRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom, this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (inRow) {
        setFixedHeight(BAR_THICKNESS);
    } else {
        setFixedWidth(BAR_THICKNESS);
    }
    const struct { const char* name; const char* image; void (ToolbarHorizontal::*signal)(); } buttons[] = {
        {"btnBack", "back", &ToolbarHorizontal::SigBack},
        {"btnHome", "home", &ToolbarHorizontal::SigHome},
        {"btnTask", "task", &ToolbarHorizontal::SigTask}};
    layout->addStretch();
    for (const auto& b : buttons) {
        auto* button = new QPushButton(this);
        button->setObjectName(b.name);
        button->setFixedSize(BAR_THICKNESS, BAR_THICKNESS);
        button->setFocusPolicy(Qt::NoFocus);
        QUtils::SetButtonStyle(button, b.image);
        connect(button, &QPushButton::clicked, this, b.signal);
        layout->addWidget(button);
        layout->addStretch();
    }
}

ToolbarHorizontal::~ToolbarHorizontal() = default;
