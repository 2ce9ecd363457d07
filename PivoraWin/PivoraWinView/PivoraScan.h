#ifndef PIVORA_SCAN_H
#define PIVORA_SCAN_H

#include <array>

#include <QDialog>
#include <QTimer>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class QRCode;

// The first window of a cast: the pairing code, the app download code, the PIN, the success
// page with its countdown, and the first-use guide.
class PivoraScan : public QDialog {
    Q_OBJECT
public:
    static constexpr int COUNTDOWN_SECONDS = 3;
    enum Page {
        PAGE_SCAN = 0, PAGE_DOWNLOAD = 1, PAGE_PIN = 2, PAGE_SUCCESS = 3,
        PAGE_GUIDE = 4, PAGE_GUIDE_DOWNLOAD = 5, PAGE_GUIDE_CONNECT = 6, PAGE_GUIDE_HELP = 7,
    };

    explicit PivoraScan(QWidget* parent = nullptr);
    ~PivoraScan() override;

    void SetQRCodeText(const QString& payload);
    void SetPinCode(const QString& pin);
    void ShowSuccess();
    void ShowGuide();
    void ShowScan();
    int CurrentPage() const;
    QString PinText() const;
    QString CountdownText() const;
    // The countdown's tick, settable so that tests need not wait whole seconds.
    void SetTickInterval(int ms) { mCountdownTimer.setInterval(ms); }

signals:
    void SigUpdateAp();
    void SigScanClose();
    void SigGuideOff();

public slots:
    void SlotEnterDownload();
    void SlotEnterScan();
    void SlotQRCodeRefresh();
    void SlotEnterPin();
    void SlotTickClose();
    void SlotNext();
    void SlotSkip();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape closes the window like its close button; a dialog's own Escape only hides it,
    // unheard by the mirror window, and would leave the program running with no window.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* BuildScanPage();
    QWidget* BuildDownloadPage();
    QWidget* BuildPinPage();
    QWidget* BuildSuccessPage();
    QWidget* BuildGuidePage();
    QWidget* BuildGuideDownloadPage();
    QWidget* BuildGuideConnectPage();
    QWidget* BuildGuideHelpPage();
    // Skip, the page marks (the current step's long and blue), next; the buttons 24 high, or at
    // least that.
    void GuideBottomRow(QVBoxLayout* column, QWidget* page, const char* skipName, const char* nextName, int current,
                        const std::array<const char*, 3>& markNames, bool fixedHeight);

    QHBoxLayout* mShadowLayout = nullptr;
    QWidget* mPanel = nullptr;  // the visible content ("widget_bg")
    QStackedWidget* mPages = nullptr;
    QRCode* mScanCode = nullptr;
    QRCode* mDownloadCode = nullptr;
    QRCode* mGuideCode = nullptr;
    int mGuidePage = PAGE_GUIDE;  // only grows: the guide is shown once per run
    QLabel* mPinText = nullptr;
    QLabel* mCloseTip = nullptr;
    int mCountdown = COUNTDOWN_SECONDS;
    QTimer mCountdownTimer;
};

#endif  // PIVORA_SCAN_H
