// Shows a phone's screen in a frameless window and sends mouse, wheel and key input back to it
// through callbacks. A rotation or a click on maximise runs UpdateLayout, which sizes the window
// and tells the frame source the picture's size. PictureRect then serves both sides: frames are
// painted into it and clicks are mapped through it, so the two must agree. The scan window comes
// first, and errors that arrive before it is shown are kept until then. Closing asks the user,
// unless SlotExit has set mExitRequested, which also keeps new message boxes from opening.
#define LOG_TAG "PIVORA_UI"
#include "PivoraWinView.h"

#include <QVariant>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "DragImage.h"
#include "FileSharePercent.h"
#include "MessageBox.h"
#include "PivoraScan.h"
#include "PivoraWinModel.h"
#include "QUtils.h"
#include "Titlebar.h"
#include "ToolbarHorizontal.h"
#include "ToolbarVertical.h"
#include "logger.h"
#include "shadow.h"

namespace {

// Thickness of a docked bar in the size sums: portrait has two above each other, landscape one on
// top and one at the side.
constexpr int BAR = 32;
constexpr int BORDER = 1;
// Distance in pixels between the window and the desktop's right edge when it is not maximised.
constexpr int RIGHT_GAP_PORTRAIT = 79;
constexpr int RIGHT_GAP_LANDSCAPE = 87;
constexpr int TOAST_LIFT = 118;
constexpr int FLOAT_TITLE_H = 33;
constexpr int FLOAT_SIDE_W = 41;
constexpr int FLOAT_SIDE_H = 362;
// With shadows the floating bars carry a 20-pixel transparent margin for their shadow.
constexpr int FLOAT_TITLE_H_SHADOW = 52;
// The bar touches the right edge of the screen, so its width gains one margin, 40 + 20, and its
// height two, 360 + 40.
constexpr int FLOAT_SIDE_W_SHADOW = 60;
constexpr int FLOAT_SIDE_H_SHADOW = 400;

// The 1-pixel frame of the windows drawn without shadows; with shadows the margin replaces it.
int Border()
{
    // Lets the size sums be written once for both kinds of window: 2 * Border() adds 2 pixels
    // without shadows and nothing with them.
    return Shadow::useShadow ? 0 : BORDER;
}

// Rounds down to a multiple of four, as in 438 to 436, so a picture never grows past the room
// worked out for it.
int Floor4(int v)
{
    return v / 4 * 4;
}

const QString OK_TEXT = QString::fromUtf8("确定");

// INFO lines that carry no module tag.
#define LOG_INFO_UNTAGGED(...)                                                                          \
    do {                                                                                               \
        Nevra::Logger* untaggedLogger_ = Singleton<Nevra::Logger>::GetInstance();                      \
        if (untaggedLogger_ != nullptr) {                                                              \
            untaggedLogger_->WriteLog(Nevra::LOG_LEVEL_INFO, NEVRA_LOG_SOURCE, __LINE__, "", __VA_ARGS__); \
        }                                                                                              \
    } while (0)

}  // namespace

