#ifndef PIVORA_MESSAGEBOX_H
#define PIVORA_MESSAGEBOX_H

#include <QDialog>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;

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
    // An empty right text hides the right button; the left one shows the given text.
    void SetBtnText(const QString& left, const QString& right);
    void SetRightBtnText(const QString& right);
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
};

#endif  // PIVORA_MESSAGEBOX_H
