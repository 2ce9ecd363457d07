#ifndef PIVORA_TITLEBAR_H
#define PIVORA_TITLEBAR_H

#include <QWidget>

class QLabel;
class QPushButton;

// The mirror window's title row: title, minimise, maximise (or full screen) and close.
// Without a parent it is the floating bar of full-screen mode, shown on hover.
class Titlebar : public QWidget {
    Q_OBJECT
public:
    explicit Titlebar(QWidget* parent = nullptr);
    ~Titlebar() override;
    void SetMaxState(bool maximized);
    // The bar's visible part in global coordinates.
    QRect GetShowRect() const;

signals:
    void SigMaximize();
    void SigMinimize();
    void SigClose();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    bool mDocked;
    QWidget* mPanel;  // the visible bar ("widget_bg")
    QLabel* mTitle;
    QPushButton* mMinimize;
    QPushButton* mMaximize;
    QPushButton* mClose;
};

#endif  // PIVORA_TITLEBAR_H
