#ifndef PIVORA_QUTILS_H
#define PIVORA_QUTILS_H

#include <QColor>
#include <QString>

class QDesktopWidget;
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
    // Registers the compiled-in artwork (it lives in a static library); harmless when repeated.
    static void InitArt();

private:
    static QDesktopWidget* sDesktop;
};

#endif  // PIVORA_QUTILS_H
