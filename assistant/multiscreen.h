#ifndef TAVLIO_ASSISTANT_MULTISCREEN_H
#define TAVLIO_ASSISTANT_MULTISCREEN_H

#include <QProcess>
#include <QString>
#include <QWidget>

#include "appmanager.h"
#include "serproedit.h"

namespace Ui {
class MultiScreen;
}
class DaemonWatch;
class QFrame;
class QLabel;

// The Synqora feature page: start and stop of casting with its live state, the PC's device
// name, the help documents and the settings (folder for received files, trusted devices).
class MultiScreen : public QWidget {
    Q_OBJECT
public:
    explicit MultiScreen(QWidget* parent = nullptr);
    ~MultiScreen() override;

    void ShowSetView();
    // Casting is offered only while the daemon can take it; until then, while the suite that
    // ended before still holds the daemon's name, one line says so. Once the daemon has ended,
    // one line says what holds its name, if anything, and what to do.
    void FollowDaemon(const DaemonWatch& watch);
    // A path checked as a whole: it or a folder above it is a symbolic link.
    static bool PathHasLink(QString path);
    // The names of the trust-store files, in the order they are erased.
    static const char* const TRUST_FILES[3];

public slots:
    void ClickPreScreenBtn();
    void ClickNameEditBtn();
    void ClickHelpBtn();
    void ComputerNameEditEditingFinished();
    void ComputerNameTextEdited(const QString& text);
    void BackToMainScreen();
    void ClickNewHandBtn();
    void ClickCommonProblemBtn();
    void ClickNewHandReturnBtn();
    void ClickProblemReturnBtn();
    void ClickNewHandTextBtn();
    void ClickCommonProTextBtn();
    void ProcessStarted(AppManager::AppType type);
    void ProcessFinished(AppManager::AppType type, int exitCode);
    void ProcessAppError(AppManager::AppType type, QProcess::ProcessError err);
    void ProcessEvent(AppManager::AppType type, AppManager::AppEventType event);
    void ClearTrustDevices();
    void TrustOK();
    void ChangePath();
    void SetHelpPageBtn();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void SetPreScreenStatus(bool casting);
    void ShowDaemonReadiness(const DaemonWatch& watch);
    void InitScreenPage();
    void InitInputBoxPara();
    void InitScreenConnection();
    void InitHtmlContent(QFrame* frame, const QString& resource);
    void ApplyDefaultSavePath();
    void LayOutNameRow();
    // Erases the trust-store files; false when one exists and could not be erased.
    bool EraseTrustStore(const std::string& dir);
    void ShowMessage(const QString& text, bool warning);

    Ui::MultiScreen* mUi;
    QLabel* mEndingLine = nullptr;
    // Followed from FollowDaemon on; it outlives this page.
    const DaemonWatch* mWatch = nullptr;
    SerProEdit mSerProEdit;
    QString mDeviceName;
    QString mFontFamily;
    bool mEditingName = false;
    bool mClearConfirmed = false;
};

#endif
