#ifndef TAVLIO_ASSISTANT_WINDOWSTYLE_H
#define TAVLIO_ASSISTANT_WINDOWSTYLE_H

#include <QFont>
#include <QString>

class QWidget;

// The fonts the windows set at run time: family, pixel size, weight and absolute letter spacing.
QFont FontStyle(const QString& family, int pixelSize, int weight, double spacing);

// The close button of the small boxes: with shadows its corner follows the panel's rounding.
QString CloseButtonStyle(bool withShadow);

// Without shadows the window's own colour shows as a 1-pixel frame round its panel.
void SetFrameColour(QWidget& window);

#endif
