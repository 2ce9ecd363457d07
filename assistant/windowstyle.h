#ifndef TAVLIO_ASSISTANT_WINDOWSTYLE_H
#define TAVLIO_ASSISTANT_WINDOWSTYLE_H

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

// The fonts the windows set at run time: family, pixel size, weight and absolute letter spacing.
QFont FontStyle(const QString& family, int pixelSize, int weight, double spacing);

// The close button of the small boxes: with shadows its corner follows the panel's rounding.
QString CloseButtonStyle(bool withShadow);

// Gives a widget of a form its style sheet in place of the form's. Qt keeps drawing a widget by
// the rules of its first style sheet when a second one comes before the widget was first polished
// (the rounded cards stayed square): the widget is polished first, so the new sheet takes effect.
void Restyle(QWidget& widget, const QString& sheet);

// Without shadows the window's own colour shows as a 1-pixel frame round its panel.
void SetFrameColour(QWidget& window);

// A title label narrower than its text at its font (a longer product name) would cut the text
// off: it takes the text's width, about the point the text is aligned to (its centre when
// centred, else its left or right edge); in a layout, as its least width. Set the font first.
void FitLabelToText(QLabel& label);

#endif
