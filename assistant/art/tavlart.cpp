// Draws the assistant's artwork at build time, so that the pictures are kept as code: one small
// consistent set of shapes in the product's blue. tavlart OUTPUT_DIR
#include <cmath>
#include <functional>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor BLUE(0x2B, 0x6F, 0xF2);
const QColor BLUE_HOVER(0x3E, 0x80, 0xFF);
const QColor BLUE_PRESSED(0x19, 0x53, 0xC4);
const QColor INK(0x1F, 0x1F, 0x1F);
const QColor PALE(0xE7, 0xEF, 0xFC);

// Set once in main, before the first Save, which puts it in front of each picture's name.
QString g_out;

// Draws one picture through the callback and writes it as a PNG. The callback runs before Save
// returns, so lambdas may capture locals by reference.
void Save(const QString& name, int w, int h, const std::function<void(QPainter&)>& draw)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; without the fill, areas left undrawn would show garbage.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    p.end();
    QString path = g_out + "/" + name + ".png";
    // The name may contain folders, as those of the help pictures do, so the parent path is
    // created first.
    QDir().mkpath(QFileInfo(path).path());
    image.save(path);
}

// Round caps extend a line by half the pen width at both ends and turn drawPoint into a round dot,
// which the warning and question marks rely on.
QPen Stroke(const QColor& c, qreal width)
{
    return QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The product mark: a phone leaning on a screen.
void Mark(QPainter& p, qreal s)
{
    // Every measure is a fraction of the side s, so the mark keeps its proportions: the corner
    // radius is 7.04 at 32 pixels and 14.08 at 64.
    p.setPen(Qt::NoPen);
    QLinearGradient g(0, 0, s, s);
    g.setColorAt(0, BLUE_HOVER);
    g.setColorAt(1, BLUE_PRESSED);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
    p.setPen(Stroke(Qt::white, s * 0.07));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(s * 0.18, s * 0.26, s * 0.5, s * 0.36), s * 0.04, s * 0.04);
    p.drawLine(QPointF(s * 0.33, s * 0.74), QPointF(s * 0.53, s * 0.74));
    p.setBrush(Qt::white);
    // Drawn last and filled, because it overlaps the screen: the phone starts at 0.62 s while the
    // screen reaches 0.68 s, so it hides that part of the outline.
    p.drawRoundedRect(QRectF(s * 0.62, s * 0.4, s * 0.2, s * 0.36), s * 0.04, s * 0.04);
}

// A face of a button with hover and pressed backgrounds; the glyph is drawn on top.
void ButtonFaces(const QString& base, const QStringList& suffixes, int w, int h, bool roundTopRight,
                 const std::function<void(QPainter&, int state)>& glyph)
{
    // Indexed by state, in the order normal, hover, pressed, disabled. The suffixes must follow
    // the same order, and there can be at most four of them.
    const QColor backs[] = {Qt::transparent, QColor(0xF0, 0xF0, 0xF0), QColor(0xE0, 0xE0, 0xE0), Qt::transparent};
    for (int state = 0; state < suffixes.size(); ++state) {
        Save(base + suffixes[state], w, h, [&](QPainter& p) {
            QPainterPath clip;
            if (roundTopRight) {
                clip.moveTo(0, 0);
                clip.lineTo(w - 20, 0);
                // A quarter circle of radius 20, swept clockwise from the top of its box to the
                // right. At w = 56 it runs from (36, 0) to (56, 20).
                clip.arcTo(QRectF(w - 40, 0, 40, 40), 90, -90);
                clip.lineTo(w, h);
                clip.lineTo(0, h);
                clip.closeSubpath();
            } else {
                clip.addRect(0, 0, w, h);
            }
            // The clip also holds for the glyph, so a glyph that paints its own background still
            // leaves the rounded corner transparent.
            p.setClipPath(clip);
            p.fillRect(QRectF(0, 0, w, h), backs[state]);
            glyph(p, state);
        });
    }
}

// Normal and hover share the same ink, so in these two states only the background tells them
// apart.
QColor GlyphColor(int state)
{
    return state == 3 ? QColor(0xB0, 0xB0, 0xB0) : (state == 2 ? BLUE_PRESSED : INK);
}

// r is half the side of the cross: centre (28, 22) with r = 6 spans (22, 16) to (34, 28).
void Cross(QPainter& p, QPointF c, qreal r, const QColor& color)
{
    p.setPen(Stroke(color, 1.4));
    p.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
    p.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
}

// Coordinates are fixed for a 40 by 40 face, with the tip at (15, 20) and both arms 8 pixels
// across and 8 down or up.
void Chevron(QPainter& p, int state)
{
    p.setPen(Stroke(GlyphColor(state), 2.0));
    p.drawLine(QPointF(23, 12), QPointF(15, 20));
    p.drawLine(QPointF(15, 20), QPointF(23, 28));
}

