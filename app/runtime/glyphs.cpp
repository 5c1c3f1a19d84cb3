/*
 * Holds a table of named vector drawings and renders them at whatever size, colour and transform
 * the caller's painter asks for. paint finds the drawing by name, runs it on a transparent layer
 * scaled to the 24 unit design square, then lays that layer on the target; pixmap and icon go
 * through paint too. Filled symbols cut their marks with the Clear mode, so a drawing must run on
 * such a layer and not straight on a widget. Within a drawing the pen, brush and composition mode
 * carry over from step to step, so the order of the calls matters.
 */
#include "app/runtime/glyphs.hpp"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <functional>
#include <map>

namespace BrantelRuntime::Glyphs {
namespace {

// Each glyph draws on a 24 × 24 design square with the painter already scaled; `c` is the ink.
using Draw = std::function<void(QPainter&, const QColor&)>;

// Round caps and joins reach half the width past the end points, which the coordinates in the
// table have to leave room for.
QPen stroke(const QColor& c, double w = 2.0) {
    QPen pen(c, w);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

void line(QPainter& p, const QColor& c, std::initializer_list<QPointF> pts, double w = 2.0) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& pt : pts) {
        if (first)
            path.moveTo(pt);
        else
            path.lineTo(pt);
        first = false;
    }
    // The pen is passed for this path alone, so the painter's own pen and brush stay as the caller
    // set them.
    p.strokePath(path, stroke(c, w));
}

// A filled disc with a mark cut out of it (the mark drawn transparent).
void discWith(QPainter& p, const QColor& c, const std::function<void(QPainter&)>& mark) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    // Clear empties the covered pixels whatever the ink is, so marks pass black only to have an
    // opaque colour. The mode has to go back to SourceOver, or later shapes would erase as well.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    mark(p);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Shared by the plain tick, the disc and the seal, which differ in the width alone.
void check(QPainter& p, const QColor& c, double w) {
    line(p, c, {{7, 12.5}, {10.5, 16}, {17, 8.5}}, w);
}

void drive(QPainter& p, const QColor& c, bool filled) {
    QPainterPath body;
    body.addRoundedRect(QRectF(3, 7, 18, 10), 2.5, 2.5);
    // The small lamp sits at the same place in both forms: a hole in the filled body, a dot of ink
    // in the outlined one.
    if (filled) {
        p.fillPath(body, c);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setBrush(Qt::black);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(15.5, 11, 2.4, 2.4));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        p.strokePath(body, stroke(c, 1.6));
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QRectF(15.5, 11, 2.4, 2.4));
    }
}

