// The QR code widget read back by a real decoder (zbarimg), the placeholder of an empty code,
// and the widget helpers it draws with.
#include <QPushButton>
#include <QtTest>

#include "PivoraScan.h"
#include "QRCode.h"
#include "QUtils.h"
#include "tempdir.h"
#include "testutils.h"

namespace {

// What zbarimg reads from the widget as drawn; empty when it finds no symbol.
std::string ReadBack(QRCode& code, const NevraTest::TempDir& dir)
{
    const std::string path = dir / "code.png";
    if (!code.grab().toImage().save(QString::fromStdString(path))) {
        return "<not saved>";
    }
    int status = 0;
    // One thread for the image library below zbarimg: its worker threads spin-wait, which on a
    // loaded machine turns a read of a second into minutes.
    std::string text = NevraTest::RunCommand(
        "OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1 zbarimg --raw -q -Sbinary '" + path + "' 2>/dev/null", &status);
    return status == 0 ? text : std::string();
}

// The app icon's blue is drawn in the centre of the symbol (a code read back without its icon
// proves nothing about the icon).
bool ShowsIcon(QRCode& code)
{
    const QImage image = code.grab().toImage();
    const int w = image.width();
    int blue = 0;
    for (int y = w * 2 / 5; y < w * 3 / 5; ++y) {
        for (int x = w * 2 / 5; x < w * 3 / 5; ++x) {
            const QColor c = image.pixelColor(x, y);
            blue += (c.blue() > 200 && c.red() < 100) ? 1 : 0;
        }
    }
    return blue > w / 2;
}

}  // namespace

class QrCodeTest : public QObject {
    Q_OBJECT
private slots:
    void ZbarReadsBackThePayload();
    void EmptyContentShowsPlaceholder();
    void LogoRatio();
    void Helpers();
    // Last: it sets the process-wide download address, which Helpers expects unset.
    void GuideCodeIsTheDownloadAddress();
};

void QrCodeTest::ZbarReadsBackThePayload()
{
    NevraTest::TempDir dir;
    struct Case { const char* what; QByteArray payload; QSize size; bool logo; };
    const Case cases[] = {
        {"scan code", "WIFI:T:WPA;S:Pivora-3fa9c21d0x;P:k2Pq8zXa;DeviceName:PC;Port:9527;IP:192.168.7.1;"
                      "BtMac:AA-BB-CC-DD-EE-FF;BtName:pc;ControlPort:9530;PinCode:048213;",
         QSize(300, 300), false},
        {"UTF-8 name", QString::fromUtf8("WIFI:T:WPA;S:abc;DeviceName:Zoë's 电脑;").toUtf8(), QSize(300, 300), false},
        // Beyond version 7 the encoder picks a larger version with smaller modules, same area.
        {"longer than version 7", QByteArray(300, 'A'), QSize(300, 300), false},
        // The download codes: 186 pixels with the app icon over the centre.
        {"download code with logo", "https://example.invalid/pivora/download", QSize(186, 186), true},
        {"short address with logo", "http://a.b/c", QSize(186, 186), true},
        {"long address with logo",
         "https://www.example.invalid/downloads/tavlio-assistant/latest?channel=pc&ver=2&lang=zh_CN",
         QSize(186, 186), true},
    };
    for (const Case& c : cases) {
        QRCode code;
        code.SetQRCodeSize(c.size);
        if (c.logo) {
            code.SetLogo(":/res/icon", 0.17);
        }
        code.UpdateQRCode(c.payload);
        QCOMPARE(code.size(), c.size);
        if (c.logo) {
            QVERIFY2(ShowsIcon(code), c.what);
        }
        QVERIFY2(ReadBack(code, dir) == c.payload.toStdString(), c.what);
    }
}

void QrCodeTest::EmptyContentShowsPlaceholder()
{
    NevraTest::TempDir dir;
    QRCode code;
    code.SetQRCodeSize(QSize(216, 216));
    QCOMPARE(ReadBack(code, dir), std::string());
    // The two lines of text are drawn in translucent black near (24, 104) and (48, 144).
    QImage image = code.grab().toImage();
    auto inked = [&](const QRect& r) {
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (qAlpha(image.pixel(x, y)) > 0 && qGray(image.pixel(x, y)) < 230) return true;
        return false;
    };
    QVERIFY(inked(QRect(24, 84, 160, 22)));
    QVERIFY(inked(QRect(48, 124, 110, 22)));
    QVERIFY(!inked(QRect(10, 170, 196, 30)));  // below the text, inside the picture's frame
}

