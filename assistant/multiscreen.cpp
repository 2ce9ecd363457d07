// Runs the casting view: the start and stop button, the help pages, the device name and the
// settings, shown as pages of ScreenWidget. Clicks ask AppManager to start or stop the cast, and
// the look follows later, when its signals reach SetPreScreenStatus; the button's text is the
// record of whether a cast runs. FollowDaemon ties the button to a DaemonWatch, so that it is
// hidden while casting is not ready. The device name, save folder and trusted device count are
// kept in Configure, and the trust records are also files, which EraseTrustStore removes.
#define LOG_TAG "TAVLIO"
#include "multiscreen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QRegExp>
#include <QRegExpValidator>
#include <QStandardPaths>

#include "configure.h"
#include "constant.h"
#include "daemonwatch.h"
#include "diroperator.h"
#include "windowstyle.h"
#include "logger.h"
#include "randomcode.h"
#include "tavmessagebox.h"
#include "ui_multiscreen.h"

namespace {
// The star also accepts an empty string, so an empty stored name passes the pattern;
// ComputerNameEditEditingFinished then puts the current device name in its place.
const char* const NAME_PATTERN = "[a-zA-Z0-9\u4e00-\u9fa5_-]*";
constexpr int NAME_MAX_CHARS = 15;
// Counted in the local encoding, apart from the character limit: in UTF-8 five Chinese characters
// of three bytes each fill it, as do fifteen ASCII letters.
constexpr int NAME_MAX_BYTES = 15;
constexpr int NAME_PADDING = 7;
constexpr int PENCIL_EDIT_X = 400;
// Caps the pencil's place after a finished edit, however wide the name grows; PENCIL_EDIT_X is
// where it is put while it is hidden for editing.
constexpr int PENCIL_MAX_X = 320;
const char* const STOP_TEXT = "结束投屏";
const char* const TRUST_COUNT_TEXT = "当前信任设备台数：%1";
const char* const ENDING_TEXT = "上次运行的助手仍在退出，退出后即可开始投屏";
// Our daemon has ended: what holds its name, if anything, and what to do.
const char* const NAME_HELD_TEXT = "投屏服务被 %1 占用，请待其退出后重新打开助手";
const char* const DAEMON_GONE_TEXT = "投屏服务已退出，请重新打开助手";

const char* const IDLE_BUTTON_STYLE =
    "QPushButton{border:none;border-radius:16px;color:#FFFFFF;background-color:#2B6FF2;font:14px \"Noto Sans CJK SC\";}"
    "QPushButton:hover{background-color:#3E80FF;}QPushButton:pressed{background-color:#1953C4;}";
const char* const CASTING_BUTTON_STYLE =
    "QPushButton{border:2px solid #2B6FF2;border-radius:16px;color:#2B6FF2;background-color:#FFFFFF;"
    "font:14px \"Noto Sans CJK SC\";}"
    "QPushButton:hover{color:#3E80FF;}QPushButton:pressed{color:#1953C4;}";
const char* const HELP_TEXT_STYLE =
    "QPushButton{background-color:#FFFFFF;border:none;color:#1F1F1F;}"
    "QPushButton:hover{color:#2B6FF2;}QPushButton:pressed{color:#2B6FF2;}";
const char* const HELP_TEXT_LIT_STYLE = "QPushButton{background-color:#FFFFFF;border:none;color:#2B6FF2;}";
} // namespace

// EraseTrustStore appends each name straight to the directory it is given. The first entry also
// marks the pass on which the path is logged.
const char* const MultiScreen::TRUST_FILES[3] = {
    "cd59de12d29aa1b8c695576f73fed493",
    "b527a39b0674942c13c451bc81ea6792",
    "2e5e9c1f131587ab665a2f38ec73e412",
};

MultiScreen::MultiScreen(QWidget* parent)
    : QWidget(parent), mUi(new Ui::MultiScreen), mDeviceName("Pivora"), mFontFamily("Noto Sans CJK SC")
{
    mUi->setupUi(this);
    for (QWidget* w : {mUi->PreScreenBtn, mUi->NameEditBtn, mUi->ReturnBtn, mUi->NewHandBtn, mUi->CommonProblemBtn,
                       mUi->NewHandTextBtn, mUi->CommonProTextBtn, mUi->NewHandReturnBtn, mUi->ProblemReturnBtn}) {
        w->setFocusPolicy(Qt::NoFocus);
    }
    InitScreenPage();
    SetHelpPageBtn();
    InitScreenConnection();
    ApplyDefaultSavePath();
    setProperty("useStyleWindowManager", false);
}

