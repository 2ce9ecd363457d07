#ifndef PIVORA_TOOLBARHORIZONTAL_H
#define PIVORA_TOOLBARHORIZONTAL_H

#include <QWidget>

// The Task, Home and Back bar beside a landscape picture (buttons stacked top to bottom).
// Without a parent it is the floating side bar of full-screen mode, shown on hover.
class ToolbarHorizontal : public QWidget {
    Q_OBJECT
public:
    explicit ToolbarHorizontal(QWidget* parent = nullptr);
    ~ToolbarHorizontal() override;
    // The bar's visible part in global coordinates.
    QRect GetShowRect() const;

signals:
    void SigBack();
    void SigHome();
    void SigTask();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    // Buttons in a row instead, for the bar below a portrait picture.
    ToolbarHorizontal(QWidget* parent, bool inRow);

private:
    bool mDocked;
    QWidget* mPanel;  // the visible bar ("widget_bg")
};

#endif  // PIVORA_TOOLBARHORIZONTAL_H