// The bars and the picture label start as children of the panel and move to mContent when its
// layouts take them. The scan window and the two floating bars have no parent, which makes them
// windows of their own.
PivoraWinView::PivoraWinView(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      mContainer(new QWidget(this)),
      mPanel(new QWidget(mContainer)),
      mTitlebar(new Titlebar(mPanel)),
      mScreenShower(new QLabel(mPanel)),
      mHToolbar(new ToolbarHorizontal(mPanel)),
      mVToolbar(new ToolbarVertical(mPanel)),
      mToast(new QWidget(this)),
      mToastText(new QLabel(mToast)),
      mScanWin(new PivoraScan(nullptr)),
      mFloatTitlebar(new Titlebar(nullptr)),
      mFloatToolbar(new ToolbarHorizontal(nullptr)),
      mDragImage(new DragImage(this)),
      mSharePercent(new FileSharePercent(this))
{
    QUtils::InitArt();
    setObjectName("PivoraWin");
    setWindowTitle("Synqora");
    resize(362, 542);
    mContainer->setObjectName("container");
    mContainer->setAttribute(Qt::WA_StyledBackground);
    // The visible panel sits inside the container's 1-pixel grey frame, or inside the transparent
    // shadow margin.
    mShadowLayout = new QHBoxLayout(mContainer);
    mShadowLayout->setObjectName("shadowLayout");
    mShadowLayout->setContentsMargins(BORDER, BORDER, BORDER, BORDER);
    mShadowLayout->setSpacing(0);
    mPanel->setObjectName("widget_bg");
    mPanel->setAttribute(Qt::WA_StyledBackground);
    mPanel->setStyleSheet("#widget_bg{background-color:black;}");
    mShadowLayout->addWidget(mPanel);
    // The bars and the picture lie over the panel rather than inside it: a drop shadow renders
    // and blurs its widget again whenever anything inside it changes, which would be every frame.
    // The panel casts the shadow; this layer follows its place and size.
    mContent = new QWidget(mContainer);
    mContent->setObjectName("content");
    // The content layer is in no layout with the panel. Its geometry is copied in eventFilter
    // whenever the panel moves or changes size.
    mPanel->installEventFilter(this);
    auto* frame = new QVBoxLayout(mContent);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    frame->addWidget(mTitlebar);
    auto* middle = new QHBoxLayout;
    middle->setSpacing(0);
    mScreenShower->setObjectName("screenShower");
    mScreenShower->setStyleSheet("background-color:black;");
    // Qt does not clear the label before painting, so PaintPicture has to cover every pixel it is
    // asked for, black margins included.
    mScreenShower->setAttribute(Qt::WA_OpaquePaintEvent);
    middle->addWidget(mScreenShower, 1);
    middle->addWidget(mHToolbar);
    frame->addLayout(middle, 1);
    frame->addWidget(mVToolbar);
    // The window starts in the portrait arrangement, with the toolbar below the picture.
    // UpdateVertical and UpdateHorizontal swap the two bars later.
    mHToolbar->hide();

    mToast->setFixedSize(360, 52);
    mToast->setAttribute(Qt::WA_StyledBackground);
    mToast->setStyleSheet("background-color:rgba(247, 247, 247, 0.8);border-radius:26px;border-width:0px;");
    auto* toastRow = new QHBoxLayout(mToast);
    toastRow->setContentsMargins(10, 12, 10, 12);
    // File names come from the phone: never read them as markup.
    mToastText->setTextFormat(Qt::PlainText);
    mToastText->setAlignment(Qt::AlignCenter);
    mToastText->setStyleSheet("background-color:transparent;color:#1F1F1F;");
    QUtils::SetFont(mToastText, 1, 12, 1);
    toastRow->addWidget(mToastText);
    Shadow::AddShadowEffect(this, mToast);
    mToast->hide();

    // Qt closes a popup by itself on a press outside it, so a floating bar that hovering brought
    // up goes away again when the user clicks into the picture.
    const Qt::WindowFlags floatFlags = Qt::Popup | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    mFloatTitlebar->setWindowFlags(floatFlags);
    mFloatToolbar->setWindowFlags(floatFlags);
    // Read once: the floating bars keep the place computed here.
    const QRect desk = QApplication::desktop()->geometry();
    if (Shadow::useShadow) {
        mContainer->setStyleSheet("#container{border-radius:0px;background-color:transparent;}");
        setAttribute(Qt::WA_TranslucentBackground);
        Shadow::AddShadowEffect(this, mPanel);
        mFloatTitlebar->setGeometry(0, 0, desk.width(), FLOAT_TITLE_H_SHADOW);
        // On a 1920 by 1080 desktop with a margin of 20 this gives x = 1860 and y = 340. The
        // visible bar inside the margin then runs from 360 to 720, the middle of the screen.
        mFloatToolbar->setGeometry(desk.width() - FLOAT_SIDE_W_SHADOW, (desk.height() - 360) / 2 - Shadow::MARGIN,
                                   FLOAT_SIDE_W_SHADOW, FLOAT_SIDE_H_SHADOW);
        mFloatToolbar->setFixedSize(FLOAT_SIDE_W_SHADOW, FLOAT_SIDE_H_SHADOW);
        mFloatToolbar->setStyleSheet("border-top-left-radius:6px;border-bottom-left-radius:6px;");
        mTitlebar->setStyleSheet("border-top-left-radius:6px;border-top-right-radius:6px;");
        // The shadow follows the panel's outline: rounded where the title bar is.
        mPanel->setStyleSheet("#widget_bg{background-color:black;border-radius:6px;}");
    } else {
        mContainer->setStyleSheet("#container{border-radius:0px;background-color:#E2E2E2;}");
        mFloatTitlebar->setGeometry(0, 0, desk.width(), FLOAT_TITLE_H);
        // On a 1920 by 1080 desktop the bar sits at x = 1879 and y = 359.
        mFloatToolbar->setGeometry(desk.width() - FLOAT_SIDE_W, (desk.height() - FLOAT_SIDE_H) / 2, FLOAT_SIDE_W,
                                   FLOAT_SIDE_H);
        mFloatToolbar->setFixedSize(FLOAT_SIDE_W, FLOAT_SIDE_H);
        // A 1-pixel grey edge between the floating side bar and the picture.
        mFloatToolbar->setStyleSheet("#floatToolbar{background-color:white;border-left:1px solid #E2E2E2;}");
    }
    QUtils::Prerender(mFloatTitlebar);
    QUtils::Prerender(mFloatToolbar);

    mTitlebar->installEventFilter(this);
    mScreenShower->installEventFilter(this);
    // Move events are needed with no button held: hovering brings up the floating bars in full
    // screen, and the window mask follows the pointer when shadows are used.
    for (QWidget* w : {static_cast<QWidget*>(mTitlebar), static_cast<QWidget*>(mScreenShower),
                       static_cast<QWidget*>(this), mContainer}) {
        w->setMouseTracking(true);
    }

    connect(mTitlebar, &Titlebar::SigMaximize, this, &PivoraWinView::SlotMaximize);
    connect(mTitlebar, &Titlebar::SigMinimize, this, &PivoraWinView::SlotMinimize);
    connect(mTitlebar, &Titlebar::SigClose, this, &PivoraWinView::SlotClose);
    connect(mFloatTitlebar, &Titlebar::SigMaximize, this, &PivoraWinView::SlotMaximize);
    connect(mFloatTitlebar, &Titlebar::SigMinimize, this, &PivoraWinView::SlotMinimize);
    connect(mFloatTitlebar, &Titlebar::SigClose, this, &PivoraWinView::SlotClose);
    // The cast brings the three bars to one common type, so docked or floating they end in the
    // same slots.
    for (ToolbarHorizontal* bar : {mHToolbar, static_cast<ToolbarHorizontal*>(mVToolbar), mFloatToolbar}) {
        connect(bar, &ToolbarHorizontal::SigHome, this, &PivoraWinView::SlotHome);
        connect(bar, &ToolbarHorizontal::SigBack, this, &PivoraWinView::SlotBack);
        connect(bar, &ToolbarHorizontal::SigTask, this, &PivoraWinView::SlotTask);
    }
    connect(mScanWin, &PivoraScan::SigUpdateAp, this, &PivoraWinView::SlotUpdateAp);
    connect(mScanWin, &PivoraScan::SigScanClose, this, &PivoraWinView::SlotScanClose);
    connect(mScanWin, &PivoraScan::SigGuideOff, this, &PivoraWinView::SlotGuideExit);
    connect(this, &PivoraWinView::EnterPin, mScanWin, &PivoraScan::SlotEnterPin);
    connect(mSharePercent, &FileSharePercent::SigCancelShare, this, &PivoraWinView::SlotCancelShare);
    // Single shot, so the toast hides once. A new file restarts the time.
    mToastTimer.setSingleShot(true);
    connect(&mToastTimer, &QTimer::timeout, this, &PivoraWinView::SlotToastEnd);
    setProperty("useStyleWindowManager", QVariant(false));
    setAcceptDrops(true);
}

PivoraWinView::~PivoraWinView()
{
    // The boxes go first. The error box may be a child of the scan window, which would delete it
    // too and leave this pointer dangling. Deleting a box takes it off its parent's list, and a
    // null pointer does no harm.
    delete mErrorBox;
    delete mExitBox;
    // The scan window and the floating bars have no parent: ours to delete, exactly once.
    delete mScanWin;
    delete mFloatTitlebar;
    delete mFloatToolbar;
}

QWidget* PivoraWinView::Picture() const
{
    return mScreenShower;
}

QString PivoraWinView::ToastText() const
{
    return mToastText->text();
}

// The primary screen without the space taken by panels and docks, or the whole desktop if there is
// no screen to ask.
QRect PivoraWinView::AvailableArea() const
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QApplication::desktop()->geometry();
}

// ---- geometry ----

void PivoraWinView::SlotSetRotation(int rotation, double ratio, int shortLen, int longLen)
{
    // sender() is set when a signal brought the call, so a direct call keeps the frame source
    // known so far.
    if (auto* model = qobject_cast<PivoraWinModel*>(sender())) {
        mFrameSource = model;
    }
    // The ratio is a computed fraction and is compared with a tolerance. A repeated notice ends
    // here and does not move the window back to its default place.
    if (rotation == mRotation && std::abs(ratio - mRatio) < 1e-8) {
        return;
    }
    mRotation = rotation;
    mShortLen = shortLen;
    mLongLen = longLen;
    mRatio = ratio;
    LOG_INFO("SlotSetRotation, rotation:%d, shortLen:%d, longLen:%d", rotation, shortLen, longLen);
    UpdateLayout();
}

// The one way to a new layout, for rotation and maximising alike. The picture size is told last
// because it depends on the values the layout has just set.
void PivoraWinView::UpdateLayout()
{
    // No rotation has been reported yet. The layouts divide by the ratio, so there is nothing to
    // compute.
    if (mRatio < 1e-8) {
        return;
    }
    // Outside full-screen landscape the docked bars serve again.
    if (!(mMaximized && mRotation == 1)) {
        mFloatTitlebar->hide();
        mFloatToolbar->hide();
    }
    // The ratio is the short side over the long one, for example 1080 / 2400 = 0.45, in both
    // orientations.
    if (mRotation == 0) {
        UpdateVertical();
    } else {
        UpdateHorizontal();
    }
    // Frames are scaled as they arrive to the size the new layout draws them at.
    TellPictureSize();
}