MultiScreen::~MultiScreen()
{
    delete mUi;
}


void MultiScreen::InitScreenPage()
{
    mUi->ScreenWidget->setCurrentIndex(0);
    // The page reaches the card's rounded corner.
    Restyle(*mUi->page1, "#page1{border:transparent;background-color:#FFFFFF;border-bottom-right-radius:20px;}");
    SetPreScreenStatus(false);
    struct Fonts {
        std::initializer_list<QWidget*> widgets;
        int pixelSize;
        int weight;
        double spacing;
    };
    const Fonts fonts[] = {
        {{mUi->ScreenTitle, mUi->TitleLabel, mUi->NewHandLabel, mUi->CommonProblemLabel, mUi->setTitle}, 32, 75, 0.7},
        {{mUi->ScreenLabel, mUi->saveFilePath, mUi->labelDevide, mUi->NewHandTextBtn, mUi->CommonProTextBtn}, 16, 75, 0},
        {{mUi->savePath, mUi->numDevice}, 14, 50, 0},
        {{mUi->change, mUi->clear, mUi->NameEditLabel, mUi->ComputerNameEdit}, 12, 50, 0.7},
    };
    for (const Fonts& f : fonts) {
        for (QWidget* w : f.widgets) {
            w->setFont(FontStyle(mFontFamily, f.pixelSize, f.weight, f.spacing));
        }
    }
    // Comes after the fonts are set, since the width of a text depends on its font.
    for (QLabel* title :
         {mUi->ScreenTitle, mUi->TitleLabel, mUi->NewHandLabel, mUi->CommonProblemLabel, mUi->setTitle}) {
        FitLabelToText(*title);
    }
    mUi->line->setStyleSheet("border-top:2px solid #F0F0F0;");
    InitInputBoxPara();
    mUi->NewHandFrame->setStyleSheet("background-color:rgb(249,249,249);border:none;");
    mUi->CommonProblemFrame->setStyleSheet("background-color:rgb(249,249,249);border:none;");
}

void MultiScreen::SetHelpPageBtn()
{
    for (QPushButton* b : {mUi->NewHandTextBtn, mUi->CommonProTextBtn}) {
        b->setFont(FontStyle(mFontFamily, 16, 75, 0));
        b->setStyleSheet(HELP_TEXT_STYLE);
    }
    // Only these two buttons get the event filter; eventFilter answers their Enter and Leave by
    // recolouring the text button that goes with each.
    for (QPushButton* b : {mUi->NewHandBtn, mUi->CommonProblemBtn}) {
        b->setStyleSheet("background:transparent;border:none;");
        b->setAttribute(Qt::WA_Hover);
        b->installEventFilter(this);
    }
}

void MultiScreen::InitScreenConnection()
{
    connect(mUi->PreScreenBtn, &QPushButton::clicked, this, &MultiScreen::ClickPreScreenBtn);
    connect(mUi->NameEditBtn, &QPushButton::clicked, this, &MultiScreen::ClickNameEditBtn);
    connect(mUi->ComputerNameEdit, &QLineEdit::textEdited, this, &MultiScreen::ComputerNameTextEdited);
    connect(mUi->ComputerNameEdit, &QLineEdit::editingFinished, this, &MultiScreen::ComputerNameEditEditingFinished);
    connect(mUi->ReturnBtn, &QPushButton::clicked, this, &MultiScreen::BackToMainScreen);
    connect(mUi->setBack, &QPushButton::clicked, this, &MultiScreen::BackToMainScreen);
    connect(mUi->NewHandBtn, &QPushButton::clicked, this, &MultiScreen::ClickNewHandBtn);
    connect(mUi->NewHandTextBtn, &QPushButton::clicked, this, &MultiScreen::ClickNewHandTextBtn);
    connect(mUi->CommonProblemBtn, &QPushButton::clicked, this, &MultiScreen::ClickCommonProblemBtn);
    connect(mUi->CommonProTextBtn, &QPushButton::clicked, this, &MultiScreen::ClickCommonProTextBtn);
    connect(mUi->NewHandReturnBtn, &QPushButton::clicked, this, &MultiScreen::ClickNewHandReturnBtn);
    connect(mUi->ProblemReturnBtn, &QPushButton::clicked, this, &MultiScreen::ClickProblemReturnBtn);
    connect(mUi->clear, &QPushButton::clicked, this, &MultiScreen::ClearTrustDevices);
    connect(mUi->change, &QPushButton::clicked, this, &MultiScreen::ChangePath);
    AppManager* manager = Singleton<AppManager>::GetInstance();
    if (manager != nullptr) {
        connect(manager, &AppManager::AppFinished, this, &MultiScreen::ProcessFinished);
        connect(manager, &AppManager::AppStarted, this, &MultiScreen::ProcessStarted);
        connect(manager, &AppManager::AppError, this, &MultiScreen::ProcessAppError);
        connect(manager, &AppManager::AppEvent, this, &MultiScreen::ProcessEvent);
    }
}

