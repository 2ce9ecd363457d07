#ifndef TAVLIO_ASSISTANT_TAVLWIN_H
#define TAVLIO_ASSISTANT_TAVLWIN_H

#include <functional>

#include <QDialog>
#include <QWidget>

#include "aboutwin.h"
#include "framelessdrag.h"
#include "multiscreen.h"

namespace Ui {
class TavlWin;
class PopUpMenu;
}
class DaemonWatch;
class ExitWin;
class QApplication;
class QGridLayout;
class QSessionManager;

// The assistant's main window: the feature list, the top bar (menu, minimise, exit) and the
// page stack with the feature page and the about page.
class TavlWin : public QWidget {
    Q_OBJECT
public:
    explicit TavlWin(QWidget* parent = nullptr);
    ~TavlWin() override;

    void SetAppObj(QApplication& app);
    // Casting is offered once the daemon can take it (the watch outlives the window).
    void FollowDaemon(const DaemonWatch& watch) { mMultiScreen.FollowDaemon(watch); }

    // Run when the assistant ends, after the child programs have stopped.
    std::function<void()> mExitCallback;

public slots:
    void ShowCurAppUi(int index);
    void ShowExitWin();
    void ShowAboutWin();
    void CloseAboutWin();
    void ExitTavlWin();
    void SessionMng(QSessionManager& sessionManager);
    void ShowMenu();
    void ShowSetWin();
    void ShowMain();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void SetAdjustShadow(const QRect& reference);
    void SetLayout(const QRect& reference);
    void InitPopMenu();
    void InitUi();
    void InitConnect() const;
    void InitDefaultAppUi(int index) const;
    void AddAppListItem(const QString& icon, const QString& text);
    void SetItemLayoutMargins(QGridLayout& layout);
    // The menu button looks as without the pointer once its pop-up has closed elsewhere.
    void EndMenuHover();
    // A fresh exit confirmation centred on this window; false when none could be made.
    bool OpenExitWin();

    Ui::TavlWin* mUi;
    Ui::PopUpMenu* mPopUi;
    QDialog mPopUp;
    MultiScreen mMultiScreen;
    AboutWin mAboutWin;
    ExitWin* mExitWin = nullptr;
    int mCurAppIndex = 0;
    QApplication* mApp = nullptr;
    bool mLoggingOut = false;
};

#endif