void PivoraWinView::UpdateVertical()
{
    // Leaves full screen before sizes are set. The limits are then opened up, because the previous
    // layout fixed the window's size.
    showNormal();
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    mTitlebar->show();
    mVToolbar->show();
    mHToolbar->hide();
    const QRect avail = AvailableArea();
    const QRect desk = QApplication::desktop()->geometry();
    QRect rect;
    if (!mMaximized) {
        mTitlebar->SetMaxState(false);
        mPicShort = PICTURE_SHORT;
        int picLong = Floor4(static_cast<int>(PICTURE_SHORT / mRatio));
        // Title bar and toolbar plus the frame at both ends: 66 pixels without shadows, 64 with
        // them.
        const int chrome = 2 * BAR + 2 * Border();
        // Never taller than the screen's free area: scale the picture down, ratio kept.
        if (picLong + chrome > avail.height()) {
            // With 1040 pixels free and no shadows, 1040 - 66 leaves a picture 974 high, and at a
            // ratio of 0.45 it becomes 436 wide.
            picLong = avail.height() - chrome;
            mPicShort = Floor4(static_cast<int>(picLong * mRatio));
        }
        const int w = mPicShort + 2 * Border();
        const int h = picLong + chrome;
        rect = QRect((desk.width() - 1) - w - RIGHT_GAP_PORTRAIT, (desk.height() - h) / 2, w, h);
    } else {
        mTitlebar->SetMaxState(true);
        const int h = avail.height();
        const int picture = h - 2 * BAR;
        // The height is given and the width follows: with 1040 free and no shadows the picture
        // area is 976, (976 - 2) * 0.45 rounds down to 436, and the window is 438 wide. The
        // picture itself is then 968 high, which leaves a thin black band below it.
        const int w = Floor4(static_cast<int>((picture - 2 * Border()) * mRatio)) + 2 * Border();
        mPicShort = w - 2 * Border();
        rect = QRect(desk.width() - w, avail.top(), w, h);
    }
    // Keep the title bar reachable on any screen.
    rect.moveLeft(std::max(avail.left(), std::min(rect.left(), avail.right() + 1 - rect.width())));
    // The outer maximum wins, so a window too tall for the screen keeps its top edge, and with it
    // the title bar, in view. The + 1 is there because QRect::bottom() is the last row inside the
    // rectangle.
    rect.moveTop(std::max(avail.top(), std::min(rect.top(), avail.bottom() + 1 - rect.height())));
    LOG_INFO("Update Vertical, max:%d, rect:(%d, %d, %d, %d)", mMaximized, rect.x(), rect.y(), rect.width(),
             rect.height());
    Apply(rect);
}

// Landscape has the title bar on top and the toolbar at the right. Maximised, it becomes full
// screen without docked bars, and mPicShort stays unused because PictureRect goes by the label's
// size.
void PivoraWinView::UpdateHorizontal()
{
    const QRect avail = AvailableArea();
    const QRect desk = QApplication::desktop()->geometry();
    if (!mMaximized) {
        mTitlebar->SetMaxState(false);
        showNormal();
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        mTitlebar->show();
        mVToolbar->hide();
        mHToolbar->show();
        mPicShort = PICTURE_SHORT;
        int picLong = Floor4(QUtils::Round(PICTURE_SHORT / mRatio));
        const int chromeW = BAR + 2 * Border();
        const int chromeH = BAR + 2 * Border();
        // A free width of 1366 without shadows leaves 1366 - 34 = 1332 for the long side, and a
        // ratio of 0.45 makes the short side 599.
        if (picLong + chromeW > avail.width()) {
            picLong = Floor4(avail.width() - chromeW);
            mPicShort = static_cast<int>(picLong * mRatio);
        }
        // Checked after the width. A smaller short side can only make the long side shorter, so
        // the width found above still fits.
        if (mPicShort + chromeH > avail.height()) {
            mPicShort = avail.height() - chromeH;
            picLong = Floor4(QUtils::Round(mPicShort / mRatio));
        }
        const int w = picLong + chromeW;
        const int h = mPicShort + chromeH;
        QRect rect((desk.width() - 1) - w - RIGHT_GAP_LANDSCAPE, (desk.height() - h) / 2, w, h);
        rect.moveLeft(std::max(avail.left(), std::min(rect.left(), avail.right() + 1 - rect.width())));
        rect.moveTop(std::max(avail.top(), std::min(rect.top(), avail.bottom() + 1 - rect.height())));
        LOG_INFO("Update Horizontal, max:%d, rect:(%d, %d, %d, %d)", mMaximized, rect.x(), rect.y(),
                 rect.width(), rect.height());
        Apply(rect);
        return;
    }
    LOG_INFO("Update Fullscreen");
    // The floating bar is the one that can be seen in full screen, so it gets the maximised state
    // in place of the docked one.
    mFloatTitlebar->SetMaxState(true);
    mTitlebar->hide();
    mVToolbar->hide();
    mHToolbar->hide();
    setFixedSize(desk.size());
    // The picture reaches the screen's edges. Apply sets the margins again when full screen is
    // left.
    mShadowLayout->setContentsMargins(0, 0, 0, 0);
    showFullScreen();
    if (Shadow::useShadow) {
        Shadow::ShadowWinMask(this, mPanel, QPoint(-1, -1));
    }
    // No layout ties the container to the window, so its geometry is set by hand after every
    // change of size.
    mContainer->setGeometry(0, 0, desk.width(), desk.height());
}

// The rectangle means the visible panel when shadows are used and the whole window otherwise. The
// callers' sums fit both because Border() is 0 with shadows.
void PivoraWinView::Apply(const QRect& rect)
{
    if (Shadow::useShadow) {
        // The panel lands on the rectangle; the margin around it is clipped to the free area.
        Shadow::ShadowWinAdjust(this, mShadowLayout, mPanel, rect, true);
        Shadow::ShadowWinMask(this, mPanel, QPoint(-1, -1));
    } else {
        move(rect.topLeft());
        setFixedSize(rect.size());
        // Puts back the frame that full screen had set to zero.
        mShadowLayout->setContentsMargins(BORDER, BORDER, BORDER, BORDER);
    }
    mContainer->setGeometry(0, 0, width(), height());
}

void PivoraWinView::SlotMaximize()
{
    // Docked and floating title bars both come here, so one flag holds the state. The callback
    // hears the new value after the layout has taken effect.
    mMaximized = !mMaximized;
    UpdateLayout();
    if (mFullscreenCb) {
        mFullscreenCb(mMaximized);
    }
}

void PivoraWinView::SlotMinimize()
{
    showMinimized();
}

void PivoraWinView::changeEvent(QEvent* event)
{
    // Leaving full screen and coming back (minimised and restored, say) may leave the window
    // where the window manager put it: full screen starts at the screen's corner.
    if (event->type() == QEvent::WindowStateChange && mMaximized && mRotation == 1) {
        move(0, 0);
        return;
    }
    QDialog::changeEvent(event);
}

// Where the picture lies, in the label's own coordinates. Painting, input mapping and the size
// told to the model all go by it.
QRect PivoraWinView::PictureRect() const
{
    // No phone size is known yet. Callers test for the empty rectangle.
    if (mLongLen == 0 || mShortLen == 0) {
        return QRect();
    }
    const QSize label = mScreenShower->size();
    if (mMaximized && mRotation == 1) {
        // Full screen: letterboxed and centred, so both axes lose the same offset.
        int pw = label.width();
        // Fits the width first. A 1080 by 2400 phone on a 1920 by 1080 label gives a height of
        // 864, centred at y = 108. A long side of 1600 would give 1296, too high, so the height is
        // used instead: 1600 wide at x = 160.
        int ph = mShortLen * label.width() / mLongLen;
        if (ph >= label.height()) {
            pw = Floor4(label.height() * mLongLen / mShortLen);
            ph = label.height();
        }
        return QRect((label.width() - pw) / 2, (label.height() - ph) / 2, pw, ph);
    }
    const int picShort = mPicShort;
    // Worked out from the phone's own lengths: a short side of 436 on a 1080 by 2400 phone gives
    // 968. The product is taken in 64 bits so that it cannot overflow.
    const int picLong = static_cast<int>(static_cast<long long>(picShort) * mLongLen / mShortLen);
    return mRotation == 0 ? QRect(0, 0, picShort, picLong) : QRect(0, 0, picLong, picShort);
}

