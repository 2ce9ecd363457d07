#ifndef NEVRA_TESTS_SUPPORT_LABELFIT_H
#define NEVRA_TESTS_SUPPORT_LABELFIT_H

#include <QStringList>

class QWidget;

namespace NevraTest {

// The labels shown in the window whose text is wider than the label, measured with the label's
// own font as it is drawn (QFontMetrics for plain text, the laid-out document for rich text):
// one line each, naming the label, its text and both widths. Labels that wrap their text, and
// pictures, cannot be cut at the side and are left out.
QStringList ClippedLabels(const QWidget* window);

} // namespace NevraTest

#endif
