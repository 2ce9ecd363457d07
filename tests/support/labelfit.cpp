/*
 * Finds labels whose text would be cut at the side. ClippedLabels walks all QLabel descendants of
 * a window, takes the width left inside each one and compares it with what TextWidth measures for
 * its text.
 */
#include "labelfit.h"

#include <cmath>

#include <QFontMetrics>
#include <QLabel>
#include <QTextDocument>

namespace NevraTest {

namespace {

// The width the label's text takes on one line per paragraph, as the label lays it out.
int TextWidth(const QLabel* label)
{
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich) {
        const QFontMetrics metrics(label->font());
        int width = 0;
        for (const QString& line : label->text().split('\n')) {
            width = qMax(width, metrics.horizontalAdvance(line));
        }
        return width;
    }
    QTextDocument document;
    document.setDefaultFont(label->font());
    // A document has a margin by default, which would be counted as text.
    document.setDocumentMargin(0);
    document.setHtml(label->text());
    return static_cast<int>(std::ceil(document.idealWidth()));
}

} // namespace

QStringList ClippedLabels(const QWidget* window)
{
    QStringList clipped;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        // Visibility is asked relative to the window, so the window itself need not be on screen.
        if (!label->isVisibleTo(window) || label->text().isEmpty() || label->wordWrap()) {
            continue;
        }
        // Style sheet fonts arrive with polishing; a label not shown yet would be measured in
        // another font.
        label->ensurePolished();
        // contentsRect leaves out the frame but not the label's own margin: 200 pixels with a
        // margin of 5 leave 190.
        const int room = label->contentsRect().width() - 2 * label->margin();
        const int needed = TextWidth(label);
        if (needed > room) {
            clipped << QString("%1 \"%2\": %3 pixels of text in %4")
                           .arg(label->objectName(), label->text()).arg(needed).arg(room);
        }
    }
    return clipped;
}

} // namespace NevraTest