// Turns a point on the label into phone pixels. A point beside the picture gives values below zero
// or past the phone's edge, which the touch code has to limit; with no picture the result is (0,
// 0).
QPoint PivoraWinView::MapToPhone(const QPoint& pos) const
{
    const QRect r = PictureRect();
    if (r.isEmpty()) {
        return QPoint(0, 0);
    }
    // Each axis through the picture as drawn, so a scaled-down picture maps the same way.
    const int phoneW = mRotation != 0 ? mLongLen : mShortLen;
    // The phone's axes swap with rotation. Portrait, with the picture at 436 by 968 and a 1080 by
    // 2400 phone, maps (218, 484) to (540, 1200).
    const int phoneH = mRotation != 0 ? mShortLen : mLongLen;
    return QPoint((pos.x() - r.x()) * phoneW / r.width(), (pos.y() - r.y()) * phoneH / r.height());
}

// ---- frames ----

void PivoraWinView::SlotShowFrame(const QByteArray& imageData, int width, int height)
{
    // A signal from the model is just a notice: its arguments are not read, and the frame is
    // fetched from the model's own store.
    if (auto* model = qobject_cast<PivoraWinModel*>(sender())) {
        mFrameSource = model;
        ShowWaitingFrame();
        return;
    }
    // Called directly with RGB24 bytes: converted here.
    if (width <= 0 || height <= 0 || imageData.size() < width * height * 3) {
        return;
    }
    // The rows are packed without padding, while QImage by default expects them to end on 4 bytes.
    // A width of 437 has rows of 1311 bytes, not 1312, so the row length is passed along.
    mFrame = QImage(reinterpret_cast<const uchar*>(imageData.constData()), width, height, width * 3,
                    QImage::Format_RGB888).convertToFormat(PivoraWinModel::FRAME_FORMAT);
    PaintFrameNow();
}

void PivoraWinView::ShowWaitingFrame()
{
    // The model keeps the frames in the window's format, in the order they came: a notice that
    // finds them taken by an earlier one has nothing to do.
    bool more = false;
    // Fills mFrame in place and sets more when further frames are waiting.
    if (mFrameSource == nullptr || !mFrameSource->TakeFrame(mFrame, more)) {
        return;
    }
    PaintFrameNow();
    if (more) {
        // Those behind it had no notice of their own: each is taken in turn, with the window's
        // other events in between.
        QMetaObject::invokeMethod(this, &PivoraWinView::ShowWaitingFrame, Qt::QueuedConnection);
    }
}

void PivoraWinView::PaintFrameNow()
{
    // The source made this frame for another size. It is told the current one for the frames to
    // come, and this one is still painted, scaled.
    if (!PictureRect().isEmpty() && mFrame.size() != PictureRect().size()) {
        TellPictureSize();
    }
    // Painted before the next frame is taken: a paint left to the event loop would be merged with
    // the next one, and this frame never shown. Only the picture changes from frame to frame; the
    // margins are painted when they change.
    const QRect r = DrawnRect();
    // The same place as last time, so the picture alone is painted. After a change the whole label
    // is, or parts of the old picture would stay in the margins.
    if (r == mDrawnRect) {
        mScreenShower->repaint(r);
    } else {
        mScreenShower->repaint();
    }
}

// Until the phone's size is known, a frame is drawn unscaled in the top left corner.
QRect PivoraWinView::DrawnRect() const
{
    const QRect r = PictureRect();
    return r.isEmpty() ? QRect(QPoint(0, 0), mFrame.size()) : r;
}

// Does nothing before a model has made itself known through one of its signals.
void PivoraWinView::TellPictureSize()
{
    if (mFrameSource != nullptr) {
        mFrameSource->SetPictureSize(PictureRect().size());
    }
}

void PivoraWinView::PaintPicture(const QPaintEvent* event)
{
    QPainter painter(mScreenShower);
    const QRect r = DrawnRect();
    // The label is opaque: what the picture does not cover is black.
    QRegion margins = event->region();
    // Without a frame the whole region stays in margins and turns black. With one, the picture's
    // part is left out, so no pixel is painted black first and then again.
    if (!mFrame.isNull()) {
        margins -= r;
    }
    for (const QRect& margin : margins) {
        painter.fillRect(margin, Qt::black);
    }
    if (mFrame.isNull()) {
        return;
    }
    if (mFrame.size() == r.size()) {
        // Already in the backing store's format and at the drawn size: a plain copy.
        painter.drawImage(r.topLeft(), mFrame);
    } else {
        // A frame made before the picture's last change of size; the next one comes at the new size.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(r, mFrame);
    }
    // Remembered for PaintFrameNow, which compares it with the next frame's place. The count and
    // the signal follow for paints that drew a frame, not for the black ones before the first.
    mDrawnRect = r;
    ++mPaintedFrames;
    emit FramePainted();
}

// ---- input ----

bool PivoraWinView::eventFilter(QObject* watched, QEvent* event)
{
    // The panel's events are just watched. The content layer copies its geometry and is raised
    // above it, and the panel still handles the event itself.
    if (watched == mPanel) {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move) {
            mContent->setGeometry(mPanel->geometry());
            mContent->raise();
        }
        return QDialog::eventFilter(watched, event);
    }
    // Full screen means maximised and landscape. A maximised portrait window still has its docked
    // title bar and can be dragged.
    const bool fullScreen = mMaximized && mRotation == 1;
    const QEvent::Type type = event->type();
    const bool isMouse =
        type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseMove;
    if (watched == mTitlebar && !fullScreen && isMouse) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
            mTitleDragging = true;
            // The pointer's distance from the panel's corner. The panel's own position is included
            // because with shadows that corner, not the window's, has to follow the pointer.
            mDragOffset = mouse->globalPos() - pos() - mPanel->pos();
        } else if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
            mTitleDragging = false;
        } else if (event->type() == QEvent::MouseMove && mTitleDragging) {
            const QPoint target = mouse->globalPos() - mDragOffset;
            if (Shadow::useShadow) {
                Shadow::ShadowWinMove(this, mShadowLayout, mPanel, target, true);
                // The move can clip the margin and so change the window's size, and the container
                // has to follow by hand.
                mContainer->setGeometry(0, 0, width(), height());
            } else {
                move(target);
            }
        }
    }
    // Moves over the picture reach this filter even without a button held, thanks to mouse
    // tracking.
    if (fullScreen && type == QEvent::MouseMove) {
        ShowHoverBars(event);
    }
    if (watched == mScreenShower) {
        if (event->type() == QEvent::Paint) {
            PaintPicture(static_cast<QPaintEvent*>(event));
            // Reports the paint as handled, so QLabel does not draw its own content over the
            // picture.
            return true;
        }
        if (event->type() == QEvent::Resize) {
            // In full screen the picture's size comes from the label, so the model has to hear of
            // the label's change.
            TellPictureSize();
        }
        // These three pick out the event types they need and ignore the rest. The event then goes
        // on to the label as usual.
        MouseToTouch(event);
        WheelToPhone(event);
        TrackDragOut(event);
    }
    return QDialog::eventFilter(watched, event);
}

