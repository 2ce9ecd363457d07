#ifndef PIVORA_TOOLBARVERTICAL_H
#define PIVORA_TOOLBARVERTICAL_H

#include "ToolbarHorizontal.h"

// The Back, Home and Task bar below a portrait picture (buttons side by side).
class ToolbarVertical : public ToolbarHorizontal {
    Q_OBJECT
public:
    explicit ToolbarVertical(QWidget* parent = nullptr) : ToolbarHorizontal(parent, true) {}
};

#endif  // PIVORA_TOOLBARVERTICAL_H
