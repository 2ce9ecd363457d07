// Builds and runs the assistant's main window: which page shows, how the pop-up menu opens and how
// the program ends. The selected list row drives the pages: a change of row goes to ShowCurAppUi,
// which switches the stack and keeps the row in mCurAppIndex, while the about and settings views
// clear the row. Closing the window or pressing exit only opens the exit prompt; ExitTavlWin does
// the ending. SetAppObj has to be called before that for a logout to be noticed and the
// application object to be retired.
#define LOG_TAG "TAVLIO"
#include "tavlwin.h"

#include <new>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QSessionManager>

#include "appmanager.h"
#include "exitwin.h"
#include "logger.h"
#include "shadow.h"
#include "singleapplication.h"
#include "windowstyle.h"
#include "ui_popupmenu.h"
#include "ui_tavlwin.h"

namespace {
constexpr int DRAG_WIDTH = 895;
// Free space on all four sides of the pop-up's panel for its shadow; ShowMenu allows for it when
// it places the pop-up.
constexpr int POPUP_MARGIN = 20;
const char* const LIST_STYLE =
    "QListWidget{background:transparent;border:none;outline:0px;}"
    "QListWidget::item{background-color:rgba(239,245,255,1);color:rgba(31,31,31,1);border:none;}"
    "QListWidget::item:hover{background-color:rgba(215,229,255,1);}"
    "QListWidget::item:selected{background-color:rgba(206,224,255,1);color:rgba(31,31,31,1);}";
}

TavlWin::TavlWin(QWidget* parent)
    : QWidget(parent), mUi(new Ui::TavlWin), mPopUi(new Ui::PopUpMenu), mAboutWin(this)
{
    mUi->setupUi(this);
    FramelessDrag::Install(this, mUi->shadowLayout, mUi->widget_bg, mUi->topFrame->height() - 1, DRAG_WIDTH);
    mUi->minBtn->setFocusPolicy(Qt::NoFocus);
    mUi->exitBtn->setFocusPolicy(Qt::NoFocus);
    InitUi();
    InitConnect();
    // Comes after InitConnect, because selecting row 0 emits currentRowChanged, and ShowCurAppUi
    // then brings up the first page.
    InitDefaultAppUi(0);
    setAutoFillBackground(false);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint);
    setAttribute(Qt::WA_MouseTracking);

    QRect available = Shadow::AvailableArea();
    if (Shadow::useShadow) {
        setAttribute(Qt::WA_TranslucentBackground);
        SetAdjustShadow(available);
        Restyle(*mUi->exitBtn,
            "QPushButton{border:none;border-top-right-radius:20px;border-image:url(:/tavl/exitNormalShadow);}"
            "QPushButton:hover{border-image:url(:/tavl/exitHoverShadow);}"
            "QPushButton:pressed{border-image:url(:/tavl/exitClickShadow);}");
        Restyle(*mUi->widget_bg, "#widget_bg{background-color:#FFFFFF;border-radius:20px;}");
        Restyle(*mUi->menuFrame,
            "#menuFrame{background-color:rgba(231,239,252,1);border-top-left-radius:20px;border-bottom-left-radius:20px;}"
            "#menuFrame *{border:none;border-radius:0px;}");
        mUi->justCover->hide();
        mUi->justCover2->hide();
    } else {
        Restyle(*mUi->menuFrame,
            "#menuFrame{background-color:rgba(231,239,252,1);border-radius:0px;}#menuFrame *{border:none;border-radius:0px;}");
        Restyle(*mUi->widget_bg, "#widget_bg{background-color:#FFFFFF;border-radius:0px;}");
        SetLayout(available);
        SetFrameColour(*this);
        mUi->justCover->show();
        mUi->justCover2->show();
    }
    mMultiScreen.SetHelpPageBtn();
    setWindowModality(Qt::WindowModal);
    mPopUp.installEventFilter(this);
    setProperty("useStyleWindowManager", false);
    InitPopMenu();
}