void PivoraWinView::mouseMoveEvent(QMouseEvent* event)
{
    // Over the transparent margin a press goes to the window below.
    if (Shadow::useShadow) {
        // The mask depends on where the pointer is, so it is worked out again on every move that
        // reaches the window.
        Shadow::ShadowWinMask(this, mPanel, event->globalPos());
    }
}

void PivoraWinView::ShowHoverBars(QEvent* event)
{
    const QPoint global = static_cast<QMouseEvent*>(event)->globalPos();
    // At most one bar opens per move, the title bar first where the areas meet. A bar already open
    // is left alone.
    if (mFloatTitlebar->isHidden() && mFloatTitlebar->GetShowRect().contains(global)) {
        mFloatTitlebar->show();
    } else if (mFloatToolbar->isHidden() && mFloatToolbar->GetShowRect().contains(global)) {
        mFloatToolbar->show();
    }
}

// Turns left-button events on the picture into touches: a press into down, a move with the button
// held into move, a release into up.
void PivoraWinView::MouseToTouch(QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove) {
        return;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Width and height of the phone's screen as it is turned now, so the last valid point is
    // (limit - 1, rows - 1).
    const int limit = (mRotation == 1) ? mLongLen : mShortLen;
    const int rows = (mRotation == 1) ? mShortLen : mLongLen;
    QPoint phone = MapToPhone(mouse->localPos().toPoint());
    // The picture may not fill the label (a maximised portrait window keeps a black band below
    // it): the phone only ever sees points on its own screen.
    phone.setY(std::max(0, std::min(phone.y(), rows - 1)));
    // The last type is recorded even without a callback, because the double-click handling below
    // depends on it.
    auto send = [this](const QPoint& p, RemoteCtrlTouchEventType t) {
        if (mTouchCb) {
            mTouchCb(p.x(), p.y(), t);
        }
        mLastTouchType = static_cast<int>(t);
    };
    if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
        mLeftPressed = true;
        // A press beside the picture counts as one on its edge: on a phone 1080 wide, x = 1100
        // becomes 1079.
        phone.setX(std::max(0, std::min(phone.x(), limit - 1)));
        send(phone, LEFT_POINT_DOWN);
    } else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
        mLeftPressed = false;
        // Brought back onto the screen rather than dropped: the phone must get its up even when
        // the button is released outside, or the finger would seem to stay down.
        phone.setX(std::max(0, std::min(phone.x(), limit - 1)));
        auto now = std::chrono::steady_clock::now();
        // Measured from release to release. The second press of a double click comes as an event
        // type this function does not take, so if the last touch sent was an up, no down has gone
        // out for this release and one is sent first.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - mLastReleaseTime).count();
        // The second press of a double click comes as a double-click event: make it a tap.
        if (ms >= 1 && ms <= DOUBLE_TAP_MS && mLastTouchType == LEFT_POINT_UP) {
            send(phone, LEFT_POINT_DOWN);
        }
        send(phone, LEFT_POINT_UP);
        mLastReleaseTime = now;
    } else if (type == QEvent::MouseMove && mLeftPressed && phone.x() >= 0 && phone.x() < limit) {
        // Moves beside the picture are left out sideways, while upwards and downwards they slide
        // along its edge, because y was limited above.
        send(phone, LEFT_MOVE);
    }
}

void PivoraWinView::WheelToPhone(QEvent* event)
{
    if (event->type() != QEvent::Wheel) {
        return;
    }
    auto* wheel = static_cast<QWheelEvent*>(event);
    QPoint phone = MapToPhone(wheel->position().toPoint());
    const QPoint delta = wheel->angleDelta();
    if (mWheelCb) {
        // The direction is 1 for turning up and 0 when either axis is negative: an angle of (0,
        // 120) gives 1, and (0, -120) or (-120, 0) gives 0.
        mWheelCb(phone.x(), phone.y(), VERTICAL_WHEEL, (delta.x() >= 0 && delta.y() >= 0) ? 1 : 0);
    }
}

namespace {
// Packs the held modifiers into one number with a bit for each: Ctrl and Shift together give
// 0x1001, no modifier gives 0.
unsigned MetaState(Qt::KeyboardModifiers modifiers)
{
    unsigned meta = 0;
    if (modifiers & Qt::ShiftModifier) meta |= 0x1;
    if (modifiers & Qt::ControlModifier) meta |= 0x1000;
    if (modifiers & Qt::AltModifier) meta |= 0x2;
    if (modifiers & Qt::MetaModifier) meta |= 0x10000;
    return meta;
}
}  // namespace

void PivoraWinView::keyPressEvent(QKeyEvent* event)
{
    // Swallowed, because QDialog would hide the window on Escape. The key acts as Back when it is
    // released.
    if (event->key() == Qt::Key_Escape) {
        return;
    }
    const unsigned key = static_cast<unsigned>(event->key());
    // The flag is read for every key. With the Bluetooth keyboard on, the key goes to that
    // callback together with a pressed flag; otherwise the other callback gets it with the packed
    // modifiers.
    if (mBtKeyboardOn.load()) {
        if (mBtKeyCb) mBtKeyCb(key, true, event->nativeModifiers());
    } else if (mKeyCb) {
        mKeyCb(key, 0, MetaState(event->modifiers()), LEFT_KEY_DOWN, event->nativeModifiers());
    }
}

void PivoraWinView::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Sent on release, so holding Escape down does not send Back over and over from the
        // repeated presses.
        if (mVirtualKeyCb) mVirtualKeyCb(VIRTUALKEY_BACK);
        return;
    }
    const unsigned key = static_cast<unsigned>(event->key());
    if (mBtKeyboardOn.load()) {
        if (mBtKeyCb) mBtKeyCb(key, false, event->nativeModifiers());
    } else if (mKeyCb) {
        mKeyCb(key, 0, MetaState(event->modifiers()), LEFT_KEY_UP, event->nativeModifiers());
    }
}

void PivoraWinView::SlotHome()
{
    // The three bars share these slots, and without a callback a click does nothing.
    if (mVirtualKeyCb) mVirtualKeyCb(VIRTUALKEY_HOME);
}

void PivoraWinView::SlotBack()
{
    if (mVirtualKeyCb) mVirtualKeyCb(VIRTUALKEY_BACK);
}

void PivoraWinView::SlotTask()
{
    if (mVirtualKeyCb) mVirtualKeyCb(VIRTUALKEY_RECENT_APP);
}

// ---- scan window and start-up ----

void PivoraWinView::SlotCreateApSuccess(const QString& data)
{
    mScanWin->SetQRCodeText(data);
}

// A code made anew replaces the one on show, in the same way as the first.
void PivoraWinView::SlotRecreateAp(const QString& data)
{
    mScanWin->SetQRCodeText(data);
}

void PivoraWinView::SlotUpdatePinCode(const QString& code)
{
    mScanWin->SetPinCode(code);
}

void PivoraWinView::SlotUpdateAp()
{
    // The new code comes back later, through SlotRecreateAp or SlotCreateApSuccess.
    if (mUpdateApCb) mUpdateApCb();
}

void PivoraWinView::SlotScanClose()
{
    // Nothing here sets it back. From now on closing deals with the mirror window alone.
    mScanClosed = true;
}

