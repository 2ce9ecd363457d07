// Draws the cast window program's artwork at build time (our own simple glyphs), one PNG per
// resource, and writes the resource list that rcc compiles in.
//   pivoraart <output folder>
#include <cstdio>
#include <functional>

#include <QDir>
#include <QFile>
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

    Button(folder, "min", 32, minus, qrc);
    Button(folder, "max", 32, square, qrc);
    Button(folder, "restore", 32, restore, qrc);
    Button(folder, "close", 32, cross, qrc);
    Button(folder, "back", 32, back, qrc);
    Button(folder, "home", 32, home, qrc);
    Button(folder, "task", 32, task, qrc);
    Button(folder, "minBig", 56, minus, qrc);
    Button(folder, "closeBig", 56, cross, qrc);

    QImage icon = Canvas(64, 64);
    {
        QPainter p(&icon);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#2B6FF2"));
        p.drawRoundedRect(QRectF(4, 4, 56, 56), 14, 14);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(22, 12, 20, 36), 4, 4);
        p.setBrush(QColor("#2B6FF2"));
        p.drawEllipse(QPointF(32, 43), 2.5, 2.5);
    }
    Save(folder, "icon", icon, qrc);

    QImage empty = Canvas(216, 216);
    {
        QPainter p(&empty);
        p.setPen(QPen(QColor("#E2E2E2"), 2, Qt::DashLine));
        p.drawRect(QRectF(4, 4, 208, 208));
    }
    Save(folder, "qrcode_null", empty, qrc);

    QImage warn = Canvas(20, 20);
    {
        QPainter p(&warn);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#F2A12B"));
        p.drawEllipse(QRectF(1, 1, 18, 18));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(9, 4.5, 2, 7.5));
        p.drawRect(QRectF(9, 13.5, 2, 2));
    }
    Save(folder, "warn_icon", warn, qrc);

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

    qrc << "</qresource>\n</RCC>\n";
    return 0;
}