void clockFace(QPainter& p, const QColor& c, const QRectF& r) {
    p.setPen(stroke(c, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r);
    const QPointF m = r.center();
    // The hands are fractions of the face, so they follow its size. For the 19 unit face centred
    // on (12, 12) they run from (12, 6.3) through the centre to about (16.2, 14.3).
    line(p, c,
         {{m.x(), m.y() - r.height() * 0.3},
          m,
          {m.x() + r.width() * 0.22, m.y() + r.height() * 0.12}},
         1.8);
}

// A screen's outline with its menu bar; leaves the brush in the ink for what goes on it.
void screenWithMenuBar(QPainter& p, const QColor& c) {
    p.setPen(stroke(c, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2.5, 4, 19, 16), 2.5, 2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRect(QRectF(3, 4.5, 18, 3));
}

const std::vector<std::pair<QString, Draw>>& table() {
    // Built once, on the first call. The order here is the order names() gives, and paint takes
    // the first entry whose name matches.
    static const std::vector<std::pair<QString, Draw>> t{
        {"checkmark", [](QPainter& p, const QColor& c) { check(p, c, 2.6); }},
        {"checkmark.circle.fill",
         [](QPainter& p, const QColor& c) {
             discWith(p, c, [](QPainter& q) { check(q, Qt::black, 2.4); });
         }},
        {"xmark.circle.fill",
         [](QPainter& p, const QColor& c) {
             discWith(p, c, [](QPainter& q) {
                 line(q, Qt::black, {{8.5, 8.5}, {15.5, 15.5}}, 2.4);
                 line(q, Qt::black, {{15.5, 8.5}, {8.5, 15.5}}, 2.4);
             });
         }},
        {"exclamationmark.triangle.fill",
         [](QPainter& p, const QColor& c) {
             QPainterPath tri;
             tri.moveTo(12, 2.5);
             tri.lineTo(22.5, 20.5);
             tri.lineTo(1.5, 20.5);
             tri.closeSubpath();
             // Stroking the filled triangle in the same ink rounds its corners and grows it by
             // 0.75 on each side.
             p.setPen(stroke(c, 1.5));
             p.setBrush(c);
             p.drawPath(tri);
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             line(p, Qt::black, {{12, 8.5}, {12, 13.5}}, 2.4);
             // The triangle's outline pen is still set, since line leaves it alone; without this
             // the dot would be cut 0.75 wider all round.
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::black);
             p.drawEllipse(QRectF(10.7, 15.6, 2.6, 2.6));
             p.setCompositionMode(QPainter::CompositionMode_SourceOver);
         }},
        {"arrow.down.circle",
         [](QPainter& p, const QColor& c) {
             p.setPen(stroke(c, 1.8));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
             line(p, c, {{12, 7}, {12, 16.5}}, 1.8);
             line(p, c, {{8, 12.8}, {12, 16.8}, {16, 12.8}}, 1.8);
         }},
        {"wifi",
         [](QPainter& p, const QColor& c) {
             p.setBrush(Qt::NoBrush);
             p.setPen(stroke(c, 2.0));
             for (double r : {9.0, 6.0})
                 p.drawArc(QRectF(12 - r, 19 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             QPainterPath wedge;
             wedge.moveTo(12, 19);
             // Unlike drawArc, arcTo takes whole degrees; the same 45 to 135 span at radius 3
             // makes the innermost wave solid.
             wedge.arcTo(QRectF(9, 16, 6, 6), 45, 90);
             wedge.closeSubpath();
             p.drawPath(wedge);
         }},
        {"magnifyingglass",
         [](QPainter& p, const QColor& c) {
             p.setPen(stroke(c, 2.0));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(3.5, 3.5, 12, 12));
             line(p, c, {{14, 14}, {20.5, 20.5}}, 2.4);
         }},
        {"externaldrive", [](QPainter& p, const QColor& c) { drive(p, c, false); }},
        {"externaldrive.fill", [](QPainter& p, const QColor& c) { drive(p, c, true); }},
        {"externaldrive.badge.exclamationmark",
         [](QPainter& p, const QColor& c) {
             p.save();
             // Scaling about the top-left corner shrinks the body to 2.4 to 16.8 across and 5.6 to
             // 13.6 down, which frees the lower right for the badge. The restore below puts the
             // badge back on the full design square.
             p.scale(0.8, 0.8);
             drive(p, c, false);
             p.restore();
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QRectF(14, 12, 10, 10));
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             line(p, Qt::black, {{19, 14.3}, {19, 17.6}}, 1.8);
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::black);
             p.drawEllipse(QRectF(18.1, 18.7, 1.8, 1.8));
             p.setCompositionMode(QPainter::CompositionMode_SourceOver);
         }},
        {"ellipsis",
         [](QPainter& p, const QColor& c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             for (double x : {5.0, 12.0, 19.0}) p.drawEllipse(QPointF(x, 12), 1.9, 1.9);
         }},
        {"clock", [](QPainter& p, const QColor& c) { clockFace(p, c, QRectF(2.5, 2.5, 19, 19)); }},
        {"clock.arrow.circlepath",
         [](QPainter& p, const QColor& c) {
             p.setPen(stroke(c, 1.8));
             p.setBrush(Qt::NoBrush);
             // The negative span runs clockwise from 150 to 210 degrees the long way round,
             // leaving a gap of 60 degrees on the left for the arrow head.
             p.drawArc(QRectF(2.5, 2.5, 19, 19), 150 * 16, -300 * 16);
             line(p, c, {{1.8, 8.5}, {4.3, 12.2}, {7.6, 9.6}}, 1.8);
             line(p, c, {{12, 7.5}, {12, 12}, {15, 14}}, 1.8);
         }},
        {"chevron.right",
         [](QPainter& p, const QColor& c) {
             line(p, c, {{9, 5}, {16, 12}, {9, 19}}, 2.4);
         }},
        {"checkmark.seal",
         [](QPainter& p, const QColor& c) {
             QPainterPath seal;
             const int n = 12;
             // Twelve points and twelve dips alternate every 15 degrees, even steps at radius 10.2
             // and odd ones at 8.6. The last step, 24, comes round to the first point again.
             for (int i = 0; i <= 2 * n; ++i) {
                 const double a = i * M_PI / n;
                 const double r = i % 2 ? 8.6 : 10.2;
                 const QPointF pt(12 + r * std::cos(a), 12 + r * std::sin(a));
                 if (i == 0)
                     seal.moveTo(pt);
                 else
                     seal.lineTo(pt);
             }
             seal.closeSubpath();
             p.strokePath(seal, stroke(c, 1.6));
             check(p, c, 1.9);
         }},
        {"battery.100",
         [](QPainter& p, const QColor& c) {
             p.setPen(stroke(c, 1.5));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(1.5, 7, 18, 10), 2.5, 2.5);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             // The outline's inner side lies at 1.5 + 0.75 = 2.25, so a charge that starts at 3.3
             // keeps a gap of about one unit.
             p.drawRoundedRect(QRectF(3.3, 8.8, 14.4, 6.4), 1.3, 1.3);
             p.drawRoundedRect(QRectF(20.5, 10, 2, 4), 0.8, 0.8);
         }},
        {"paintpalette",
         [](QPainter& p, const QColor& c) {
             QPainterPath pal;
             pal.addEllipse(QRectF(2.5, 3.5, 19, 17));
             QPainterPath notch;
             notch.addEllipse(QRectF(13.5, 13, 6, 5));
             // The small ellipse lies wholly inside the large one, so subtracting it leaves a
             // hole, and the stroke draws the rim of both.
             p.strokePath(pal.subtracted(notch), stroke(c, 1.6));
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             for (QPointF pt :
                  {QPointF(8, 9), QPointF(12.5, 7.5), QPointF(16.5, 9.5), QPointF(7.5, 14)})
                 p.drawEllipse(pt, 1.6, 1.6);
         }},
        {"menubar.dock.rectangle",
         [](QPainter& p, const QColor& c) {
             screenWithMenuBar(p, c);
             p.drawRoundedRect(QRectF(6.5, 15.5, 11, 2.5), 1, 1);
         }},
        {"info.circle",
         [](QPainter& p, const QColor& c) {
             p.setPen(stroke(c, 1.8));
             p.setBrush(Qt::NoBrush);
             p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
             line(p, c, {{12, 11}, {12, 17}}, 2.2);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QPointF(12, 7.6), 1.4, 1.4);
         }},
        {"sparkles",
         [](QPainter& p, const QColor& c) {
             // Three four-pointed stars: a large one and two small ones.
             const auto star = [&p, &c](QPointF m, double r) {
                 QPainterPath s;
                 s.moveTo(m.x(), m.y() - r);
                 // With the star's centre as control point each side bends inwards, which gives
                 // the thin points.
                 s.quadTo(m, QPointF(m.x() + r, m.y()));
                 s.quadTo(m, QPointF(m.x(), m.y() + r));
                 s.quadTo(m, QPointF(m.x() - r, m.y()));
                 s.quadTo(m, QPointF(m.x(), m.y() - r));
                 p.fillPath(s, c);
             };
             star(QPointF(10, 13), 8);
             star(QPointF(18.5, 5.5), 3.8);
             star(QPointF(19, 18.5), 2.8);
         }},
        {"arrow.triangle.2.circlepath",
         [](QPainter& p, const QColor& c) {
             p.setPen(stroke(c, 1.8));
             p.setBrush(Qt::NoBrush);
             // The arcs cover 20 to 170 and 200 to 350 degrees, leaving gaps of 30 degrees at the
             // left and the right. The two triangles stand there, the right one pointing down and
             // the left one up.
             p.drawArc(QRectF(3.5, 3.5, 17, 17), 20 * 16, 150 * 16);
             p.drawArc(QRectF(3.5, 3.5, 17, 17), 200 * 16, 150 * 16);
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawPolygon(QPolygonF({{17.5, 10.5}, {22.5, 10.5}, {20, 14}}));
             p.drawPolygon(QPolygonF({{1.5, 13.5}, {6.5, 13.5}, {4, 10}}));
         }},
        {"menubar.rectangle", [](QPainter& p, const QColor& c) { screenWithMenuBar(p, c); }},
        {"gearshape",
         [](QPainter& p, const QColor& c) {
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             for (int tooth = 0; tooth < 8; ++tooth) {
                 // Saving and restoring round each tooth keeps the turns from adding up and
                 // returns the origin to the corner for the body.
                 p.save();
                 p.translate(12, 12);
                 p.rotate(tooth * 45.0);
                 // A tooth reaches from 10.5 in to 5.5 from the centre, so the body of radius 7.2
                 // covers its inner end and no seam shows.
                 p.drawRoundedRect(QRectF(-1.8, -10.5, 3.6, 5), 0.8, 0.8);
                 p.restore();
             }
             p.drawEllipse(QPointF(12, 12), 7.2, 7.2);
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             p.drawEllipse(QPointF(12, 12), 3.0, 3.0);
             p.setCompositionMode(QPainter::CompositionMode_SourceOver);
         }},
        {"power",
         [](QPainter& p, const QColor& c) {
             p.setPen(stroke(c, 2.0));
             p.setBrush(Qt::NoBrush);
             // Clockwise from 60 to 120 degrees the long way round, which leaves the top 60
             // degrees open for the bar.
             p.drawArc(QRectF(4, 4.5, 16, 16), 60 * 16, -300 * 16);
             line(p, c, {{12, 2.5}, {12, 11}}, 2.0);
         }},
        {"exclamationmark.triangle",
         [](QPainter& p, const QColor& c) {
             QPainterPath tri;
             tri.moveTo(12, 3);
             tri.lineTo(22, 20.5);
             tri.lineTo(2, 20.5);
             tri.closeSubpath();
             p.setPen(stroke(c, 1.8));
             p.setBrush(Qt::NoBrush);
             p.drawPath(tri);
             line(p, c, {{12, 9}, {12, 14}}, 2.0);
             // The outline pen has to go before the dot is filled, or the dot would come out 0.9
             // larger all round.
             p.setPen(Qt::NoPen);
             p.setBrush(c);
             p.drawEllipse(QRectF(10.8, 15.8, 2.4, 2.4));
         }},
        {"doc.text",
         [](QPainter& p, const QColor& c) {
             QPainterPath page;
             page.moveTo(5, 2.5);
             page.lineTo(14.5, 2.5);
             page.lineTo(19.5, 7.5);
             page.lineTo(19.5, 21.5);
             page.lineTo(5, 21.5);
             page.closeSubpath();
             p.setPen(stroke(c, 1.6));
             p.setBrush(Qt::NoBrush);
             p.drawPath(page);
             // The page's outline cuts the corner off slantwise; these two strokes complete the
             // folded triangle.
             line(p, c, {{14.5, 2.5}, {14.5, 7.5}, {19.5, 7.5}}, 1.4);
             for (double y : {11.5, 14.5, 17.5}) line(p, c, {{8, y}, {16.5, y}}, 1.4);
         }},
    };
    return t;
}

}  // namespace

