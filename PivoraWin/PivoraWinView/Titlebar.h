#ifndef PIVORA_TITLEBAR_H
#define PIVORA_TITLEBAR_H

#include <QWidget>

class QLabel;
class QPushButton;

// The mirror window's title row: title, minimise, maximise (or full screen) and close.
class Titlebar : public QWidget {
    Q_OBJECT
public:
    explicit Titlebar(QWidget* parent = nullptr);
    ~Titlebar() override;
    void SetMaxState(bool maximized);

signals:
    void SigMaximize();
    void SigMinimize();
    void SigClose();

private:
    QLabel* mTitle;
    QPushButton* mMinimize;
    QPushButton* mMaximize;
    QPushButton* mClose;
};

#endif  // PIVORA_TITLEBAR_H
