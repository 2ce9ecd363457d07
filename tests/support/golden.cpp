/*
 * Compares screenshots with stored PNG pictures by the share of pixels that clearly differ.
 * LooksLike loads the picture of a name through Golden, measures it with ImageDifference and holds
 * the result against the tolerance. With the update variable set it writes the picture first and
 * notes the name in mSaved, which lasts only as long as the object.
 */
#include "golden.h"

#include <cstdlib>

#include <QDir>
#include <QtGlobal>

namespace NevraTest {

namespace {
constexpr int CHANNEL_SLACK = 40;
}

double ImageDifference(const QImage& a, const QImage& b)
{
    // A golden file that is missing or unreadable loads as a null image; it counts as wholly
    // different, and the division below never sees zero pixels.
    if (a.size() != b.size() || a.isNull()) {
        return 1.0;
    }
    const QImage p = a.convertToFormat(QImage::Format_RGB32);
    const QImage q = b.convertToFormat(QImage::Format_RGB32);
    long differing = 0;
    for (int y = 0; y < p.height(); ++y) {
        for (int x = 0; x < p.width(); ++x) {
            QRgb u = p.pixel(x, y);
            QRgb v = q.pixel(x, y);
            // One channel is enough, and the limit itself still passes: 100 against 140 counts as
            // equal, 100 against 141 does not.
            if (std::abs(qRed(u) - qRed(v)) > CHANNEL_SLACK || std::abs(qGreen(u) - qGreen(v)) > CHANNEL_SLACK ||
                std::abs(qBlue(u) - qBlue(v)) > CHANNEL_SLACK) {
                ++differing;
            }
        }
    }
    return double(differing) / (double(p.width()) * p.height());
}

GoldenImages::GoldenImages(const QString& folder, const char* updateVariable, double tolerance)
    : mFolder(folder), mUpdateVariable(updateVariable), mTolerance(tolerance)
{
}

bool GoldenImages::Updating() const
{
    // Being set is what counts, so an empty value or "0" switches updating on as well.
    return std::getenv(mUpdateVariable) != nullptr;
}

QString GoldenImages::Path(const char* name) const
{
    return QString("%1/%2.png").arg(mFolder, QString::fromUtf8(name));
}

QImage GoldenImages::Golden(const char* name) const
{
    return QImage(Path(name)).convertToFormat(QImage::Format_RGB32);
}

bool GoldenImages::LooksLike(const char* name, const QImage& shot)
{
    if (Updating()) {
        // Later checks of the same state compare against the first picture, like any run does.
        if (mSaved.contains(name)) {
            return ImageDifference(Golden(name), shot) <= mTolerance;
        }
        mSaved.insert(name);
        QDir().mkpath(mFolder);
        return shot.save(Path(name));
    }
    const double diff = ImageDifference(Golden(name), shot);
    if (diff > mTolerance) {
        shot.save(QString("%1/%2-actual.png").arg(QDir::tempPath(), QString::fromUtf8(name)));
        qWarning("%s differs from its golden image in %.2f%% of its pixels", name, diff * 100);
    }
    return diff <= mTolerance;
}

} // namespace NevraTest
