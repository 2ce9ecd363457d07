#ifndef PIVORA_QRCODE_H
#define PIVORA_QRCODE_H

#include <QByteArray>
#include <QColor>
#include <QWidget>

#include <string>

// Draws its content as a QR symbol, encoded afresh at every paint; an empty content shows a
// placeholder that says the code could not be made.
class QRCode : public QWidget {
    Q_OBJECT
public:
    explicit QRCode(QWidget* parent = nullptr);
    ~QRCode() override;

    void SetLogo(const std::string& path, double ratio);
    void SetMargin(int margin);
    void SetQRCodeSize(const QSize& size);

public slots:
    void UpdateQRCode(QByteArray data);
    void UpdateQRCode();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void DrawSymbol(QPainter& painter);
    void DrawPlaceholder(QPainter& painter);

    bool mCaseSensitive = true;
    bool mHasLogo = false;
    std::string mLogoPath;
    QByteArray mContent;
    QColor mForeground = Qt::black;
    QColor mBackground = Qt::white;
    double mLogoRatio = 0.23;
    int mMode = 2;   // 8-bit data
    int mLevel = 2;  // level Q
    int mMargin = 10;
};

#endif  // PIVORA_QRCODE_H
