#ifndef PIVORA_FILESHAREPERCENT_H
#define PIVORA_FILESHAREPERCENT_H

#include <QDialog>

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
    QLabel* mPercentText;
    QLabel* mPercent;
    QLabel* mFullPercent;
};

#endif  // PIVORA_FILESHAREPERCENT_H