// The text must be set before ShowDaemonReadiness runs at the end, because that method reads it to
// tell whether a cast runs. Without a watch the button's visibility is left alone.
void MultiScreen::SetPreScreenStatus(bool casting)
{
    mUi->PreScreenBtn->setText(casting ? STOP_TEXT : "开始投屏");
    mUi->ScreenLabel->setText(casting ? "投屏中" : "未投屏");
    mUi->StatusFrame->setStyleSheet(casting ? "border-image:url(:/tavl/prescreensucess);"
                                            : "border-image:url(:/tavl/prescreen);");
    mUi->PreScreenBtn->setStyleSheet(casting ? CASTING_BUTTON_STYLE : IDLE_BUTTON_STYLE);
    if (mWatch != nullptr) {
        ShowDaemonReadiness(*mWatch);
    }
}

// The watch is held by reference in the connection and by pointer in mWatch, so it must outlive
// any later call of SetPreScreenStatus. DaemonWatch can emit CastReadyChanged inside its own
// constructor, before anyone is connected, so the state is also read once here.
void MultiScreen::FollowDaemon(const DaemonWatch& watch)
{
    if (mEndingLine == nullptr) {
        mEndingLine = new QLabel(QString::fromUtf8(ENDING_TEXT), mUi->PreScreenBtn->parentWidget());
        mEndingLine->setObjectName("EndingLine");
        mEndingLine->setStyleSheet("color:#8A8A8A;background:transparent;border:none;");
        mEndingLine->setFont(FontStyle(mFontFamily, 12, 50, 0));
        mEndingLine->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // In the place of the button it stands for.
        const QRect button = mUi->PreScreenBtn->geometry();
        // QRect::right is left plus width minus one, hence the extra 1: for a button at 500 that
        // is 100 wide, right is 599, and the line starts at 199 with width 401 and also ends at
        // 599.
        mEndingLine->setGeometry(button.right() - 400, button.top(), 400 + 1, button.height());
        mEndingLine->hide();
    }
    connect(&watch, &DaemonWatch::CastReadyChanged, this, [this, &watch] { ShowDaemonReadiness(watch); });
    ShowDaemonReadiness(watch);
}

void MultiScreen::ShowDaemonReadiness(const DaemonWatch& watch)
{
    mWatch = &watch;
    // A cast that runs keeps its stop button whatever became of the daemon.
    const bool casting = mUi->PreScreenBtn->text() == STOP_TEXT;
    const bool ready = watch.CastReady() || casting;
    if (!ready) {
        LOG_INFO(watch.Ended() ? "casting is not offered: tavliod has ended"
                               : "casting is not offered until tavliod owns its name");
    }
    mUi->PreScreenBtn->setVisible(ready);
    if (mEndingLine == nullptr) {
        return;
    }
    // An empty holder covers both a name that nobody owns and one whose owner could not be told,
    // so the text then names no program.
    if (watch.Ended()) {
        mEndingLine->setText(watch.NameHolder().empty()
                                 ? QString::fromUtf8(DAEMON_GONE_TEXT)
                                 : QString::fromUtf8(NAME_HELD_TEXT).arg(QString::fromStdString(watch.NameHolder())));
    } else {
        mEndingLine->setText(QString::fromUtf8(ENDING_TEXT));
    }
    // The line stands in for a hidden button only when there is a reason to show. While our daemon
    // runs and its name has no owner yet, both are hidden. A running cast makes ready true, which
    // hides the line even after the daemon has ended.
    mEndingLine->setVisible(!ready && (watch.Ended() || watch.NameHeldElsewhere()));
}

// ---- pages