// Deleting mUi and mPopUi frees only the structs of widget pointers; the widgets belong to their
// Qt parents. The two pages are members: they are destroyed after this body but before the QWidget
// base, and take themselves out of the stack, so no parent deletes them a second time.
TavlWin::~TavlWin()
{
    // Dropped first, so that nothing run by the deletions below can still call it.
    mExitCallback = nullptr;
    delete mExitWin;
    delete mPopUi;
    delete mUi;
}

void TavlWin::SetAppObj(QApplication& app)
{
    // Only the address is kept, so the application has to outlive the window's use of it.
    mApp = &app;
    connect(&app, &QGuiApplication::commitDataRequest, this, &TavlWin::SessionMng);
}

void TavlWin::InitUi()
{
    // The order counts: row n of the list shows page n, and ShowAboutWin takes the last page for
    // the about page, so a new feature page goes in before mAboutWin.
    mUi->appStack->addWidget(&mMultiScreen);
    mUi->appStack->addWidget(&mAboutWin);
    AddAppListItem(":/tavl/pivora", "Synqora");
    mUi->appList->setStyleSheet(LIST_STYLE);
    mUi->appList->setFocusPolicy(Qt::NoFocus);
}

void TavlWin::InitConnect() const
{
    connect(mUi->appList, &QListWidget::currentRowChanged, this, &TavlWin::ShowCurAppUi);
    connect(mUi->minBtn, &QPushButton::clicked, this, &TavlWin::showMinimized);
    connect(mUi->exitBtn, &QPushButton::clicked, this, &TavlWin::ShowExitWin);
    connect(mUi->menu, &QPushButton::clicked, this, &TavlWin::ShowMenu);
}

void TavlWin::InitDefaultAppUi(int index) const
{
    mUi->appList->setCurrentRow(index);
}

void TavlWin::SetItemLayoutMargins(QGridLayout& layout)
{
    layout.setContentsMargins(16, 0, 64, 0);
}

// The container owns both labels and the layout, so a failure after its creation frees everything
// by deleting it alone. The list takes it over only at setItemWidget.
void TavlWin::AddAppListItem(const QString& icon, const QString& text)
{
    auto* container = new (std::nothrow) QWidget();
    if (container == nullptr) {
        LOG_ERROR("Item container is nullptr.");
        return;
    }
    auto* iconLabel = new (std::nothrow) QLabel(container);
    if (iconLabel == nullptr) {
        LOG_ERROR("Item label is nullptr.");
        delete container;
        return;
    }
    iconLabel->setFixedSize(20, 20);
    iconLabel->setPixmap(QPixmap(icon));
    iconLabel->setScaledContents(true);
    auto* textLabel = new (std::nothrow) QLabel(text, container);
    if (textLabel == nullptr) {
        LOG_ERROR("Item text is nullptr.");
        delete container;
        return;
    }
    QFont font("NotoSansCJKsc-Regular");
    font.setPixelSize(14);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    textLabel->setFont(font);
    // Transparent, so that the row's normal, hover and selected colours from LIST_STYLE show
    // behind the name.
    textLabel->setStyleSheet("color:rgba(31,31,31,1);background:transparent;");
    auto* layout = new (std::nothrow) QGridLayout(container);
    if (layout == nullptr) {
        LOG_ERROR("Item layout is nullptr.");
        delete container;
        return;
    }
    // Of the row's 168 pixels the margins leave 168 - 16 - 64 = 88, shared by the 20-pixel icon,
    // the gap and the name.
    SetItemLayoutMargins(*layout);
    layout->addWidget(iconLabel, 0, 0);
    // The label must be in the layout before it is fitted: FitLabelToText sets a least width only
    // for a label that its parent's layout holds, and otherwise changes the geometry directly.
    layout->addWidget(textLabel, 0, 1);
    // Beside its icon the name may reach into the row's right margin, never be cut off.
    FitLabelToText(*textLabel);
    auto* item = new (std::nothrow) QListWidgetItem(mUi->appList);
    if (item == nullptr) {
        LOG_ERROR("Item is nullptr.");
        delete container;
        return;
    }
    item->setSizeHint(QSize(168, 36));
    mUi->appList->setItemWidget(item, container);
}

