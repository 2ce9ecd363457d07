/*
 * Holds the font name and download address shared by the windows, and supplies their styling and
 * the frame of the frameless dialogs. Such a frame takes two steps: AddPanel builds the layout and
 * panel, then PlacePanel positions them and picks the shadowed or flat look from
 * Shadow::useShadow. SetFont reads FONT_NAME when called, so a later SetFontName leaves widgets
 * already styled as they are.
 */
#include "QUtils.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QHBoxLayout>
#include <QPalette>
#include <QPushButton>

#include "framelessdrag.h"
#include "shadow.h"

// Outside any namespace, as the resource macro requires.
static void RegisterPivoraArt()
{
    Q_INIT_RESOURCE(Pivora);
}

void QUtils::InitArt()
{
    // The static's initialiser runs once, however often this is called; the comma expression gives
    // the void call a value to store.
    static const bool registered = (RegisterPivoraArt(), true);
    (void)registered;
}

QString QUtils::FONT_NAME = QStringLiteral("Noto Sans CJK SC");
QString QUtils::DOWNLOAD_URL;
QDesktopWidget* QUtils::sDesktop = nullptr;

void QUtils::SetFontName(const QString& name)
{
    // An empty name is ignored, so the default family stays in force.
    if (!name.isEmpty()) {
        FONT_NAME = name;
    }
}

void QUtils::SetDownloadUrl(const QString& url)
{
    if (!url.isEmpty()) {
        DOWNLOAD_URL = url;
    }
}

const QString& QUtils::GetDownloadUrl()
{
    return DOWNLOAD_URL;
}

QDesktopWidget* QUtils::GetDesktop()
{
    if (sDesktop == nullptr) {
        // Fetched on first use, because the desktop needs a running QApplication and static
        // initialisation comes too early for that.
        sDesktop = QApplication::desktop();
    }
    return sDesktop;
}

int QUtils::Round(double x)
{
    // The cast cuts toward zero, so adding a half rounds values from zero up: 33.33 gives 33 and
    // 2.5 gives 3.
    return static_cast<int>(x + 0.5);
}

void QUtils::SetButtonStyle(QPushButton* button, const QString& imageName)
{
    if (button == nullptr) {
        return;
    }
    // One arg() call fills all four %1 markers, so "min" needs min_normal, min_hover, min_pressed
    // and min_disabled in the artwork.
    button->setStyleSheet(QStringLiteral(
        "QPushButton{border-image:url(:/res/%1_normal);}"
        "QPushButton:hover{border-image:url(:/res/%1_hover);}"
        "QPushButton:pressed{border-image:url(:/res/%1_pressed);}"
        "QPushButton:disabled{border-image:url(:/res/%1_disabled);}").arg(imageName));
}

void QUtils::SetFont(QWidget* widget, int kind, int px, int spacing)
{
    if (widget == nullptr) {
        return;
    }
    // Starting from the widget's own font keeps whatever the arguments leave unset.
    QFont font = widget->font();
    font.setFamily(FONT_NAME);
    if (kind == 1) {
        font.setWeight(QFont::Normal);
    } else if (kind == 2) {
        font.setWeight(QFont::Bold);
    }
    if (px > 0) {
        font.setPixelSize(px);
    }
    if (spacing >= 0) {
        font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    }
    widget->setFont(font);
}

void QUtils::SetBackgroundColor(QWidget* widget, const QColor& color)
{
    if (widget == nullptr) {
        return;
    }
    QPalette palette = widget->palette();
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(color));
    widget->setPalette(palette);
}

void QUtils::Prerender(QWidget* widget)
{
    if (widget == nullptr) {
        return;
    }
    // Must be set before show() and cleared after hide(); left on, it would keep the later real
    // show off the screen too.
    widget->setAttribute(Qt::WA_DontShowOnScreen, true);
    widget->show();
    widget->hide();
    widget->setAttribute(Qt::WA_DontShowOnScreen, false);
}

QWidget* QUtils::AddPanel(QWidget* window, QHBoxLayout** shadowLayout)
{
    auto* layout = new QHBoxLayout(window);
    layout->setObjectName("shadowLayout");
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    auto* panel = new QWidget(window);
    panel->setObjectName("widget_bg");
    panel->setAttribute(Qt::WA_StyledBackground);
    // Taken from the window's size at this moment, so the window must be sized before the call:
    // 300 x 200 gives a panel of 298 x 198.
    panel->setFixedSize(window->width() - 2, window->height() - 2);
    layout->addWidget(panel);
    *shadowLayout = layout;
    return panel;
}

void QUtils::PlacePanel(QWidget* window, QHBoxLayout* shadowLayout, QWidget* panel, const QRect& reference,
                        const QString& panelColour)
{
    const QString style("#widget_bg{border-width:0px;border-radius:%1px;background-color: %2;}");
    if (Shadow::useShadow) {
        window->setAttribute(Qt::WA_TranslucentBackground);
        FramelessDrag::CentrePanel(window, shadowLayout, panel, reference);
        panel->setStyleSheet(style.arg(20).arg(panelColour));
    } else {
        FramelessDrag::CentreWindow(window, reference);
        SetBackgroundColor(window, QColor("#E2E2E2"));
        // Makes the window fill itself with the palette colour just set, which shows around the
        // panel as its frame.
        window->setAutoFillBackground(true);
        panel->setStyleSheet(style.arg(0).arg(panelColour));
    }
}