void MultiScreen::BackToMainScreen()
{
    // The page indexes used in this class are 0 for casting, 1 for help, 2 for the beginner guide,
    // 3 for common questions and 4 for settings; they must match the order of the pages in the
    // form.
    mUi->ScreenWidget->setCurrentIndex(0);
}

void MultiScreen::ClickHelpBtn()
{
    mUi->ScreenWidget->setCurrentIndex(1);
}

void MultiScreen::ClickNewHandReturnBtn()
{
    mUi->ScreenWidget->setCurrentIndex(1);
}

void MultiScreen::ClickProblemReturnBtn()
{
    mUi->ScreenWidget->setCurrentIndex(1);
}

void MultiScreen::ClickNewHandBtn()
{
    InitHtmlContent(mUi->NewHandFrame, ":/tavl/beginnerGuide");
    mUi->ScreenWidget->setCurrentIndex(2);
}

void MultiScreen::ClickNewHandTextBtn()
{
    ClickNewHandBtn();
}

void MultiScreen::ClickCommonProblemBtn()
{
    InitHtmlContent(mUi->CommonProblemFrame, ":/tavl/freQuestions");
    mUi->ScreenWidget->setCurrentIndex(3);
}

void MultiScreen::ClickCommonProTextBtn()
{
    ClickCommonProblemBtn();
}

// One mSerProEdit serves both help pages: it is emptied, moved into the frame of the page about to
// be shown and filled again, so each visit has to load its content anew.
void MultiScreen::InitHtmlContent(QFrame* frame, const QString& resource)
{
    mSerProEdit.clear();
    mSerProEdit.setParent(frame);
    mSerProEdit.move(21, 21);
    mSerProEdit.setFixedSize(583, 347);
    mSerProEdit.InitUi(resource);
    // A widget given a new parent stays hidden until shown again.
    mSerProEdit.show();
}

// Returns the base result, which is false, so the watched events still reach their widgets. The
// page also filters itself, installed in InitInputBoxPara: a mouse press on it ends a name edit,
// though such a press need not move the keyboard focus.
bool MultiScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mUi->NewHandBtn || watched == mUi->CommonProblemBtn) {
        QPushButton* text = watched == mUi->NewHandBtn ? mUi->NewHandTextBtn : mUi->CommonProTextBtn;
        if (event->type() == QEvent::Enter) {
            text->setStyleSheet(HELP_TEXT_LIT_STYLE);
        } else if (event->type() == QEvent::Leave) {
            text->setStyleSheet(HELP_TEXT_STYLE);
        }
    } else if (watched == this && event->type() == QEvent::MouseButtonPress && mUi->ComputerNameEdit->hasFocus()) {
        ComputerNameEditEditingFinished();
    }
    return QObject::eventFilter(watched, event);
}

// ---- casting

void MultiScreen::ClickPreScreenBtn()
{
    // One button both starts and stops, told apart by its text. A start leaves the look as it is;
    // ProcessEvent changes it on EVENT_RUNNING.
    auto* button = qobject_cast<QPushButton*>(sender());
    AppManager* manager = Singleton<AppManager>::GetInstance();
    if (button != nullptr && button->text() == STOP_TEXT) {
        LOG_INFO("Click stop app button.");
        if (manager != nullptr) {
            manager->StopApp(AppManager::CAST_APP, false);
        }
        return;
    }
    LOG_INFO("Click start app button.");
    std::string launcher = StrConstant::GetConstant(Tavlio::CAST_LAUNCHER);
    // Tested first so that a missing or non-executable launcher gives a message instead of a start
    // attempt. If a message box is already open, the click is dropped and no second box appears.
    if (::access(launcher.c_str(), X_OK) != 0) {
        if (TavMessageBox::GetWindCount() != 0) {
            return;
        }
        LOG_ERROR("Pivora file corrupted.");
        ShowMessage("可执行文件损坏，无法使用Synqora\n请卸载重装", true);
        return;
    }
    if (manager != nullptr) {
        manager->StartApp(AppManager::CAST_APP);
    }
}

// A started process is not yet a running cast, so this is only logged.
void MultiScreen::ProcessStarted(AppManager::AppType type)
{
    if (type == AppManager::CAST_APP) {
        LOG_INFO("App started.");
    }
}

void MultiScreen::ProcessFinished(AppManager::AppType type, int exitCode)
{
    if (type == AppManager::CAST_APP) {
        SetPreScreenStatus(false);
    }
    LOG_INFO("Process finished, id %d.", exitCode);
}

