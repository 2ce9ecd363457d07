// Draws the cast window program's artwork at build time (our own simple glyphs), one PNG per
// resource, and writes the resource list that rcc compiles in.
//   pivoraart <output folder>
#include <cstdio>
#include <functional>
#include <utility>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

namespace {

using Glyph = std::function<void(QPainter&, int size)>;

const QColor STATES[] = {QColor("#6D6D6D"), QColor("#2B6FF2"), QColor("#1953C4"), QColor("#C5C5C5")};
const char* const STATE_NAMES[] = {"_normal", "_hover", "_pressed", "_disabled"};

void Save(const QString& folder, const QString& name, const QImage& image, QTextStream& qrc)
{
    const QString path = folder + "/" + name + ".png";
    QDir().mkpath(QFileInfo(path).path());
    image.save(path);
    qrc << "    <file alias=\"" << name << "\">" << path << "</file>\n";
}

QImage Canvas(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

void Button(const QString& folder, const QString& name, int size, const Glyph& glyph, QTextStream& qrc)
{
    for (int s = 0; s < 4; ++s) {
        QImage image = Canvas(size, size);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(STATES[s], 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        glyph(p, size);
        p.end();
        Save(folder, QString(name) + STATE_NAMES[s], image, qrc);
    }
}

// A bar button drawn at the button's own size, so that the stretched border image keeps its
// shape: the glyph of the 32-pixel buttons, centred (a thin bar crops only the empty part of it).
void BarButton(const QString& folder, const QString& name, const QSize& size, const Glyph& glyph, QTextStream& qrc)
{
    constexpr int GLYPH = 32;
    for (int s = 0; s < 4; ++s) {
        QImage image = Canvas(size.width(), size.height());
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(STATES[s], 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.translate((size.width() - GLYPH) / 2.0, (size.height() - GLYPH) / 2.0);
        glyph(p, GLYPH);
        p.end();
        Save(folder, name + STATE_NAMES[s], image, qrc);
    }
}

const QColor BLUE("#2B6FF2");
const QColor PALE_BLUE("#E3ECFD");
const QColor GREY("#DBDBDB");
const QColor DARK("#1F1F1F");

QPainter& Pen(QPainter& p, const QColor& colour, qreal width)
{
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    return p;
}

// A tick mark: the sign of a step done.
void Tick(QPainter& p, const QColor& colour, qreal width, const QPolygonF& stroke)
{
    Pen(p, colour, width).setBrush(Qt::NoBrush);
    p.drawPolyline(stroke);
}

// A desktop monitor on its stand, its screen filling `screen`.
void Monitor(QPainter& p, const QRectF& screen)
{
    Pen(p, DARK, 3).setBrush(Qt::white);
    p.drawRoundedRect(screen, 6, 6);
    const qreal cx = screen.center().x();
    p.drawLine(QPointF(cx, screen.bottom()), QPointF(cx, screen.bottom() + 14));
    p.drawLine(QPointF(cx - 22, screen.bottom() + 14), QPointF(cx + 22, screen.bottom() + 14));
}

// A phone in portrait, its body filling `body`.
void Phone(QPainter& p, const QRectF& body)
{
    Pen(p, DARK, 3).setBrush(Qt::white);
    p.drawRoundedRect(body, 7, 7);
    p.setPen(Qt::NoPen);
    p.setBrush(DARK);
    p.drawRoundedRect(QRectF(body.center().x() - 7, body.top() + 5, 14, 3), 1.5, 1.5);
}

// The pictures of the first-use guide: soft blue ground, a computer and a phone, and what the
// page is about.
QImage GuidePicture(int w, int h, const std::function<void(QPainter&)>& scene)
{
    QImage image = Canvas(w, h);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(PALE_BLUE);
    p.drawEllipse(QPointF(w / 2.0, h / 2.0 + 8), w * 0.42, h * 0.42);
    scene(p);
    return image;
}

void GuideArt(const QString& folder, QTextStream& qrc)
{
    // Welcome: the phone's screen shown on the computer.
    Save(folder, "guide/welcome", GuidePicture(274, 168, [](QPainter& p) {
        const QRectF screen(52, 30, 120, 80);
        Monitor(p, screen);
        p.setPen(Qt::NoPen);
        p.setBrush(BLUE);
        p.drawRoundedRect(QRectF(100, 38, 24, 64), 4, 4);
        Phone(p, QRectF(190, 54, 40, 74));
        Pen(p, BLUE, 3).setBrush(Qt::NoBrush);
        p.drawArc(QRectF(150, 14, 70, 70), 20 * 16, 120 * 16);
    }), qrc);

    // Connection steps: scan, allow, then the six-digit PIN typed on the phone.
    Save(folder, "guide/pin", GuidePicture(307, 169, [](QPainter& p) {
        Monitor(p, QRectF(40, 32, 120, 80));
        Phone(p, QRectF(206, 34, 52, 96));
        p.setPen(Qt::NoPen);
        p.setBrush(BLUE);
        for (int i = 0; i < 6; ++i) {
            p.drawEllipse(QPointF(58 + i * 17, 72), 4, 4);
            p.drawRoundedRect(QRectF(212 + (i % 3) * 14, 62 + (i / 3) * 16, 10, 10), 2, 2);
        }
        Tick(p, BLUE, 3, QPolygonF({QPointF(222, 108), QPointF(229, 115), QPointF(242, 101)}));
    }), qrc);

    // Help within reach: a question mark in a speech bubble over the computer.
    Save(folder, "guide/finish", GuidePicture(274, 167, [](QPainter& p) {
        Monitor(p, QRectF(77, 44, 120, 80));
        p.setPen(Qt::NoPen);
        p.setBrush(BLUE);
        p.drawEllipse(QPointF(192, 40), 26, 26);
        p.drawPolygon(QPolygonF({QPointF(172, 54), QPointF(166, 74), QPointF(186, 62)}));
        Pen(p, Qt::white, 4).setBrush(Qt::NoBrush);
        p.drawArc(QRectF(183, 24, 18, 18), -90 * 16, 270 * 16);
        p.drawLine(QPointF(192, 42), QPointF(192, 47));
        p.drawPoint(QPointF(192, 55));
    }), qrc);

    // Page marks: the current step long and blue, the others short and grey.
    for (const auto& mark : {std::make_pair("guide/line_blue", 20), std::make_pair("guide/line_gray", 8)}) {
        QImage image = Canvas(mark.second, 4);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(mark.second == 20 ? BLUE : GREY);
        p.drawRoundedRect(QRectF(0, 0, mark.second, 4), 2, 2);
        p.end();
        Save(folder, mark.first, image, qrc);
    }

    // The frame around the download codes: four blue corners.
    QImage border = Canvas(224, 224);
    {
        QPainter p(&border);
        p.setRenderHint(QPainter::Antialiasing);
        Pen(p, BLUE, 3).setBrush(Qt::NoBrush);
        const qreal a = 2.5;
        const qreal b = 221.5;
        const qreal arm = 22;
        for (const QPointF& c : {QPointF(a, a), QPointF(b, a), QPointF(a, b), QPointF(b, b)}) {
            const qreal dx = c.x() < 100 ? arm : -arm;
            const qreal dy = c.y() < 100 ? arm : -arm;
            p.drawPolyline(QPolygonF({QPointF(c.x() + dx, c.y()), c, QPointF(c.x(), c.y() + dy)}));
        }
    }
    Save(folder, "qrcode_border", border, qrc);
}

// The message box's close button: a cross at the right end of its 46 x 32 title row, on a soft
// ground under the pointer. In the shadow form the panel's top-right corner is rounded (radius 20,
// the button 1 pixel inside it), so the ground is rounded there too and never pokes out.
void TitleClose(const QString& folder, const QString& name, bool roundedCorner, const Glyph& cross, QTextStream& qrc)
{
    const QColor grounds[] = {Qt::transparent, QColor("#E6E6E6"), QColor("#D6D6D6"), Qt::transparent};
    for (int s = 0; s < 4; ++s) {
        QImage image = Canvas(46, 32);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(grounds[s]);
        if (roundedCorner) {
            QPainterPath ground;
            const qreal r = 19;
            ground.moveTo(0, 0);
            ground.lineTo(46 - r, 0);
            ground.arcTo(QRectF(46 - 2 * r, 0, 2 * r, 2 * r), 90, -90);
            ground.lineTo(46, 32);
            ground.lineTo(0, 32);
            ground.closeSubpath();
            p.drawPath(ground);
        } else {
            p.drawRect(QRectF(0, 0, 46, 32));
        }
        // The cross of the other buttons, 10 pixels across in the row's middle.
        p.setPen(QPen(STATES[s], 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.translate(9, 2);
        cross(p, 28);
        p.end();
        Save(folder, name + STATE_NAMES[s], image, qrc);
    }
}

// The scan dialog's own pictures and small icons.
void ScanArt(const QString& folder, QTextStream& qrc)
{
    // The PIN page: the six digits typed on the phone's keypad, a shield for the safe link.
    Save(folder, "pin", GuidePicture(263, 256, [](QPainter& p) {
        const QRectF body(76, 28, 112, 204);
        Phone(p, body);
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 6; ++i) {
            p.setBrush(GREY);
            p.drawRoundedRect(QRectF(88 + i * 15, 52, 12, 16), 2, 2);
            p.setBrush(BLUE);
            p.drawEllipse(QPointF(94 + i * 15, 60), 2.5, 2.5);
        }
        for (int row = 0; row < 4; ++row) {
            for (int col = 0; col < 3; ++col) {
                p.setBrush(row == 3 && col != 1 ? Qt::white : PALE_BLUE);
                p.drawEllipse(QPointF(104 + col * 28, 104 + row * 30), 10, 10);
            }
        }
        QPainterPath shield;
        shield.moveTo(206, 60);
        shield.lineTo(232, 70);
        shield.cubicTo(232, 98, 222, 112, 206, 120);
        shield.cubicTo(190, 112, 180, 98, 180, 70);
        shield.closeSubpath();
        p.setBrush(BLUE);
        p.drawPath(shield);
        Tick(p, Qt::white, 3, QPolygonF({QPointF(195, 88), QPointF(203, 96), QPointF(218, 80)}));
    }), qrc);

    // The success page: the phone's screen on the computer, and a tick.
    Save(folder, "ok", GuidePicture(263, 168, [](QPainter& p) {
        Monitor(p, QRectF(52, 34, 130, 86));
        p.setPen(Qt::NoPen);
        p.setBrush(BLUE);
        p.drawRoundedRect(QRectF(103, 42, 28, 70), 4, 4);
        p.setBrush(QColor("#22B573"));
        p.drawEllipse(QPointF(190, 44), 22, 22);
        Tick(p, Qt::white, 4, QPolygonF({QPointF(179, 44), QPointF(187, 52), QPointF(202, 36)}));
    }), qrc);

    // Refresh, beside the link text of the same blue: an open circle with an arrow head.
    QImage update = Canvas(12, 12);
    {
        QPainter p(&update);
        p.setRenderHint(QPainter::Antialiasing);
        Pen(p, BLUE, 1.5).setBrush(Qt::NoBrush);
        p.drawArc(QRectF(1.5, 1.5, 9, 9), 60 * 16, 290 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(BLUE);
        p.drawPolygon(QPolygonF({QPointF(7, 0), QPointF(11, 2.5), QPointF(7, 5)}));
    }
    Save(folder, "update", update, qrc);

    // Back, on the blue button: a white arrow pointing left.
    QImage back = Canvas(11, 10);
    {
        QPainter p(&back);
        p.setRenderHint(QPainter::Antialiasing);
        Pen(p, Qt::white, 1.5).setBrush(Qt::NoBrush);
        p.drawLine(QPointF(1.5, 5), QPointF(10, 5));
        p.drawPolyline(QPolygonF({QPointF(5, 1.5), QPointF(1.5, 5), QPointF(5, 8.5)}));
    }
    Save(folder, "back_step", back, qrc);
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: pivoraart <folder>\n");
        return 1;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    QFile list(folder + "/pivora.qrc");
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return 1;
    }
    QTextStream qrc(&list);
    qrc << "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/res\">\n";

    const Glyph minus = [](QPainter& p, int s) { p.drawLine(QPointF(s * 0.3, s * 0.5), QPointF(s * 0.7, s * 0.5)); };
    const Glyph cross = [](QPainter& p, int s) {
        p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
        p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
    };
    const Glyph square = [](QPainter& p, int s) { p.drawRect(QRectF(s * 0.32, s * 0.32, s * 0.36, s * 0.36)); };
    const Glyph restore = [](QPainter& p, int s) {
        p.drawRect(QRectF(s * 0.3, s * 0.38, s * 0.3, s * 0.3));
        p.drawPolyline(QPolygonF({QPointF(s * 0.4, s * 0.38), QPointF(s * 0.4, s * 0.3), QPointF(s * 0.7, s * 0.3),
                                  QPointF(s * 0.7, s * 0.6), QPointF(s * 0.6, s * 0.6)}));
    };
    const Glyph back = [](QPainter& p, int s) {
        p.drawPolygon(QPolygonF({QPointF(s * 0.62, s * 0.3), QPointF(s * 0.36, s * 0.5), QPointF(s * 0.62, s * 0.7)}));
    };
    const Glyph home = [](QPainter& p, int s) { p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.2, s * 0.2); };
    const Glyph task = [](QPainter& p, int s) { p.drawRoundedRect(QRectF(s * 0.32, s * 0.32, s * 0.36, s * 0.36), 2, 2); };

    // The mirror window's bars, each set at the size of its buttons: the title bar's (46 x 32),
    // the bottom bar's (72 x 20), the docked side bar's (20 x 62) and the full-screen side bar's
    // (28 x 72).
    const QSize titleButton(46, 32);
    BarButton(folder, "min", titleButton, minus, qrc);
    BarButton(folder, "max", titleButton, square, qrc);
    BarButton(folder, "restore", titleButton, restore, qrc);
    BarButton(folder, "mirror_close", titleButton, cross, qrc);
    const struct { const char* suffix; QSize size; } bars[] = {
        {"", QSize(72, 20)}, {"_h", QSize(20, 62)}, {"_h_max", QSize(28, 72)}};
    for (const auto& bar : bars) {
        BarButton(folder, QString("back") + bar.suffix, bar.size, back, qrc);
        BarButton(folder, QString("home") + bar.suffix, bar.size, home, qrc);
        BarButton(folder, QString("multitask") + bar.suffix, bar.size, task, qrc);
    }
    Button(folder, "minBig", 56, minus, qrc);
    Button(folder, "closeBig", 56, cross, qrc);
    Button(folder, "closeBigShadow", 56, cross, qrc);
    TitleClose(folder, "msg_close", false, cross, qrc);
    TitleClose(folder, "msg_shadow_close", true, cross, qrc);

    // The app icon also sits in the centre of the download codes, drawn there at about 28 pixels,
    // where one QR module is under 4 pixels. It must carry no detail finer than that: a small dark
    // speck inside a light area inside a dark frame (a phone's button) reads to a decoder like an
    // alignment pattern in the wrong place and spoils the whole symbol.
    QImage icon = Canvas(64, 64);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#2B6FF2"));
        p.drawRoundedRect(QRectF(4, 4, 56, 56), 14, 14);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(22, 12, 20, 40), 4, 4);
    }
    Save(folder, "icon", icon, qrc);

    QImage empty = Canvas(216, 216);
    {
        QPainter p(&empty);
        p.setPen(QPen(QColor("#E2E2E2"), 2, Qt::DashLine));
        p.drawRect(QRectF(4, 4, 208, 208));
    }
    Save(folder, "qrcode_null", empty, qrc);

    // The warning sign before a box's headline, at the 16 x 14 of its place there.
    QImage warn = Canvas(16, 14);
    {
        QPainter p(&warn);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#F2A12B"));
        p.drawEllipse(QRectF(1, 0, 14, 14));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(7.25, 3, 1.5, 5.5));
        p.drawRect(QRectF(7.25, 9.5, 1.5, 1.5));
    }
    Save(folder, "warn_icon", warn, qrc);

    // The trust check box's indicator: ticked, empty, and empty under the pointer.
    const struct { const char* name; QColor frame; QColor fill; } boxes[] = {
        {"check_box", BLUE, BLUE}, {"uncheck_box", QColor("#C5C5C5"), Qt::white}, {"uncheck_hover_box", BLUE, Qt::white},
    };
    for (const auto& box : boxes) {
        QImage image = Canvas(14, 14);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(box.frame, 1));
        p.setBrush(box.fill);
        p.drawRoundedRect(QRectF(0.5, 0.5, 13, 13), 3, 3);
        if (box.fill == BLUE) {
            Tick(p, Qt::white, 1.6, QPolygonF({QPointF(3.5, 7), QPointF(6, 9.5), QPointF(10.5, 4.5)}));
        }
        p.end();
        Save(folder, box.name, image, qrc);
    }

    QImage cancel = Canvas(16, 16);
    {
        QPainter p(&cancel);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor("#8E8E8E"), 1.6));
        cross(p, 16);
    }
    Save(folder, "cancel", cancel, qrc);

    QImage drag = Canvas(50, 50);
    {
        QPainter p(&drag);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor("#2B6FF2"), 2));
        p.setBrush(QColor(255, 255, 255, 220));
        p.drawRoundedRect(QRectF(10, 6, 30, 38), 3, 3);
        p.drawLine(QPointF(16, 18), QPointF(34, 18));
        p.drawLine(QPointF(16, 26), QPointF(34, 26));
    }
    Save(folder, "drag", drag, qrc);

    GuideArt(folder, qrc);
    ScanArt(folder, qrc);

    qrc << "</qresource>\n</RCC>\n";
    return 0;
}
