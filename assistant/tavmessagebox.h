#ifndef TAVLIO_ASSISTANT_TAVMESSAGEBOX_H
#define TAVLIO_ASSISTANT_TAVMESSAGEBOX_H

#include <QDialog>

#include "framelessdrag.h"

namespace Ui {
class TavMessageBox;
}

// The assistant's small modal prompt: a headline, a message and up to two buttons. Callers learn
// the pressed button only from the two signals.
class TavMessageBox : public QDialog {
    Q_OBJECT
public:
    explicit TavMessageBox(QWidget* parent = nullptr);
    ~TavMessageBox() override;

    // The part before the first line break is the headline, the rest the message.
    void SetMessageText(const QString& text);
    // Without a right text a single button on the right shows the left text.
    void SetBtnText(const QString& left, const QString& right);
    void SetRightBtnText(const QString& right, const QString& left);
    void SetWarning();
    static int GetWindCount() { return windCount; }
    void SetAdjustShadow(const QRect& reference);
    void SetLayout(const QRect& reference);
    static void SetDefaultTextFont(QWidget* widget, int spacing);
    void InitConnection();

signals:
    void SignalLeftBtnClick();
    void SignalRightBtnClick();

private slots:
    void SlotButtonEvent();

private:
    static inline int windCount = 0;

    Ui::TavMessageBox* mUi = nullptr;
    bool mWarningShown = false;
};

#endif