void TavlWin::SetAdjustShadow(const QRect& reference)
{
    FramelessDrag::CentrePanel(this, mUi->shadowLayout, mUi->widget_bg, reference);
}

void TavlWin::SetLayout(const QRect& reference)
{
    FramelessDrag::CentreWindow(this, reference);
}

void TavlWin::InitPopMenu()
{
    // The constructor's initialiser list has already made one, on which setupUi never ran; it is
    // freed before the pointer is replaced.
    delete mPopUi;
    mPopUi = new Ui::PopUpMenu;
    mPopUi->setupUi(&mPopUp);
    mPopUp.setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    if (Shadow::useShadow) {
        mPopUp.setAttribute(Qt::WA_TranslucentBackground);
        Restyle(*mPopUi->widget_bg, "#widget_bg{background-color:#FFFFFF;border-radius:8px;}");
        // %1 takes the corner rules: help is rounded at the top and about at the bottom, to follow
        // the panel's 8-pixel corners, while the set button keeps the form's style.
        const char* item = "QPushButton{text-align:left;border:none;color:#1F1F1F;background-color:#FFFFFF;%1}"
                           "QPushButton:hover{background-color:#FAF9FB;}QPushButton:pressed{background-color:#F3F3F3;}";
        Restyle(*mPopUi->help, QString(item).arg("border-top-left-radius:8px;border-top-right-radius:8px;"));
        Restyle(*mPopUi->about, QString(item).arg("border-bottom-left-radius:8px;border-bottom-right-radius:8px;"));
        Shadow::AddShadowEffect(&mPopUp, mPopUi->widget_bg);
        mPopUi->horizontalLayout->setContentsMargins(POPUP_MARGIN, POPUP_MARGIN, POPUP_MARGIN, POPUP_MARGIN);
        mPopUp.setFixedSize(mPopUi->widget_bg->width() + 2 * POPUP_MARGIN, mPopUi->widget_bg->height() + 2 * POPUP_MARGIN);
    }
    // Each of the three handlers switches the view before it hides the pop-up; the hide then
    // reaches eventFilter, which ends the menu button's hover.
    connect(mPopUi->help, &QPushButton::clicked, this, [this] {
        mMultiScreen.ClickHelpBtn();
        ShowMain();
        mPopUp.hide();
    });
    connect(mPopUi->set, &QPushButton::clicked, this, [this] {
        ShowSetWin();
        mPopUp.hide();
    });
    connect(mPopUi->about, &QPushButton::clicked, this, [this] {
        ShowAboutWin();
        mPopUp.hide();
    });
}

void TavlWin::ShowMenu()
{
    QPoint g = mUi->topFrame->mapToGlobal(mUi->menu->pos());
    int x = g.x() + mUi->menu->width() - mPopUp.width();
    int y = g.y() + mUi->menu->height();
    if (Shadow::useShadow) {
        // Lines up the visible panel, not its shadow margin, with the button's right and lower
        // edges. With a 32-pixel button at x 800 and a 120-pixel panel, the pop-up is 160 wide and
        // x is 800 + 32 - 160 + 20 = 692; the panel then spans 712 to 832, where the button ends.
        x += POPUP_MARGIN;
        y -= POPUP_MARGIN;
    }
    mPopUp.move(x, y);
    mPopUp.show();
}

// Lost focus and a menu choice both end in a Hide event, so the hover is dealt with there alone.
// Events still go on to the base class, which leaves the dialog to handle them too.
bool TavlWin::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &mPopUp && event->type() == QEvent::FocusOut) {
        mPopUp.hide();
    }
    if (watched == &mPopUp && event->type() == QEvent::Hide) {
        EndMenuHover();
    }
    return QWidget::eventFilter(watched, event);
}

void TavlWin::EndMenuHover()
{
    // The pop-up held the pointer while it was open: the menu button may not have seen it leave,
    // or have seen it without being drawn again, and would keep its hover look.
    QPushButton* button = mUi->menu;
    if (button->rect().contains(button->mapFromGlobal(QCursor::pos()))) {
        return;
    }
    if (button->underMouse()) {
        button->setAttribute(Qt::WA_UnderMouse, false);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(button, &leave);
    }
    button->update();
}