// QProcess sends no finished signal after FailedToStart, so the idle look is restored here as well
// as in ProcessFinished.
void MultiScreen::ProcessAppError(AppManager::AppType type, QProcess::ProcessError err)
{
    if (type == AppManager::CAST_APP) {
        SetPreScreenStatus(false);
    }
    if (err == QProcess::FailedToStart) {
        LOG_ERROR("Pivora startup failed.");
    }
}

void MultiScreen::ProcessEvent(AppManager::AppType type, AppManager::AppEventType event)
{
    if (type != AppManager::CAST_APP) {
        return;
    }
    if (event == AppManager::EVENT_RUNNING) {
        SetPreScreenStatus(true);
    } else if (event == AppManager::EVENT_STOPPED) {
        SetPreScreenStatus(false);
    }
}

void MultiScreen::ShowMessage(const QString& text, bool warning)
{
    // exec returns only when the box is closed, so the box can live on the stack, and a caller
    // such as ChangePath goes on only after the user has answered.
    TavMessageBox box(this);
    if (warning) {
        box.SetWarning();
    }
    box.SetMessageText(text);
    box.SetBtnText("确定", "");
    box.exec();
}

// ---- device name

void MultiScreen::InitInputBoxPara()
{
    installEventFilter(this);
    mUi->NameEditLabel->setStyleSheet("color:#000000;background-color:transparent;border:none;");
    mUi->NameEditLabel->setFont(FontStyle(mFontFamily, 12, 50, 0.7));
    mUi->NameEditLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mUi->NameEditLabel->setEnabled(false);
    QRegExp pattern(QString::fromUtf8(NAME_PATTERN), Qt::CaseSensitive);
    // The edit is the validator's parent and deletes it. The nothrow form returns null on failure,
    // which is what the test below relies on.
    auto* validator = new (std::nothrow) QRegExpValidator(pattern, mUi->ComputerNameEdit);
    if (validator == nullptr) {
        LOG_ERROR("Validator is nullptr.");
        return;
    }
    mUi->ComputerNameEdit->setValidator(validator);
    mUi->ComputerNameEdit->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    mUi->ComputerNameEdit->setStyleSheet("color:#000000;background-color:transparent;border:none;");
    mUi->ComputerNameEdit->setFont(FontStyle(mFontFamily, 12, 50, 0.7));

    Configure* config = Singleton<Configure>::GetInstance();
    QString name = QString::fromUtf8(config != nullptr ? config->GetPCDeviceName().c_str() : "").left(NAME_MAX_CHARS);
    // setText is not held back by the validator, so the stored name is matched here first; a name
    // with a space in it, for example, gives way to mDeviceName.
    if (!pattern.exactMatch(name)) {
        name = mDeviceName;
    }
    mUi->ComputerNameEdit->setText(name);
    // setText does not emit textEdited, and the slots are connected only later, in
    // InitScreenConnection, so both steps of an edit are called directly: the first applies the
    // byte limit, the second lays out the row and stores the name.
    ComputerNameTextEdited(name);
    ComputerNameEditEditingFinished();
}

void MultiScreen::ClickNameEditBtn()
{
    // A disabled edit cannot take the focus, so enabling comes first. LayOutNameRow disables it
    // again when the edit is finished, and places and shows the pencil.
    mUi->ComputerNameEdit->setEnabled(true);
    mUi->ComputerNameEdit->setFocus();
    mUi->NameEditBtn->hide();
    mEditingName = true;
    mUi->NameEditBtn->move(PENCIL_EDIT_X, mUi->NameEditBtn->y());
}

void MultiScreen::ComputerNameTextEdited(const QString& text)
{
    QString shown = text;
    // Shortens the text until it fits the byte limit. Six Chinese characters take 18 bytes in
    // UTF-8: cuts at 15 down to 6 change nothing, and the cut at 5 leaves 15 bytes and ends the
    // loop. setText does not emit textEdited, so this slot is not entered again.
    for (int n = NAME_MAX_CHARS; shown.toLocal8Bit().size() > NAME_MAX_BYTES && n >= 0; --n) {
        shown = text.left(n);
        mUi->ComputerNameEdit->setText(shown);
    }
    QFontMetrics metrics(mUi->ComputerNameEdit->font());
    mUi->ComputerNameEdit->resize(metrics.horizontalAdvance(mUi->ComputerNameEdit->text()) + NAME_PADDING,
                                  mUi->ComputerNameEdit->height());
    // An empty edit is made wide enough for the placeholder, which is the name it falls back to
    // when editing finishes.
    if (text.isEmpty()) {
        mUi->ComputerNameEdit->setPlaceholderText(mDeviceName);
        mUi->ComputerNameEdit->resize(metrics.horizontalAdvance(mDeviceName) + NAME_PADDING,
                                      mUi->ComputerNameEdit->height());
    }
}

