#ifndef TAVLIO_ASSISTANT_PROTOCOLWIN_H
#define TAVLIO_ASSISTANT_PROTOCOLWIN_H

#include <functional>

#include <QWidget>

#include "framelessdrag.h"
#include "serproedit.h"

namespace Ui {
class ProtocolWin;
}

// The first-run agreement: start works only once the terms are ticked, and records the
// acceptance; the close button leaves the program.
class ProtocolWin : public QWidget {
    Q_OBJECT
public:
    explicit ProtocolWin(QWidget* parent = nullptr);
    ~ProtocolWin() override;

    void Exit();
    bool IsReadStatement() const { return mStatementRead; }

    // Run when the user leaves without accepting.
    std::function<void()> mExitCallback;

private slots:
    void ClickAgreeBtn();
    void ClickBeginBtn();

private:
    void SetAdjustShadow(const QRect& reference);
    void SetLayout(const QRect& reference);
    void InitProtocolDialogPage();
    void InitProtocolDialogConnection();
    void SetTicked(bool ticked);

    Ui::ProtocolWin* mUi;
    SerProEdit mView;
    bool mStatementRead = false;
};

#endif