void PivoraWinView::SlotStartShow()
{
    show();
    // The scan window counts down beside the mirror window and then closes by itself, which sets
    // mScanClosed.
    mScanWin->ShowSuccess();
    // mTrusted is set when the user allowed the phone and ticked the box to remember it.
    if (mTrustCb && mTrusted) {
        LOG_INFO("Add trust device!!!");
        mTrustCb();
    }
}

// Keeps an error until the scan window is shown and returns true to tell the caller to stop. Wi-Fi
// and Bluetooth have one place each, so a later error of the same kind replaces the earlier one.
// Once the window has been shown it returns false and the caller goes on to its box.
bool PivoraWinView::HoldBack(int code, bool bluetooth)
{
    if (mScanShown) {
        return false;
    }
    (bluetooth ? mPendingBtError : mPendingWifiError) = code;
    return true;
}

void PivoraWinView::ShowBox(const QString& text, QWidget* parent, bool rightButton)
{
    // Closing: a box now would wait for a click that ends nothing.
    if (mExitRequested) {
        return;
    }
    MessageBox box(parent);
    // A box without a parent is not placed here, as there is no window to centre it on.
    if (parent != nullptr) {
        box.MoveToCenter(parent->geometry());
    }
    box.SetWarning();
    box.SetMessageText(text);
    if (rightButton) {
        box.SetRightBtnText(OK_TEXT);
    } else {
        box.SetBtnText(OK_TEXT, QString());
    }
    // Runs an event loop of its own until the user answers, so signals still arrive and other
    // slots can run before this returns. What follows the call in the callers, such as closing the
    // scan window, waits for the click.
    box.exec();
}

void PivoraWinView::SlotShowScanView()
{
    // During the guide errors stay held back, because mScanShown is not set on this path.
    if (mGuideShowing) {
        mScanWin->ShowGuide();
        mScanWin->show();
        return;
    }
    mScanWin->ShowScan();
    // Set before the slots below are called, or HoldBack would store their errors again instead of
    // letting the boxes open.
    mScanShown = true;
    const int wifi = mPendingWifiError;
    // A warning, not an end: the scan window is shown first and the box opens over it.
    if (wifi == WIFI_NOT_COMPATIBLE) {
        mScanWin->show();
        SlotWifiNotCompatible();
    } else if (wifi == WIFI_NOT_SUPPORT) {
        // This error and the two after it close the scan window once the box is answered, so the
        // window is not shown first.
        SlotWifiNotSupport();
    } else if (wifi == NO_WIFI_DEVICE) {
        SlotNoWifiDevice();
    } else if (mPendingBtError == BT_TIP) {
        SlotShowBTKTipMassage();
    } else if (wifi == WIFI_CLOSE || wifi == NO_PACKAGE || wifi == NO_RESPONSE) {
        if (wifi == WIFI_CLOSE) SlotWifiClose();
        if (wifi == NO_PACKAGE) SlotNoPackageDependency();
        if (wifi == NO_RESPONSE) SlotNoResponseErrorBox();
        // The scan window has been closed, so a Bluetooth message would have nothing to refer to
        // and is dropped.
        mPendingBtError = 0;
        return;
    } else {
        mScanWin->show();
    }
    // Reached after the Wi-Fi part, so of two messages the Bluetooth one comes second.
    if (mPendingBtError == BT_START) {
        SlotBlueToothStartErr();
    }
    if (mPendingBtError == NO_BT) {
        SlotNoBlueToothErr();
    }
}

void PivoraWinView::SlotGuideExit()
{
    // Cleared first, or SlotShowScanView would show the guide again.
    mGuideShowing = false;
    SlotShowScanView();
    // The callback returns whether the service started. With no callback set, the window simply
    // stays open.
    if (mServerStartCb && !mServerStartCb()) {
        LOG_ERROR("Window close because of StartService Error!");
        mScanWin->close();
        close();
    }
}

void PivoraWinView::SlotWifiNotCompatible()
{
    if (HoldBack(WIFI_NOT_COMPATIBLE, false) || mWifiBoxShown) {
        return;
    }
    // This warning is shown once, and not after one of the Wi-Fi boxes below that set the same
    // flag.
    mWifiBoxShown = true;
    ShowBox(QString::fromUtf8("暂不兼容您的网卡\n使用中可能出现兼容性问题"), mScanWin, false);
}

void PivoraWinView::SlotWifiNotSupport()
{
    if (HoldBack(WIFI_NOT_SUPPORT, false)) return;
    mWifiBoxShown = true;
    // No parent: the scan window may not be on screen, so the box stands by itself. The scan
    // window is closed after the click.
    ShowBox(QString::fromUtf8("您的网卡不支持创建Wi-Fi 5G频段\n请使用兼容网卡"), nullptr, false);
    mScanWin->close();
}

void PivoraWinView::SlotNoWifiDevice()
{
    if (HoldBack(NO_WIFI_DEVICE, false)) return;
    mWifiBoxShown = true;
    ShowBox(QString::fromUtf8("未检测到Wi-Fi网卡！\n请联系厂家或服务商"), nullptr, false);
    mScanWin->close();
}

void PivoraWinView::SlotWifiClose()
{
    LOG_INFO("SlotWifiClose");
    if (HoldBack(WIFI_CLOSE, false)) return;
    mWifiBoxShown = true;
    ShowBox(QString::fromUtf8("您的WIFI开关未打开\n请打开后重新点击“开始投屏”"), nullptr, false);
    mScanWin->close();
}

void PivoraWinView::SlotNoPackageDependency()
{
    if (HoldBack(NO_PACKAGE, false)) return;
    ShowBox(QString::fromUtf8("缺少软件运行所需的依赖包\n请联系操作系统厂商获取"), nullptr, false);
    mScanWin->close();
}

void PivoraWinView::SlotNoResponseErrorBox()
{
    if (HoldBack(NO_RESPONSE, false)) return;
    ShowBox(QString::fromUtf8("系统无响应，请重新启动Tavlio助手"), nullptr, false);
    mScanWin->close();
}

void PivoraWinView::SlotBlueToothStartErr()
{
    if (HoldBack(BT_START, true)) return;
    // Casting still works without Bluetooth, so the scan window stays open behind the box.
    ShowBox(QString::fromUtf8("蓝牙异常，投屏后不支持\n中文键盘输入及音频切换\n建议开启蓝牙，刷新二维码重连"), mScanWin, false);
}

void PivoraWinView::SlotNoBlueToothErr()
{
    if (HoldBack(NO_BT, true)) return;
    ShowBox(QString::fromUtf8("您所使用的设备无蓝牙功能\n将无法使用中文键盘输入和音频切换"), mScanWin, false);
}

void PivoraWinView::SlotShowBTKTipMassage()
{
    if (HoldBack(BT_TIP, true)) return;
    // Unlike the two Bluetooth messages above, this one ends with the scan window closed.
    ShowBox(QString::fromUtf8("蓝牙开启异常，请关闭重试！"), nullptr, false);
    mScanWin->close();
}

void PivoraWinView::SlotVersionNotComp()
{
    // ShowBox makes the same test, but returning here also leaves out the close below.
    if (mExitRequested) {
        return;
    }
    ShowBox(QString::fromUtf8("手机端Tavlio助手APP版本过低\n请下载最新版本"), mScanWin, false);
    mScanWin->close();
}