void MultiScreen::ComputerNameEditEditingFinished()
{
    QString text = mUi->ComputerNameEdit->text();
    if (text.isEmpty()) {
        text = mDeviceName;
    }
    if (mEditingName && text != mDeviceName) {
        LOG_INFO("PC device name changed! oldName: %s; newName: %s", mDeviceName.toUtf8().constData(),
                 text.toUtf8().constData());
    }
    // The flag and the name are updated before LayOutNameRow, whose clearFocus can emit
    // editingFinished and bring control back here; the inner pass then finds nothing changed and
    // does not log the rename twice.
    mEditingName = false;
    mDeviceName = text;
    mUi->ComputerNameEdit->setText(text);
    LayOutNameRow();
    Configure* config = Singleton<Configure>::GetInstance();
    if (config != nullptr) {
        config->SetPCDeviceName(mUi->ComputerNameEdit->text().toUtf8().toStdString());
    }
}

void MultiScreen::LayOutNameRow()
{
    QFontMetrics metrics(mUi->ComputerNameEdit->font());
    int w = metrics.horizontalAdvance(mUi->ComputerNameEdit->text()) + NAME_PADDING;
    int l = mUi->NameEditLabel->width();
    int p = mUi->NameEditBtn->width();
    // Centres label, name and pencil as one group: in a frame 400 wide, with a name of 100, a
    // label of 80 and a pencil of 20, x0 is 100, the edit starts at 180 and the pencil at 280.
    int x0 = (mUi->frame->width() - w - l - p) / 2;
    mUi->NameEditLabel->move(x0, 1);
    mUi->ComputerNameEdit->move(x0 + l, 1);
    mUi->ComputerNameEdit->resize(w, mUi->ComputerNameEdit->height());
    mUi->NameEditBtn->move(qMin(x0 + l + w, PENCIL_MAX_X), 3);
    mUi->ComputerNameEdit->clearFocus();
    mUi->ComputerNameEdit->setEnabled(false);
    mUi->NameEditBtn->show();
}

// ---- settings

void MultiScreen::ApplyDefaultSavePath()
{
    Configure* config = Singleton<Configure>::GetInstance();
    // Only an empty path is filled in, so a folder the user has chosen is kept.
    if (config != nullptr && config->GetSavePath().empty()) {
        QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        config->SetSavePath(desktop.toLocal8Bit().toStdString());
    }
}

void MultiScreen::ShowSetView()
{
    Configure* config = Singleton<Configure>::GetInstance();
    int count = config != nullptr ? config->GetTrustDeviceNum() : 0;
    mUi->numDevice->setText(QString::fromLocal8Bit(TRUST_COUNT_TEXT).arg(count));
    mUi->clear->setEnabled(count != 0);
    // Must come before the path is read for display, so that an empty setting shows up as the
    // desktop folder.
    ApplyDefaultSavePath();
    mUi->savePath->setText(QString::fromLocal8Bit(config != nullptr ? config->GetSavePath().c_str() : ""));
    mUi->ScreenWidget->setCurrentIndex(4);
}

// Tests the path and then each folder above it. For /a/b/c these are /a/b/c, /a/b and /a; cutting
// at the only slash of /a leaves an empty string, which ends the loop. The root itself is not
// tested.
bool MultiScreen::PathHasLink(QString path)
{
    Nevra::DirOperator& dirs = SingletonNew<Nevra::DirOperator>::GetInstance();
    while (!path.isEmpty() && path != "/") {
        if (dirs.IsPathLink(path.toLocal8Bit().toStdString())) {
            LOG_ERROR("ChangePath: directory %s link", path.toLocal8Bit().constData());
            return true;
        }
        int cut = path.lastIndexOf('/');
        if (cut < 0) {
            break;  // a relative name with nothing above it
        }
        path = path.left(cut);
    }
    return false;
}

