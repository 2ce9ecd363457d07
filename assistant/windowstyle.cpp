#include "windowstyle.h"

#include <QPalette>
#include <QWidget>

QFont FontStyle(const QString& family, int pixelSize, int weight, double spacing)
{
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return font;
}

QString CloseButtonStyle(bool withShadow)
{
    if (withShadow) {
        return "QPushButton{border-radius:0px;border-top-right-radius:20px;border-image: url(:/tavl/close_normal_shadow)}"
               "QPushButton:hover{border-image: url(:/tavl/close_hover_shadow)}"
               "QPushButton:pressed{border-image: url(:/tavl/close_pressed_shadow)}";
    }
    return "QPushButton{border-radius:0px;border-image: url(:/tavl/close_normal)}"
           "QPushButton:hover{border-image: url(:/tavl/close_hover)}"
           "QPushButton:pressed{border-image: url(:/tavl/close_pressed)}";
}

void SetFrameColour(QWidget& window)
{
    QPalette pal = window.palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(QColor("#E2E2E2")));
    window.setPalette(pal);
}