void PivoraWinView::SlotHeartbeatTimeout()
{
    if (mExitRequested) {
        return;
    }
    // One error box at a time: the member is replaced, and SlotClose uses it to close a box that
    // is still waiting.
    delete mErrorBox;
    // Belongs to the window the user is looking at, the mirror window once it is visible and the
    // scan window before.
    mErrorBox = new MessageBox(isVisible() ? static_cast<QWidget*>(this) : mScanWin);
    mErrorBox->MoveToCenter(mErrorBox->parentWidget()->geometry());
    mErrorBox->SetWarning();
    mErrorBox->SetRightBtnText(OK_TEXT);
    mErrorBox->SetMessageText(QString::fromUtf8("投屏中断，请检查手机端Tavlio助手是否异常"));
    mErrorBox->exec();
    // Asked again after the box, as things may have changed while it waited. A visible mirror
    // window ends without the question whether to quit.
    if (!isVisible()) {
        mScanWin->close();
    } else {
        SlotProcessClose();
    }
}

void PivoraWinView::SlotConnectError()
{
    LOG_INFO("SlotConnectError: catch ConnectError signal");
    // The box's own event loop can deliver the same signal again, and the flag keeps a second box
    // from replacing the one still open.
    if (mConnectErrorShowing || mExitRequested) {
        return;
    }
    mConnectErrorShowing = true;
    delete mErrorBox;
    mErrorBox = new MessageBox(isVisible() ? static_cast<QWidget*>(this) : mScanWin);
    mErrorBox->MoveToCenter(mErrorBox->parentWidget()->geometry());
    mErrorBox->SetWarning();
    mErrorBox->SetRightBtnText(OK_TEXT);
    mErrorBox->SetMessageText(QString::fromUtf8("网络异常，请重新连接"));
    mErrorBox->exec();
    mConnectErrorShowing = false;
    LOG_INFO("SlotConnectError:close mirror window");
    if (!isVisible()) {
        mScanWin->close();
    } else {
        SlotProcessClose();
    }
}

void PivoraWinView::SlotDeviceCome(const QString& devName, int& ret)
{
    // The answer starts as a refusal: 0 is no, 1 is yes, and 2 is yes and remembered. Every early
    // way out leaves it valid.
    ret = 0;
    // Closing: refuse at once, the asking thread must not wait for a box nobody will see.
    if (mExitRequested) {
        return;
    }
    // A phone allowed earlier in this run is answered as before; any other phone is asked.
    if (mAllowedPhones.contains(devName)) {
        // An answer already given is repeated without a box, including whether the phone was to be
        // remembered.
        ret = mTrustedPhones.contains(devName) ? 2 : 1;
        return;
    }
    MessageBox box(mScanWin);
    box.MoveToCenter(mScanWin->geometry());
    box.SetMessageText(devName + QString::fromUtf8("\n想要连接您的电脑"));
    box.SetBtnText(QString::fromUtf8("拒绝"), QString::fromUtf8("允许"));
    box.ShowTrust();
    // Allowing does two things while the box closes: the scan window turns to the PIN page, and
    // SlotPinEntered notes the phone as allowed.
    connect(&box, &MessageBox::SignalRightBtnClick, mScanWin, &PivoraScan::SlotEnterPin);
    connect(&box, &MessageBox::SignalRightBtnClick, this, &PivoraWinView::SlotPinEntered);
    // A second phone's question can open inside this one's loop: give the outer one back after.
    const bool outerAsking = mAsking;
    const QString outerPhone = mAskingPhone;
    // Tells SlotPinEntered which phone the click is about, so both are set before the box starts
    // to wait.
    mAsking = true;
    mAskingPhone = devName;
    box.exec();
    mAsking = outerAsking;
    mAskingPhone = outerPhone;
    // The decision is read from the set of allowed phones. Closing the box or refusing leaves the
    // phone out of it, and ret stays 0.
    if (!mAllowedPhones.contains(devName)) {
        return;
    }
    // "Remember" counts only together with "allow".
    const bool trust = box.TrustChecked();
    if (trust) {
        mTrustedPhones.insert(devName);
        SlotAddTrust();
    }
    ret = trust ? 2 : 1;
}

void PivoraWinView::SlotAddTrust()
{
    // Read in SlotStartShow, which reports the trusted phone once casting begins.
    mTrusted = true;
}

void PivoraWinView::SlotPinEntered()
{
    // The allow answers the open question only: no phone is admitted without being asked.
    if (mAsking) {
        mAllowedPhones.insert(mAskingPhone);
    }
}

// ---- toast ----

void PivoraWinView::SlotClientFilePath(const QString& clientFilePath)
{
    mToastText->setText(QString::fromUtf8("文件已保存到“") + clientFilePath + QString::fromUtf8("”"));
    // With shadows the margins can differ from side to side, and the toast has to be placed by the
    // visible panel rather than the window.
    const QMargins m = mShadowLayout->contentsMargins();
    // A window 700 high with a bottom margin of 1 puts the toast at 700 - 52 - 118 - 1 = 529, or
    // 32 higher, at 497, in landscape.
    int y = height() - mToast->height() - TOAST_LIFT - m.bottom();
    if (mRotation != 0) {
        y -= BAR;
    }
    mToast->raise();
    // Half the difference of the margins moves it to the panel's middle: a window 480 wide with
    // margins of 20 left and 0 right gives 60 + 10 = 70, and the toast's centre at 250 is the
    // panel's centre.
    mToast->move((width() - mToast->width()) / 2 - (m.right() - m.left()) / 2, y);
    mToast->show();
    // A second file within this time restarts it, so its message stays for the full time.
    mToastTimer.start(TOAST_MS);
}

void PivoraWinView::SlotToastEnd()
{
    mToast->hide();
}

// ---- file transfer ----

bool PivoraWinView::InsideContent(const QPoint& global) const
{
    // A drop on the transparent shadow margin is not on the window.
    return QRect(mPanel->mapToGlobal(QPoint(0, 0)), mPanel->size()).contains(global);
}

// Takes a point in screen coordinates and writes the outcome to the log either way, without a
// module tag.
bool PivoraWinView::IsDropPosValid(const QPoint& global) const
{
    LOG_INFO_UNTAGGED("launch file share, drop pos x: %d  y: %d", global.x(), global.y());
    if (!InsideContent(global)) {
        LOG_INFO_UNTAGGED("launch file share, drop pos invalid");
        return false;
    }
    LOG_INFO_UNTAGGED("launch file share, drop pos valid");
    return true;
}

void PivoraWinView::dragEnterEvent(QDragEnterEvent* event)
{
    // Anything but a list of files is left unaccepted, and Qt then shows that it cannot be dropped
    // here.
    if (event->mimeData()->hasFormat("text/uri-list")) {
        event->acceptProposedAction();
    }
}

void PivoraWinView::dropEvent(QDropEvent* event)
{
    // The source is told of a copy, so a file manager that proposed a move does not remove the
    // original.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (!IsDropPosValid(mapToGlobal(event->pos()))) {
        return;
    }
    const QMimeData* data = event->mimeData();
    if (!data->hasFormat("text/uri-list")) {
        return;
    }
    const QList<QUrl> urls = data->urls();
    if (urls.isEmpty()) {
        LOG_ERROR("file share: url is empty");
        return;
    }
    // Several files are turned down as a whole; the first is not sent either.
    if (urls.size() > 1) {
        LOG_ERROR("file share: one file a time");
        FileBox("一次只能传输一个文件");
        return;
    }
    const std::string path = urls.first().toLocalFile().toUtf8().toStdString();
    const std::string mime = QMimeDatabase().mimeTypeForFile(QString::fromStdString(path)).name().toUtf8().toStdString();
    LOG_INFO("launch file share, mime type: %s", mime.c_str());
    // Path and type both go out as UTF-8, whatever the system's local encoding is.
    if (mLaunchShareCb) {
        mLaunchShareCb(path, mime);
    }
}