void MultiScreen::ChangePath()
{
    QString start = mUi->savePath->text();
    Nevra::DirOperator& dirs = SingletonNew<Nevra::DirOperator>::GetInstance();
    // Asks again until a folder is accepted or the dialog is cancelled; cancelling keeps the saved
    // path as it was. A refused folder becomes the starting point of the next dialog.
    for (;;) {
        QString answer = QFileDialog::getExistingDirectory(nullptr, "选择文件夹", start, QFileDialog::ShowDirsOnly);
        if (answer.isEmpty()) {
            LOG_ERROR("ChangePath: no directory choose");
            return;
        }
        std::string local = answer.toLocal8Bit().toStdString();
        QString refusal;
        if (!dirs.IsDirExist(local)) {
            LOG_ERROR("ChangePath: directory %s not exist", local.c_str());
            refusal = "选择文件夹不存在，请重新选择";
        } else if (::access(local.c_str(), R_OK) != 0 || ::access(local.c_str(), W_OK) != 0 ||
                   ::access(local.c_str(), X_OK) != 0) {
            LOG_ERROR("ChangePath: directory %s has fault right mode", local.c_str());
            refusal = "选择文件夹权限不对，请重新选择";
        } else if (PathHasLink(answer)) {
            refusal = "选择文件夹包含快捷方式，请重新选择";
        }
        // The shown path and the stored one change together, and only here, so a refusal touches
        // neither.
        if (refusal.isEmpty()) {
            LOG_INFO("save file path:%s, success", local.c_str());
            mUi->savePath->setText(answer);
            Configure* config = Singleton<Configure>::GetInstance();
            if (config != nullptr) {
                config->SetSavePath(local);
            }
            return;
        }
        ShowMessage(refusal, false);
        start = answer;
    }
}

void MultiScreen::TrustOK()
{
    mClearConfirmed = true;
}

// The directory must end in a slash, since the names are joined to it directly. The loop goes on
// after a failure so that the other records are still tried. The result comes from looking again
// after the removal, not from what SafeCoverRemove returns, and a record that was not there to
// begin with counts as gone.
bool MultiScreen::EraseTrustStore(const std::string& dir)
{
    bool allGone = true;
    for (const char* name : TRUST_FILES) {
        std::string path = dir + name;
        if (name == TRUST_FILES[0]) {
            LOG_INFO("RemoveFile filePath:%s", path.c_str());
        }
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link counts as present even when its
        // target is missing.
        bool present = ::lstat(path.c_str(), &st) == 0;
        if (present && Nevra::RandomCode::SafeCoverRemove(path) != 0) {
            LOG_WARN("SafeCoverRemove %s failed", name);
        }
        // A trusted phone whose record is still there stays trusted: the count must say so.
        if (::lstat(path.c_str(), &st) == 0) {
            allGone = false;
        }
    }
    return allGone;
}

void MultiScreen::ClearTrustDevices()
{
    LOG_INFO("ClearTrustDevices.");
    {
        // The inner block destroys this box before the failure message below can open.
        TavMessageBox box(this);
        box.SetMessageText("清除全部信任设备后，\n下次投屏时需要手机重新确认连接");
        box.SetBtnText("取消", "确定");
        connect(&box, &TavMessageBox::SignalRightBtnClick, this, &MultiScreen::TrustOK);
        // Cleared before exec, during which TrustOK sets it when the right button is clicked. An
        // earlier yes therefore cannot carry over, and leaving the box in another way counts as
        // no.
        mClearConfirmed = false;
        box.exec();
    }
    if (!mClearConfirmed) {
        return;
    }
    std::string dir = SingletonNew<Nevra::DirOperator>::GetInstance().GetOthersDir();
    if (dir.empty()) {
        LOG_ERROR("RemoveFile DIR_OPERATOR.GetOthersDir failed");
        return;
    }
    // The shown count, the clear button and Configure change only once all records are gone; after
    // a failure they stay as they were, so the user can try again.
    if (!EraseTrustStore(dir)) {
        ShowMessage("清除信任设备失败\n请稍后重试", true);
        return;
    }
    mUi->numDevice->setText(QString::fromLocal8Bit(TRUST_COUNT_TEXT).arg(0));
    mUi->clear->setEnabled(false);
    Configure* config = Singleton<Configure>::GetInstance();
    if (config != nullptr) {
        config->ClearTrustDevices();
    }
}
