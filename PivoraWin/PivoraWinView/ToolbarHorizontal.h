#ifndef PIVORA_TOOLBARHORIZONTAL_H
#define PIVORA_TOOLBARHORIZONTAL_H

#include <QWidget>

// The Back, Home and Task bar beside a landscape picture (buttons stacked top to bottom).
class ToolbarHorizontal : public QWidget {
    Q_OBJECT
public:
    explicit ToolbarHorizontal(QWidget* parent = nullptr);
    ~ToolbarHorizontal() override;

signals:
    void SigBack();
    void SigHome();
    void SigTask();

protected:
    // Buttons in a row instead, for the bar below a portrait picture.
    ToolbarHorizontal(QWidget* parent, bool inRow);
};

#endif  // PIVORA_TOOLBARHORIZONTAL_H