// A screen with a phone beside it; when casting, both glow blue and a beam joins them.
void CastScene(QPainter& p, bool casting)
{
    QColor frame = casting ? BLUE : QColor(0xB8, 0xC4, 0xD8);
    QColor fill = casting ? QColor(0xD7, 0xE5, 0xFF) : QColor(0xF3, 0xF5, 0xF9);
    p.setPen(Stroke(frame, 4));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(40, 20, 170, 116), 10, 10);
    p.drawLine(QPointF(100, 160), QPointF(150, 160));
    p.drawLine(QPointF(125, 136), QPointF(125, 160));
    p.drawRoundedRect(QRectF(232, 60, 48, 96), 8, 8);
    if (casting) {
        p.setPen(Stroke(BLUE, 3));
        for (int i = 0; i < 3; ++i) {
            // Angles are in sixteenths of a degree: each arc starts at 100 degrees and sweeps 160,
            // so it opens towards the screen on the left. Position and size change together to
            // keep the centre at (208, 90): 196 + 12 for i = 0, 186 + 22 for i = 1.
            p.drawArc(QRectF(196 - i * 10, 78 - i * 10, 24 + i * 20, 24 + i * 20), 100 * 16, 160 * 16);
        }
        p.setBrush(BLUE);
        p.drawRoundedRect(QRectF(62, 40, 126, 76), 6, 6);
    }
}

// Pictures of the help documents: a phone and a screen in a scene numbered by dots.
void HelpPicture(const QString& name, int index)
{
    Save(name, 280, 160, [&](QPainter& p) {
        p.fillRect(QRectF(0, 0, 280, 160), PALE);
        p.save();
        // The shift comes before the scale, so it stays 30 and 6 whole pixels. The scene's lowest
        // line, at y = 160, lands at 160 * 0.72 + 6 = 121.2, above the dots at 142.
        p.translate(30, 6);
        p.scale(0.72, 0.72);
        // Even numbers show the casting scene, odd ones the idle one. Picture 3 is idle with dots
        // at x = 14, 26 and 38.
        CastScene(p, index % 2 == 0);
        // Without this the dots would be shifted and shrunk along with the scene.
        p.restore();
        p.setPen(Qt::NoPen);
        p.setBrush(BLUE);
        for (int i = 0; i < index; ++i) {
            p.drawEllipse(QRectF(14 + i * 12, 142, 8, 8));
        }
    });
}

} // namespace

