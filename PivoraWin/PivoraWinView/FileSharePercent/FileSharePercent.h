#ifndef PIVORA_FILESHAREPERCENT_H
#define PIVORA_FILESHAREPERCENT_H

#include <QDialog>

class QHBoxLayout;
class QLabel;

// Progress of the one running file transfer, with a cancel button.
class FileSharePercent : public QDialog {
    Q_OBJECT
public:
    explicit FileSharePercent(QWidget* parent = nullptr);
    ~FileSharePercent() override;
    void MoveToCenter(const QRect& rect);
    QString PercentText() const;
    int BarWidth() const;

signals:
    void SigCancelShare();

public slots:
    void SlotCancelShare();
    void SetPercentValue(unsigned int percent);

private:
    QHBoxLayout* mShadowLayout = nullptr;
    QWidget* mPanel = nullptr;  // the visible content ("widget_bg")
    QLabel* mPercentText = nullptr;
    QLabel* mPercent = nullptr;
    QLabel* mFullPercent = nullptr;
};

#endif  // PIVORA_FILESHAREPERCENT_H
