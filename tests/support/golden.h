#ifndef NEVRA_TESTS_SUPPORT_GOLDEN_H
#define NEVRA_TESTS_SUPPORT_GOLDEN_H

#include <QImage>
#include <QSet>
#include <QString>

namespace NevraTest {

// Share of pixels that differ by more than a little (40 of 255) in any channel; 1.0 when the
// sizes differ.
double ImageDifference(const QImage& a, const QImage& b);

// Screenshots compared with golden images of our own, kept as PNG files in one folder. With the
// update variable set in the environment, the first picture of each name is saved as its golden
// image instead (after a deliberate change of a window's look).
class GoldenImages {
public:
    GoldenImages(const QString& folder, const char* updateVariable, double tolerance);

    bool Updating() const;
    double Tolerance() const { return mTolerance; }
    // The golden image of that name, as RGB32.
    QImage Golden(const char* name) const;
    // True when the shot differs from the golden image in at most the tolerated share of its
    // pixels; otherwise the shot is saved as <temp>/<name>-actual.png and the share is printed.
    bool LooksLike(const char* name, const QImage& shot);

private:
    QString Path(const char* name) const;

    QString mFolder;
    const char* mUpdateVariable;
    double mTolerance;
    QSet<QString> mSaved;
};

} // namespace NevraTest

#endif