const QStringList& names() {
    static const QStringList n = [] {
        QStringList out;
        for (const auto& [name, draw] : table()) out << name;
        return out;
    }();
    return n;
}

bool has(const QString& name) {
    // The match is exact and case-sensitive, like the one in paint.
    return names().contains(name);
}

// An unknown name runs through the table and draws nothing. The caller's painter gets its state
// back unchanged.
void paint(QPainter& p, const QRectF& box, const QString& name, const QColor& color) {
    for (const auto& [n, draw] : table()) {
        if (n != name) continue;
        const double side = std::min(box.width(), box.height());
        // The largest square that fits, centred: in a box 40 by 20 it is 20 wide and starts 10
        // from the left.
        const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
        // The symbol is drawn on a layer of its own, at the painter's transform and pixel ratio,
        // and the layer laid on what is under it: a mark cut out of a filled symbol then shows
        // the surface beneath, wherever it is drawn (cleared pixels of a window's own surface
        // would show black).
        const QTransform world = p.worldTransform();
        // The square's bounds after the caller's transform, widened to whole pixels and by one
        // more on each side for strokes and antialiasing that spill over. A rotated square gets
        // its upright bounding box.
        const QRect area = world.mapRect(square).toAlignedRect().adjusted(-1, -1, 1, 1);
        if (area.isEmpty()) return;
        const double dpr = p.device() != nullptr ? p.device()->devicePixelRatio() : 1.0;
        // The layer is sized in physical pixels: an untransformed 16 unit square on whole pixels
        // gives an area of 18, so 36 pixels at a ratio of 2.
        QImage layer((QSizeF(area.size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(dpr);
        // A new QImage's pixels are uninitialised, so they have to be cleared first.
        layer.fill(Qt::transparent);
        {
            // The block ends the layer's painter before the layer is drawn below.
            QPainter q(&layer);
            q.setRenderHint(QPainter::Antialiasing);
            // Applies the caller's transform first and then the shift that brings the area's
            // corner to the layer's origin; the other order would scale or turn the shift too.
            q.setTransform(world * QTransform::fromTranslate(-area.left(), -area.top()));
            q.translate(square.topLeft());
            // Pen widths scale along with the shapes: at a side of 48 a stroke of 2 becomes 4, at
            // 12 it becomes 1.
            q.scale(side / 24.0, side / 24.0);
            draw(q, color);
        }
        p.save();
        // The area is already in transformed coordinates, so keeping the transform would apply it
        // twice.
        p.resetTransform();
        p.drawImage(area.topLeft(), layer);
        p.restore();
        return;
    }
}

QPixmap pixmap(const QString& name, const QColor& color, int size, double dpr) {
    // The size is in device-independent pixels: 16 at a ratio of 2 makes a pixmap of 32 by 32. An
    // unknown name leaves it fully transparent.
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(p, QRectF(0, 0, size, size), name, color);
    return pm;
}

QIcon icon(const QString& name, const QColor& color) {
    QIcon i;
    // Each size is drawn from the vectors, so QIcon can pick a close one instead of shrinking a
    // single large pixmap.
    for (int s : {16, 24, 32, 48}) i.addPixmap(pixmap(name, color, s));
    return i;
}

}  // namespace BrantelRuntime::Glyphs
