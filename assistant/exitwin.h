/*
 * Declares the window that asks before quitting; its slots are private and reached through button
 * clicks, and CloseTavlApp is how it reports that the user chose to exit.
 */
#ifndef TAVLIO_ASSISTANT_EXITWIN_H
#define TAVLIO_ASSISTANT_EXITWIN_H

#include <QWidget>

#include "framelessdrag.h"

namespace Ui {
class ExitWin;
}

// The confirmation before the assistant quits.
class ExitWin : public QWidget {
    Q_OBJECT
public:
    explicit ExitWin(QWidget* parent);
    ~ExitWin() override;

signals:
    void CloseTavlApp();

private slots:
    void CancelExitWin();
    void CloseExitWin();
    void QuitExitWin();

private:
    void SetAdjustShadow(const QRect& reference);
    void SetLayout(const QRect& reference);
    void UpdateLayout();
    void InitConnect() const;

    Ui::ExitWin* mUi;
};

#endif