void QrCodeTest::LogoRatio()
{
    // The ratio is private; its effect is the size of the white box in the centre of the symbol.
    struct Case { double ratio; double kept; };
    for (const Case& c : {Case{0.17, 0.17}, Case{0.49, 0.49}, Case{0.5, 0.3}, Case{0.9, 0.3},
                          Case{std::nan(""), 0.3}}) {
        QRCode code;
        code.SetQRCodeSize(QSize(186, 186));
        code.SetLogo(":/res/none", c.ratio);
        code.UpdateQRCode("logo box size check");
        QImage image = code.grab().toImage();
        // Count the white run across the centre row, inside the box that is wider than any module run.
        const int y = 93;
        int run = 0;
        for (int x = 93; x < 186 && qGray(image.pixel(x, y)) > 200; ++x) ++run;
        for (int x = 92; x >= 0 && qGray(image.pixel(x, y)) > 200; --x) ++run;
        const double box = 166 * c.kept + 10;
        QVERIFY2(run >= box - 2, qPrintable(QString("ratio %1: run %2 box %3").arg(c.ratio).arg(run).arg(box)));
    }
}

void QrCodeTest::Helpers()
{
    struct RoundCase { double x; int r; };
    for (const RoundCase& c : {RoundCase{2.5, 3}, RoundCase{-0.7, 0}, RoundCase{-1.6, -1}, RoundCase{2.49, 2}}) {
        QCOMPARE(QUtils::Round(c.x), c.r);
    }
    QUtils::SetFontName("");
    QCOMPARE(QUtils::FONT_NAME, QString("Noto Sans CJK SC"));
    QUtils::SetDownloadUrl("");
    QCOMPARE(QUtils::GetDownloadUrl(), QString());

    QPushButton button;
    QFont before = button.font();
    QUtils::SetFont(&button, 0, 0, -1);
    QCOMPARE(button.font().family(), QString("Noto Sans CJK SC"));
    QCOMPARE(button.font().weight(), before.weight());
    QCOMPARE(button.font().pixelSize(), before.pixelSize());
    QUtils::SetFont(&button, 2, 18, 1);
    QCOMPARE(button.font().weight(), int(QFont::Bold));
    QCOMPARE(button.font().pixelSize(), 18);

    QUtils::SetButtonStyle(&button, "closeBig");
    for (const char* end : {"_normal", "_hover", "_pressed", "_disabled"}) {
        QVERIFY(button.styleSheet().contains(QString(":/res/closeBig%1)").arg(end)));
    }
    QUtils::SetButtonStyle(nullptr, "x");
    QUtils::SetFont(nullptr, 1, 1, 1);
}

void QrCodeTest::GuideCodeIsTheDownloadAddress()
{
    NevraTest::TempDir dir;
    const QString url("https://example.invalid/pivora/download?from=pc");
    QUtils::SetDownloadUrl(url);
    PivoraScan scan;
    auto* guideCode = scan.findChild<QRCode*>("qrCodeDownload_2");
    auto* pageCode = scan.findChild<QRCode*>("qrCodeDownload");
    QVERIFY(guideCode != nullptr);
    QVERIFY(pageCode != nullptr);
    QCOMPARE(guideCode->size(), QSize(186, 186));
    QCOMPARE(pageCode->size(), QSize(186, 186));
    // The download page's code carries the address from the start; the guide's stays empty (its
    // placeholder) until the guide is shown.
    QCOMPARE(ReadBack(*pageCode, dir), url.toStdString());
    QCOMPARE(ReadBack(*guideCode, dir), std::string());
    scan.ShowGuide();
    QVERIFY(ShowsIcon(*guideCode));
    QCOMPARE(ReadBack(*guideCode, dir), url.toStdString());
    // The download page's code, reached from the scan page.
    scan.findChild<QPushButton*>("btnDownload")->click();
    QCOMPARE(scan.CurrentPage(), int(PivoraScan::PAGE_DOWNLOAD));
    QVERIFY(ShowsIcon(*pageCode));
    QCOMPARE(ReadBack(*pageCode, dir), url.toStdString());
}

QTEST_MAIN(QrCodeTest)
#include "qrcode_test.moc"
