#ifndef PIVORA_QUTILS_H
#define PIVORA_QUTILS_H

#include <QColor>
#include <QString>

class QDesktopWidget;
class QHBoxLayout;
class QRect;
class QPushButton;
class QWidget;

// Small helpers shared by every window of the cast program; no instances.
class QUtils {
public:
    static QString FONT_NAME;
    static QString DOWNLOAD_URL;

    static void SetFontName(const QString& name);
    static void SetDownloadUrl(const QString& url);
    static const QString& GetDownloadUrl();
    static QDesktopWidget* GetDesktop();
    static int Round(double x);
    static void SetButtonStyle(QPushButton* button, const QString& imageName);
    // kind 1 normal, 2 bold, other keeps the weight; px <= 0 and spacing < 0 keep those.
    static void SetFont(QWidget* widget, int kind, int px, int spacing);
    static void SetBackgroundColor(QWidget* widget, const QColor& color);
    // Shows and hides once off screen so the first real show has its final geometry.
    static void Prerender(QWidget* widget);
    // The frame of the frameless dialogs: the visible panel ("widget_bg"), fixed at the window's
    // size less a 1-pixel margin of the layout ("shadowLayout") that holds it.
    static QWidget* AddPanel(QWidget* window, QHBoxLayout** shadowLayout);
    // With window shadows: a translucent window, the panel centred on the reference with the
    // shadow margin around it and rounded corners. Without: the window centred on the reference,
    // its grey colour showing as the frame around a square panel.
    static void PlacePanel(QWidget* window, QHBoxLayout* shadowLayout, QWidget* panel, const QRect& reference,
                           const QString& panelColour);
    // Registers the compiled-in artwork (it lives in a static library); harmless when repeated.
    static void InitArt();

private:
    static QDesktopWidget* sDesktop;
};

#endif  // PIVORA_QUTILS_H
