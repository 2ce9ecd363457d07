/*
 * Shared helpers for the look of the assistant's windows: fonts, style sheets, frame colour and
 * label widths. They keep no state; each acts on its arguments alone. FitLabelToText measures with
 * the label's current font, so it has to follow any font change.
 */
#include "windowstyle.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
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

void Restyle(QWidget& widget, const QString& sheet)
{
    widget.ensurePolished();
    widget.setStyleSheet(sheet);
}

void SetFrameColour(QWidget& window)
{
    QPalette pal = window.palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(QColor("#E2E2E2")));
    window.setPalette(pal);
}

void FitLabelToText(QLabel& label)
{
    label.ensurePolished();
    const QFontMetrics metrics(label.font());
    int text = 0;
    // Breaks in the text make separate lines, and the widest one decides.
    for (const QString& line : label.text().split('\n')) {
        text = qMax(text, metrics.horizontalAdvance(line));
    }
    // Margin and frame lie on both sides: text of 100 pixels with margin 2 and frame 1 needs 106.
    const int needed = text + 2 * (label.margin() + label.frameWidth());
    const QWidget* parent = label.parentWidget();
    // A layout would overwrite a geometry set here, so such a label only gets a least width.
    if (parent != nullptr && parent->layout() != nullptr && parent->layout()->indexOf(&label) >= 0) {
        label.setMinimumWidth(needed);
        return;
    }
    if (needed <= label.width()) {
        return;
    }
    QRect r = label.geometry();
    const Qt::Alignment align = label.alignment();
    if (align & Qt::AlignHCenter) {
        r.setLeft(r.center().x() - needed / 2);
    } else if (align & Qt::AlignRight) {
        // Keeps the right edge: a label from 100 to 179 that needs 120 pixels starts at 179 + 1 -
        // 120 = 60. Left-aligned text skips both branches and grows to the right.
        r.setLeft(r.right() + 1 - needed);
    }
    r.setWidth(needed);
    label.setGeometry(r);
}