// Follows a file being dragged from the phone's picture to the computer. The press is noted here,
// SlotStartDragReq turns the drag on, and the release ends it and reports the result.
void PivoraWinView::TrackDragOut(QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove) {
        return;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
        // Noted for every press, because the request that makes it a drag comes later.
        mDragPressed = true;
    } else if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
        mDragPressed = false;
        setCursor(Qt::ArrowCursor);
        if (mDragOutActive) {
            mDragImage->close();
            // Judged by the visible panel: a release outside it is a valid one, and a release on
            // the picture means the file is not taken out.
            const bool outside = !InsideContent(mouse->globalPos());
            LOG_INFO(outside ? "file share drag release: valid release" : "file share drag release: invalid release");
            if (mDragReleaseCb) {
                mDragReleaseCb(outside);
            }
            mDragOutActive = false;
        }
    } else if (event->type() == QEvent::MouseMove && mDragPressed && mDragOutActive) {
        // Moved before it is shown, so the image first appears at the pointer.
        mDragImage->move(mouse->globalPos());
        mDragImage->show();
    }
}

// The request takes effect if the button is still down. If it was released in the meantime, the
// answer is an invalid release at once, as no release event will follow to give one.
void PivoraWinView::SlotStartDragReq()
{
    if (mDragPressed) {
        setCursor(Qt::ClosedHandCursor);
        LOG_INFO("normal file share operation");
        mDragOutActive = true;
    } else if (mDragReleaseCb) {
        LOG_INFO("not normal file share operation");
        mDragReleaseCb(false);
    }
}

void PivoraWinView::SlotFileRecvPercent(uint percent)
{
    mSharePercent->SetPercentValue(percent);
    // Placed once per transfer, so the later percentages do not pull the window back to the centre
    // if it has been moved.
    if (!mProgressPlaced) {
        mSharePercent->MoveToCenter(QRect(mPanel->mapToGlobal(QPoint(0, 0)), mPanel->size()));
        mProgressPlaced = true;
    }
    mSharePercent->show();
}

void PivoraWinView::SlotProgressBarClose()
{
    mSharePercent->close();
    // The next transfer places the progress window again, over wherever the mirror window is then.
    mProgressPlaced = false;
}

void PivoraWinView::SlotCancelShare()
{
    LOG_INFO("SlotCancelShare");
    if (mCancelShareCb) {
        LOG_INFO("file share, cancel file share");
        mCancelShareCb();
    }
}

// Shows one warning over the mirror window and waits for the click. text has to be UTF-8.
void PivoraWinView::FileBox(const char* text)
{
    if (mExitRequested) {
        return;
    }
    MessageBox box(this);
    box.MoveToCenter(geometry());
    box.SetWarning();
    // Texts from the core library may carry file names from the phone: plain text only.
    box.SetMessageText(QString::fromUtf8(text));
    box.SetBtnText(OK_TEXT, QString());
    // The box's event loop would still deliver drops to this window, and a second file could start
    // behind the open message.
    setAcceptDrops(false);
    box.exec();
    setAcceptDrops(true);
}

void PivoraWinView::SlotFSMessageBox(const QString& strMsg)
{
    // The temporary UTF-8 bytes live until FileBox returns, which is after the click.
    FileBox(strMsg.toUtf8().constData());
}

// This and the slots below give one transfer error each its fixed text. They return after the user
// has answered the box.
void PivoraWinView::SlotStorageNotEnough() { FileBox("PC端存储空间不足"); }
void PivoraWinView::SlotClientStorageNotEnough() { FileBox("手机端存储空间不足"); }
void PivoraWinView::SlotFileCheckFail() { FileBox("文件校验失败"); }
void PivoraWinView::SlotClientFileCheckFail() { FileBox("手机端文件校验失败"); }
void PivoraWinView::SlotFileTransfering() { FileBox("文件正在传输中，请稍后"); }
void PivoraWinView::SlotFileOverSize() { FileBox("文件大小超出150M上限"); }
void PivoraWinView::SlotDirNotSupport() { FileBox("暂时不支持文件夹的传输"); }
void PivoraWinView::SlotNullFileError() { FileBox("传输失败，文件大小不能为0KB"); }
void PivoraWinView::SlotClientFileError() { FileBox("文件异常"); }
void PivoraWinView::SlotTimeOut() { FileBox("网络超时异常"); }
void PivoraWinView::SlotNotPerssion() { FileBox("文件没有读权限"); }
void PivoraWinView::SlotFileTransErr() { FileBox("文件传输失败"); }
void PivoraWinView::SlotCmdSocketErr() { FileBox("文件传输链路异常"); }
void PivoraWinView::SlotClientNeedPermission() { FileBox("请开启手机端Tavlio助手访问文件的权限"); }

// ---- closing ----

void PivoraWinView::SlotClose()
{
    LOG_INFO("SlotClose：close mirror window");
    // The floating bars are windows of their own and would stay on screen without this.
    mFloatTitlebar->hide();
    mFloatToolbar->hide();
    if (mErrorBox != nullptr) {
        // Ends the event loop of an error box that is still waiting, so the slot that opened it
        // can go on.
        mErrorBox->close();
    }
    close();
}

void PivoraWinView::SlotExit()
{
    if (!mScanClosed) {
        mScanWin->close();
    }
    // Has to be set before the boxes and the window are closed. closeEvent then accepts without
    // asking, and the slots that resume when their boxes close open no further one.
    mExitRequested = true;
    LOG_INFO("send close request");
    CloseBoxes();
    close();
}

void PivoraWinView::CloseBoxes()
{
    // A box that waits for a click runs a loop of its own, and one without a parent is a window
    // of the program like any other: left open, either keeps the program from ending.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Null for windows of other kinds, which are left alone.
        auto* box = qobject_cast<MessageBox*>(window);
        if (box != nullptr && box->isVisible()) {
            box->close();
        }
    }
}

// Ends the cast after an error, without asking the user first.
void PivoraWinView::SlotProcessClose()
{
    SlotExit();
}

void PivoraWinView::closeEvent(QCloseEvent* event)
{
    LOG_INFO("close request start");
    // The mirror window has not been shown yet, so the request is meant for the scan window and is
    // passed on to it.
    if (!mScanClosed && !isVisible()) {
        mScanWin->close();
        return;
    }
    if (!mExitRequested) {
        // Made on the first request and kept for later ones, so its button is connected once.
        if (mExitBox == nullptr) {
            mExitBox = new MessageBox(this);
            mExitBox->SetMessageText(QString::fromUtf8("是否退出？"));
            mExitBox->SetBtnText(QString::fromUtf8("取消"), QString::fromUtf8("退出"));
            connect(mExitBox, &MessageBox::SignalRightBtnClick, this, &PivoraWinView::SlotExit);
        }
        mExitBox->MoveToCenter(geometry());
        mExitBox->show();
        // The box is shown without waiting, so the window has to refuse this close. If the user
        // confirms, SlotExit sets mExitRequested and closes again, and that request is accepted.
        event->ignore();
        LOG_INFO("Pivora Window normal exit.");
        return;
    }
    LOG_INFO("ui close");
    event->accept();
}