// Writes the whole set below the folder given as the last argument, and returns 2 if there is
// none.
int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[argc - 1]);

    Save("logo", 32, 32, [](QPainter& p) { Mark(p, 32); });
    // Despite its name, this one has twice the side of logo.
    Save("smallLogo", 64, 64, [](QPainter& p) { Mark(p, 64); });
    Save("protocolicon", 32, 32, [](QPainter& p) { Mark(p, 32); });
    Save("pivora", 20, 20, [](QPainter& p) {
        p.setPen(Stroke(BLUE, 1.6));
        p.drawRoundedRect(QRectF(2, 4, 12, 9), 1.5, 1.5);
        p.setBrush(BLUE);
        p.drawRoundedRect(QRectF(12.5, 8, 5, 9), 1, 1);
    });

    const QStringList states{"Normal", "Hover", "Click"};
    ButtonFaces("set", states, 56, 44, false, [](QPainter& p, int s) {
        p.setPen(Stroke(GlyphColor(s), 1.6));
        for (int i = 0; i < 3; ++i) {
            p.drawLine(QPointF(21, 16 + i * 6), QPointF(35, 16 + i * 6));
        }
    });
    ButtonFaces("min", states, 56, 44, false, [](QPainter& p, int s) {
        p.setPen(Stroke(GlyphColor(s), 1.6));
        p.drawLine(QPointF(22, 22), QPointF(34, 22));
    });
    auto exitGlyph = [](QPainter& p, int s) {
        if (s > 0) {
            // Covers the grey that ButtonFaces has already painted, since this button turns red on
            // hover and darker red when pressed. The cross is then white to stand out.
            p.fillRect(QRectF(0, 0, 56, 44), s == 1 ? QColor(0xF5, 0x4B, 0x4B) : QColor(0xD9, 0x36, 0x36));
        }
        Cross(p, QPointF(28, 22), 6, s > 0 ? Qt::white : INK);
    };
    ButtonFaces("exit", states, 56, 44, false, exitGlyph);
    // Same glyph and size as the set before; the clip's rounded top right corner is the
    // difference.
    ButtonFaces("exit", {"NormalShadow", "HoverShadow", "ClickShadow"}, 56, 44, true, exitGlyph);
    auto closeGlyph = [](QPainter& p, int s) { Cross(p, QPointF(23, 16), 5, GlyphColor(s)); };
    ButtonFaces("close", {"_normal", "_hover", "_pressed", "_disabled"}, 46, 32, false, closeGlyph);
    ButtonFaces("close", {"_normal_shadow", "_hover_shadow", "_pressed_shadow"}, 46, 32, true, closeGlyph);
    ButtonFaces("back", states, 40, 40, false, Chevron);
    // The same arrow once more under a second set of names; a change to Chevron alters both sets.
    ButtonFaces("", {"normalreturnbtn", "hoverreturnbtn", "pressreturnbtn"}, 40, 40, false, Chevron);

    const QStringList edits{"normaleditbtn", "hovereditbtn", "presseditbtn"};
    for (int s = 0; s < edits.size(); ++s) {
        Save(edits[s], 16, 16, [s](QPainter& p) {
            QColor c = s == 0 ? QColor(0x6D, 0x6D, 0x6D) : (s == 1 ? BLUE_HOVER : BLUE_PRESSED);
            p.setPen(Stroke(c, 1.6));
            p.drawLine(QPointF(3.5, 12.5), QPointF(11.5, 4.5));
            p.drawLine(QPointF(10, 3), QPointF(13, 6));
            p.drawLine(QPointF(2.5, 13.5), QPointF(5, 13.5));
        });
    }
    Save("warn_icon", 16, 14, [](QPainter& p) {
        QPainterPath t;
        t.moveTo(8, 0.5);
        t.lineTo(15.5, 13.5);
        t.lineTo(0.5, 13.5);
        t.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xF5, 0xA6, 0x23));
        p.drawPath(t);
        p.setPen(Stroke(Qt::white, 1.6));
        p.drawLine(QPointF(8, 5), QPointF(8, 9));
        p.drawPoint(QPointF(8, 11.5));
    });
    Save("agreeicon", 12, 12, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(BLUE);
        p.drawRoundedRect(QRectF(0, 0, 12, 12), 3, 3);
        p.setPen(Stroke(Qt::white, 1.5));
        p.drawLine(QPointF(3, 6), QPointF(5.2, 8.4));
        p.drawLine(QPointF(5.2, 8.4), QPointF(9.2, 3.8));
    });
    Save("splitter", 548, 1, [](QPainter& p) { p.fillRect(QRectF(0, 0, 548, 1), QColor(0xE0, 0xE0, 0xE0)); });
    Save("prescreen", 306, 192, [](QPainter& p) { CastScene(p, false); });
    Save("prescreensucess", 306, 192, [](QPainter& p) { CastScene(p, true); });
    Save("new_hand", 49, 48, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(PALE);
        // The half pixel centres a 48 wide disc in a picture 49 wide.
        p.drawEllipse(QRectF(0.5, 0, 48, 48));
        p.setPen(Stroke(BLUE, 2.2));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(18, 12), QPointF(18, 37));
        QPainterPath flag;
        flag.moveTo(18, 13);
        flag.lineTo(33, 18);
        flag.lineTo(18, 24);
        p.setBrush(BLUE);
        // The path is left open: the fill closes it by itself, and the pole already drawn at x =
        // 18 covers the third side.
        p.drawPath(flag);
    });
    Save("common_problem", 50, 49, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(PALE);
        p.drawEllipse(QRectF(1, 0.5, 48, 48));
        p.setPen(Stroke(BLUE, 2.6));
        // The hook is an open path that drawPath would otherwise fill, turning it into a blob.
        p.setBrush(Qt::NoBrush);
        QPainterPath q;
        q.moveTo(19, 19);
        // Starts at the left of the circle, (19, 18), and runs clockwise over the top and the
        // right to the bottom, (25, 24), where the stem goes on down. The dot follows at y = 35.
        q.arcTo(QRectF(19, 12, 12, 12), 180, -270);
        q.lineTo(25, 29);
        p.drawPath(q);
        p.drawPoint(QPointF(25, 35));
    });
    for (int i = 1; i <= 8; ++i) {
        // The number is padded to three digits, so 1 gives image001, and the same number sets the
        // dots and the scene.
        HelpPicture(QString("resource/screenpage/pivoraBeginnerGuide.files/image%1").arg(i, 3, 10, QChar('0')), i);
    }
    for (int i = 1; i <= 6; ++i) {
        HelpPicture(QString("resource/screenpage/pivoraFreAskedQuestions.files/image%1").arg(i, 3, 10, QChar('0')), i);
    }
    return 0;
}