void TavlWin::ShowCurAppUi(int index)
{
    LOG_DEBUG("Tavlio current app index: %d.", index);
    // The row is -1 when ShowAboutWin or ShowSetWin clears the selection. Leaving here keeps
    // mCurAppIndex at the last real row, which CloseAboutWin needs.
    if (index == -1) {
        return;
    }
    mUi->appStack->setCurrentIndex(index);
    mCurAppIndex = index;
    mAboutWin.BackToAboutWin();
    mMultiScreen.BackToMainScreen();
}

void TavlWin::ShowAboutWin()
{
    LOG_INFO("Tavlio show about page.");
    // With no row selected, a click on the row used before counts as a change again and leads back
    // to its page.
    mUi->appList->setCurrentRow(-1);
    mUi->appStack->setCurrentIndex(mUi->appStack->count() - 1);
    mMultiScreen.BackToMainScreen();
}

void TavlWin::ShowSetWin()
{
    LOG_INFO("Tavlio show set page.");
    mUi->appList->setCurrentRow(-1);
    // The settings are a view inside the feature page, hence page 0 and not a page of their own.
    mUi->appStack->setCurrentIndex(0);
    mMultiScreen.ShowSetView();
}

// Leaves the list selection alone, so ShowCurAppUi does not run and no BackToMainScreen follows
// the ClickHelpBtn of the help entry.
void TavlWin::ShowMain()
{
    mUi->appStack->setCurrentIndex(0);
}

void TavlWin::CloseAboutWin()
{
    LOG_INFO("Tavlio back to app index: %d.", mCurAppIndex);
    // Selecting the row is enough, since ShowCurAppUi switches the page. Opened from row 0, the
    // about page sets the row to -1 while mCurAppIndex stays 0; going from -1 to 0 emits the
    // change.
    mUi->appList->setCurrentRow(mCurAppIndex);
}

bool TavlWin::OpenExitWin()
{
    auto* exitWin = new (std::nothrow) ExitWin(this);
    if (exitWin == nullptr) {
        LOG_ERROR("ExitWin is nullptr.");
        return false;
    }
    // The old prompt goes only once the new one exists: a failed allocation leaves mExitWin as it
    // was, and no more than one prompt is kept.
    delete mExitWin;
    mExitWin = exitWin;
    return true;
}

void TavlWin::ShowExitWin()
{
    if (!OpenExitWin()) {
        return;
    }
    mExitWin->show();
    LOG_INFO("Tavlio show exit window.");
}

void TavlWin::closeEvent(QCloseEvent* event)
{
    if (!OpenExitWin()) {
        return;
    }
    // Ignoring the event keeps the window open while the user answers the prompt. Once SessionMng
    // has set mLoggingOut the event stays accepted, so that the window does not hold up the
    // logout.
    if (!mLoggingOut) {
        event->ignore();
    }
    mExitWin->show();
    LOG_INFO("Tavlio closeEvent show exit window.");
}

void TavlWin::ExitTavlWin()
{
    // First of all: a start from now on waits for this suite's end instead of raising a window
    // that is about to go.
    if (auto* single = qobject_cast<SingleApplication*>(mApp)) {
        // Skipped when SetAppObj was not called or the application is of another class, as the
        // cast then gives null.
        single->Retire();
    }
    AppManager* manager = Singleton<AppManager>::GetInstance();
    if (manager != nullptr) {
        manager->StopAll();
    }
    // Only asks the event loop to end and returns here, so the callback below still runs, after
    // StopAll as its declaration promises.
    QCoreApplication::quit();
    if (mExitCallback) {
        mExitCallback();
    }
    LOG_INFO("Tavlio exit.");
}

void TavlWin::SessionMng(QSessionManager& sessionManager)
{
    LOG_INFO("Get session manager.");
    sessionManager.release();
    mLoggingOut = true;
}
