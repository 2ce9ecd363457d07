#ifndef PIVORA_MESSAGEBOX_H
#define PIVORA_MESSAGEBOX_H

#include <QDialog>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpacerItem;

// The cast program's prompt: headline, message, up to two buttons, and an optional "trust this
// device" box whose state is reported when the box closes. Texts are always shown as plain text:
// they may carry names that come from the phone.
class MessageBox : public QDialog {
    Q_OBJECT
public:
    explicit MessageBox(QWidget* parent = nullptr);
    ~MessageBox() override;

    // The part before the first line break is the headline.
    void SetMessageText(const QString& text);
    // An empty right text hides the left button; the right one shows the left text.
    void SetBtnText(const QString& left, const QString& right);
    // An empty left text hides the left button.
    void SetRightBtnText(const QString& right, const QString& left = QString());
    void SetWarning();
    void ShowTrust();
    void MoveToCenter(const QRect& r);
    bool TrustChecked() const;

signals:
    void SignalLeftBtnClick();
    void SignalRightBtnClick();
    void SignalTrusted();

public slots:
    void SlotButtonEvent();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QHBoxLayout* mShadowLayout = nullptr;
    QWidget* mPanel = nullptr;
    QLabel* mWarnIcon;
    QLabel* mHeadline;
    QLabel* mText;
    QCheckBox* mTrust;
    QPushButton* mBtnLeft;
    QPushButton* mBtnRight;
    QPushButton* mBtnClose;
    QSpacerItem* mTopGap;  // above the headline: 16 pixels, 3 with the trust row
};

#endif  // PIVORA_MESSAGEBOX_H
