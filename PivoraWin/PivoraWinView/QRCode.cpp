/*
 * Paints the stored content as a QR symbol, or a placeholder picture with text while that content
 * is empty. The logo and margin setters only store values, which the next paint picks up, while
 * UpdateQRCode repaints at once. The symbol is encoded inside the paint and freed there, so no
 * picture is kept between paints. A logo covers modules in the middle, which the symbol's error
 * correction has to make up for.
 */
#include "QRCode.h"

#include <qrencode.h>

#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>

#include "QUtils.h"

namespace {
// Smallest version asked of the encoder; it picks a larger one when the data needs it.
constexpr int QR_VERSION = 7;
constexpr double PLACEHOLDER_BASE = 216.0;
}  // namespace

QRCode::QRCode(QWidget* parent) : QWidget(parent)
{
    // The placeholder loads its picture from :/res while painting, so the artwork must be
    // registered before the first paint.
    QUtils::InitArt();
    setFixedSize(300, 300);
}

QRCode::~QRCode() = default;

// A ratio of 0.4 is kept, while 0.5 or more becomes 0.3, which limits how many modules the logo
// hides.
void QRCode::SetLogo(const std::string& path, double ratio)
{
    // The comparison also sends a NaN to the safe default.
    mLogoRatio = (ratio < 0.5) ? ratio : 0.3;
    mLogoPath = path;
    mHasLogo = true;
}

void QRCode::SetMargin(int margin)
{
    mMargin = margin;
}

void QRCode::SetQRCodeSize(const QSize& size)
{
    setFixedSize(size);
}

void QRCode::UpdateQRCode(QByteArray data)
{
    mContent = data;
    repaint();
}

void QRCode::UpdateQRCode()
{
    repaint();
}

void QRCode::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    if (!mContent.isEmpty()) {
        DrawSymbol(painter);
        event->accept();
    } else {
        DrawPlaceholder(painter);
    }
}

void QRCode::DrawSymbol(QPainter& painter)
{
    // constData() is NUL-terminated, as the encoder expects.
    QRcode* code = QRcode_encodeString(mContent.constData(), QR_VERSION,
                                       static_cast<QRecLevel>(mLevel),
                                       static_cast<QRencodeMode>(mMode), mCaseSensitive ? 1 : 0);
    if (code == nullptr) {
        return;
    }
    const int w = width();
    painter.setPen(Qt::NoPen);
    painter.setBrush(mBackground);
    painter.drawRect(0, 0, w, height());

    const int n = code->width;
    // Module size stays fractional so that the symbol fills the space between the margins: 300
    // wide with margin 10 and 45 modules (version 7) gives 280 / 45, about 6.22 pixels each.
    const double s = static_cast<double>(w - 2 * mMargin) / n;
    painter.setBrush(mForeground);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // Only the lowest bit tells dark from light; the encoder uses the others for the
            // module's role.
            if ((code->data[y * n + x] & 1) != 0) {
                painter.drawRect(QRectF(mMargin + s * x, mMargin + s * y, s, s));
            }
        }
    }
    QRcode_free(code);

    if (mHasLogo) {
        // At width 300, margin 10 and ratio 0.3 the logo is 84 wide and starts at 108; its ground
        // starts at 103 and is 94 wide. The same corner serves x and y, which centres the logo
        // only in a square widget.
        const double l = (w - 2 * mMargin) * mLogoRatio;
        const double corner = (w - l) / 2;
        painter.setBrush(mBackground);
        painter.drawRoundedRect(QRectF(corner - 5, corner - 5, l + 10, l + 10), 50, 50,
                                Qt::RelativeSize);
        QPixmap logo(QString::fromLocal8Bit(mLogoPath.c_str()));
        if (!logo.isNull()) {
            painter.drawPixmap(static_cast<int>(corner), static_cast<int>(corner),
                               logo.scaled(static_cast<int>(l), static_cast<int>(l),
                                           Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        }
    }
}

void QRCode::DrawPlaceholder(QPainter& painter)
{
    const int w = width();
    const int h = height();
    QPixmap image(QStringLiteral(":/res/qrcode_null"));
    if (!image.isNull()) {
        painter.drawPixmap(0, 0, image.scaled(w, h, Qt::KeepAspectRatio, Qt::FastTransformation));
    }
    const double f = w / PLACEHOLDER_BASE;
    QFont font(QUtils::FONT_NAME);
    font.setWeight(QFont::Normal);
    font.setPixelSize(QUtils::Round(24 * f));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    painter.setFont(font);
    painter.setPen(QColor(0, 0, 0, 76));
    painter.drawText(QUtils::Round(24 * f), QUtils::Round(104 * f),
                     QString::fromUtf8("二维码生成失败"));
    painter.drawText(QUtils::Round(48 * f), QUtils::Round(144 * f),
                     QString::fromUtf8("请关闭重试"));
}
