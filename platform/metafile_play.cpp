// Playing a checked metafile onto a picture through QPainter.
//
// The player keeps a device context as the drawing calls of the metafile
// expect it: the selected pen, brush and font, colours, modes, the window and
// viewport that map logical to device coordinates, the current position and
// the clip region. Playback starts as a metafile is played into a rectangle
// the size of the picture: mapping mode anisotropic, window = the placeable
// bounding box (or the metafile's own window extent), viewport = the picture.
// Records that change the window or viewport then act literally, in logical
// units and pixels of the picture.
//
// Rasterisation follows the classic graphics device interface, aliased:
// device coordinates are whole pixels, a line covers the pixels from its
// first point up to its last, leaving the last out, and rectangles and ellipses
// leave out their right and bottom edge (so a rectangle without a pen fills
// one pixel less in each direction than with one).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include "platform/errors.h"
#include "platform/metafile_play.h"
#include "platform/metafile_player.h"

namespace velmaro {

namespace {

using namespace wmf;

enum MapMode { MM_TEXT = 1, MM_LOMETRIC, MM_HIMETRIC, MM_LOENGLISH, MM_HIENGLISH, MM_TWIPS, MM_ISOTROPIC, MM_ANISOTROPIC };
enum PenStyle { PS_SOLID = 0, PS_DASH, PS_DOT, PS_DASHDOT, PS_DASHDOTDOT, PS_NULL, PS_INSIDEFRAME };
enum BrushStyle { BS_SOLID = 0, BS_NULL = 1, BS_HATCHED = 2, BS_PATTERN = 3, BS_DIBPATTERN = 5 };
constexpr int OPAQUE_MODE = 2;
constexpr int WINDING = 2;
constexpr int TA_UPDATECP = 1, TA_HMASK = 6, TA_RIGHT = 2, TA_CENTER = 6, TA_VMASK = 24, TA_BOTTOM = 8, TA_BASELINE = 24;
constexpr int R2_BLACK = 1, R2_NOTCOPYPEN = 4, R2_NOT = 6, R2_XORPEN = 7, R2_MASKPEN = 9, R2_NOP = 11, R2_MERGEPEN = 15,
              R2_WHITE = 16;
constexpr std::uint32_t SRCCOPY = 0x00CC0020, SRCPAINT = 0x00EE0086, SRCAND = 0x008800C6, SRCINVERT = 0x00660046,
                        SRCERASE = 0x00440328, NOTSRCCOPY = 0x00330008, NOTSRCERASE = 0x001100A6,
                        MERGEPAINT = 0x00BB0226, PATCOPY = 0x00F00021, PATINVERT = 0x005A0049,
                        DSTINVERT = 0x00550009, BLACKNESS = 0x00000042, WHITENESS = 0x00FF0062, DSTCOPY = 0x00AA0029;
// Device coordinates are kept inside this range: far beyond any picture, well
// inside the fixed-point range of Qt's rasteriser.
constexpr double kCoordLimit = 1 << 22;
// Deeper nesting of saved states is ignored; it bounds the memory a file of
// nothing but save records could take.
constexpr std::size_t kMaxSavedStates = 4096;
constexpr int kDefaultFontPixels = 16;
constexpr int kMaxFontPixels = 4096;

struct Pen {
    int style = PS_SOLID;
    int width = 0;  // logical units; 0 draws one pixel
    QRgb color = qRgb(0, 0, 0);
};

struct Brush {
    int style = BS_SOLID;
    QRgb color = qRgb(255, 255, 255);
    int hatch = 0;
    QImage pattern;
};

struct Font {
    int height = 0, width = 0, escapement = 0, weight = 400;
    bool italic = false, underline = false, strikeout = false;
    int charset = 0;
    QString face;
};

enum class Kind { Free, Pen, Brush, Font, Palette, Other };

struct Object {
    Kind kind = Kind::Free;
    Pen pen;
    Brush brush;
    Font font;
    std::vector<QRgb> palette;
};

struct Dc {
    Pen pen;
    Brush brush;
    Font font;
    std::vector<QRgb> palette;
    QRgb textColor = qRgb(0, 0, 0);
    QRgb bkColor = qRgb(255, 255, 255);
    int bkMode = OPAQUE_MODE;
    int polyFill = 1;
    int textAlign = 0;
    int rop2 = 13;
    int mapMode = MM_ANISOTROPIC;
    double winOrgX = 0, winOrgY = 0, winExtX = 1, winExtY = 1;
    double vpOrgX = 0, vpOrgY = 0, vpExtX = 1, vpExtY = 1;
    int curX = 0, curY = 0;
    bool clipped = false;
    QRegion clip;
};

bool FontsAvailable() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

class Player {
public:
    Player(QImage& img, int ppi, int objectSlots, const VelmaroMetafileHost& host)
        : img_(img), ppi_(ppi), host_(host), objects_(static_cast<std::size_t>(objectSlots)) {
        painter_.begin(&img_);
        painter_.setRenderHint(QPainter::Antialiasing, false);
        painter_.setRenderHint(QPainter::SmoothPixmapTransform, false);
        fonts_ = FontsAvailable();
    }

    void SetFrame(int left, int top, int w, int h) {
        dc_.winOrgX = left;
        dc_.winOrgY = top;
        dc_.winExtX = w;
        dc_.winExtY = h;
        dc_.vpExtX = img_.width();
        dc_.vpExtY = img_.height();
    }

    void Execute(const Record& rec);
    // A warning about the file, to the caller's warning channel.
    void Warn(const char* text) const {
        if (host_.warning) host_.warning(host_.context, text);
    }
    // Pixels the drawing calls so far have covered (each call's device
    // bounding box within the picture), the measure of the drawing budget.
    double Touched() const { return touched_; }

private:
    void Touch(const QRectF& device, double pad = 0) {
        const QRectF r = device.adjusted(-pad, -pad, pad, pad).intersected(QRectF(img_.rect()));
        if (!r.isEmpty()) touched_ += r.width() * r.height();
    }
    // --- coordinates -------------------------------------------------------
    void Scales(double& sx, double& sy) const {
        switch (dc_.mapMode) {
        case MM_TEXT: sx = 1; sy = 1; return;
        case MM_LOMETRIC: sx = ppi_ / 254.0; sy = -sx; return;
        case MM_HIMETRIC: sx = ppi_ / 2540.0; sy = -sx; return;
        case MM_LOENGLISH: sx = ppi_ / 100.0; sy = -sx; return;
        case MM_HIENGLISH: sx = ppi_ / 1000.0; sy = -sx; return;
        case MM_TWIPS: sx = ppi_ / 1440.0; sy = -sx; return;
        default: break;
        }
        sx = dc_.vpExtX / dc_.winExtX;
        sy = dc_.vpExtY / dc_.winExtY;
        if (dc_.mapMode == MM_ISOTROPIC) {
            const double m = std::min(std::fabs(sx), std::fabs(sy));
            sx = std::copysign(m, sx);
            sy = std::copysign(m, sy);
        }
    }
    static double Clamp(double v) { return std::isfinite(v) ? std::clamp(v, -kCoordLimit, kCoordLimit) : 0.0; }
    // Logical point to whole device pixels.
    QPoint Dev(double x, double y) const {
        double sx, sy;
        Scales(sx, sy);
        return QPoint(static_cast<int>(std::lround(Clamp(dc_.vpOrgX + (x - dc_.winOrgX) * sx))),
                      static_cast<int>(std::lround(Clamp(dc_.vpOrgY + (y - dc_.winOrgY) * sy))));
    }
    // A logical point as a path point. Qt's aliased rasteriser takes the
    // pixels whose centres lie in (start, end] along a line or across a
    // fill, and the row or column the coordinate falls in across a line; a
    // quarter-pixel shift off the whole device pixel gives the classic
    // behaviour under both rules: lines cover [start, end), fills cover the
    // pixels from the first vertex up to, not including, the last.
    static constexpr double kShift = 0.25;
    QPointF Centre(double x, double y) const { return QPointF(Dev(x, y)) + QPointF(kShift, kShift); }
    double LenX(double v) const { double sx, sy; Scales(sx, sy); return std::fabs(v * sx); }
    double LenY(double v) const { double sx, sy; Scales(sx, sy); return std::fabs(v * sy); }
    // Device rectangle of two logical corners, right and bottom edge left
    // out, as path coordinates; empty when nothing is covered.
    std::optional<QRectF> ShapeRect(int l, int t, int r, int b) const {
        const QPoint a = Dev(l, t), c = Dev(r, b);
        const int x0 = std::min(a.x(), c.x()), x1 = std::max(a.x(), c.x());
        const int y0 = std::min(a.y(), c.y()), y1 = std::max(a.y(), c.y());
        if (x1 <= x0 || y1 <= y0) return std::nullopt;
        return QRectF(x0 + kShift, y0 + kShift, x1 - x0 - 1, y1 - y0 - 1);
    }
    // Device rectangle of pixel edges (bitmaps and pattern fills).
    QRect EdgeRect(int x, int y, int w, int h) const {
        const QPoint a = Dev(x, y), c = Dev(static_cast<double>(x) + w, static_cast<double>(y) + h);
        return QRect(QPoint(std::min(a.x(), c.x()), std::min(a.y(), c.y())),
                     QPoint(std::max(a.x(), c.x()) - 1, std::max(a.y(), c.y()) - 1));
    }

    // --- drawing state -----------------------------------------------------
    QRgb Color(std::uint32_t ref) const {
        if ((ref >> 24) == 1) {  // an index into the selected palette
            const std::size_t i = ref & 0xFFFF;
            return i < dc_.palette.size() ? dc_.palette[i] : qRgb(0, 0, 0);
        }
        return qRgb(static_cast<int>(ref & 0xFF), static_cast<int>((ref >> 8) & 0xFF), static_cast<int>((ref >> 16) & 0xFF));
    }
    // Colour after the black and white mix modes.
    QRgb Mix(QRgb c) const {
        if (dc_.rop2 == R2_BLACK) return qRgb(0, 0, 0);
        if (dc_.rop2 == R2_WHITE) return qRgb(255, 255, 255);
        return c;
    }
    void ApplyClip() {
        painter_.setClipping(false);
        if (dc_.clipped) painter_.setClipRegion(dc_.clip);
    }
    // Sets composition, pen and brush for a shape; false when nothing is drawn.
    bool PrepareShape(bool withBrush) {
        if (dc_.rop2 == R2_NOP) return false;
        ApplyClip();
        QPainter::CompositionMode mode = QPainter::CompositionMode_SourceOver;
        switch (dc_.rop2) {
        case R2_NOTCOPYPEN: mode = QPainter::RasterOp_NotSource; break;
        case R2_NOT: mode = QPainter::RasterOp_NotDestination; break;
        case R2_XORPEN: mode = QPainter::RasterOp_SourceXorDestination; break;
        case R2_MASKPEN: mode = QPainter::RasterOp_SourceAndDestination; break;
        case R2_MERGEPEN: mode = QPainter::RasterOp_SourceOrDestination; break;
        default: break;
        }
        painter_.setCompositionMode(mode);
        painter_.setBackground(QBrush(QColor(dc_.bkColor)));
        painter_.setBackgroundMode(dc_.bkMode == OPAQUE_MODE ? Qt::OpaqueMode : Qt::TransparentMode);
        painter_.setPen(MakePen());
        painter_.setBrush(withBrush ? MakeBrush(dc_.brush) : QBrush(Qt::NoBrush));
        return true;
    }
    QPen MakePen() const {
        const Pen& p = dc_.pen;
        const int style = p.style & 0x0F;
        if (style == PS_NULL) return QPen(Qt::NoPen);
        const double w = p.width == 0 ? 1.0 : std::max(1.0, std::round(LenX(p.width)));
        QPen pen(QColor(Mix(p.color)));
        pen.setWidthF(std::min(w, kCoordLimit));
        if (w <= 1.0) {
            pen.setCapStyle(Qt::FlatCap);
            pen.setJoinStyle(Qt::MiterJoin);
            // Cosmetic dash lengths in pixels; wider pens draw solid.
            switch (style) {
            case PS_DASH: pen.setDashPattern({18, 6}); break;
            case PS_DOT: pen.setDashPattern({3, 3}); break;
            case PS_DASHDOT: pen.setDashPattern({9, 6, 3, 6}); break;
            case PS_DASHDOTDOT: pen.setDashPattern({9, 3, 3, 3, 3, 3}); break;
            default: break;
            }
        } else {
            switch (p.style & 0x0F00) {
            case 0x0100: pen.setCapStyle(Qt::SquareCap); break;
            case 0x0200: pen.setCapStyle(Qt::FlatCap); break;
            default: pen.setCapStyle(Qt::RoundCap); break;
            }
            switch (p.style & 0xF000) {
            case 0x1000: pen.setJoinStyle(Qt::BevelJoin); break;
            case 0x2000: pen.setJoinStyle(Qt::MiterJoin); break;
            default: pen.setJoinStyle(Qt::RoundJoin); break;
            }
        }
        return pen;
    }
    QBrush MakeBrush(const Brush& b) const {
        switch (b.style) {
        case BS_NULL: return QBrush(Qt::NoBrush);
        case BS_HATCHED: {
            static constexpr Qt::BrushStyle kHatch[6] = {Qt::HorPattern, Qt::VerPattern, Qt::FDiagPattern,
                                                         Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
            return QBrush(QColor(Mix(b.color)), kHatch[std::clamp(b.hatch, 0, 5)]);
        }
        case BS_PATTERN:
        case BS_DIBPATTERN:
            if (!b.pattern.isNull()) return QBrush(b.pattern);
            return QBrush(Qt::NoBrush);
        default: return QBrush(QColor(Mix(b.color)));
        }
    }

    // --- objects -----------------------------------------------------------
    void Create(Object obj) {
        for (auto& slot : objects_) {
            if (slot.kind == Kind::Free) {
                slot = std::move(obj);
                return;
            }
        }
        // The table is full: the object is not created, as the header
        // declared no room for it.
    }
    void Select(std::uint16_t index) {
        if (index >= objects_.size()) return;
        const Object& o = objects_[index];
        switch (o.kind) {
        case Kind::Pen: dc_.pen = o.pen; break;
        case Kind::Brush: dc_.brush = o.brush; break;
        case Kind::Font: dc_.font = o.font; break;
        default: break;
        }
    }

    // --- records -----------------------------------------------------------
    void Shape(const QPainterPath& path, bool withBrush) {
        if (!PrepareShape(withBrush)) return;
        Touch(path.boundingRect(), LenX(dc_.pen.width) + 1);
        painter_.drawPath(path);
    }
    void ArcShape(const Params& p, int kind);
    void DrawText(int x, int y, const std::uint8_t* str, std::size_t len, const Params* dx, std::uint16_t options,
                  const QRect* rect);
    void BlitDib(std::uint32_t rop, const Params& dib, std::uint16_t usage, int xs, int ys, int ws, int hs, bool bottomOrigin,
                 int xd, int yd, int wd, int hd);
    void PatternFill(std::uint32_t rop, const QRect& r);

    QImage& img_;
    QPainter painter_;
    int ppi_;
    const VelmaroMetafileHost& host_;
    bool fonts_ = false;
    bool warnedText_ = false;
    bool warnedBitmap_ = false;
    std::vector<Object> objects_;
    Dc dc_;
    std::vector<Dc> saved_;
    double touched_ = 0;
};

void Player::ArcShape(const Params& p, int kind) {
    const int ye = p.s16(0), xe = p.s16(2), ys = p.s16(4), xs = p.s16(6);
    const int b = p.s16(8), r = p.s16(10), t = p.s16(12), l = p.s16(14);
    const auto rect = ShapeRect(l, t, r, b);
    if (!rect) return;
    const QPointF c = rect->center();
    const double rx = std::max(rect->width() / 2, 0.5), ry = std::max(rect->height() / 2, 0.5);
    // The radials through the start and end points, as parametric angles of
    // the ellipse (what QPainterPath takes), counterclockwise on screen.
    auto angle = [&](int x, int y) {
        const QPointF q = Centre(x, y) - c;
        return std::atan2(-q.y() / ry, q.x() / rx) * 180.0 / M_PI;
    };
    const double a0 = angle(xs, ys);
    double sweep = angle(xe, ye) - a0;
    while (sweep <= 0) sweep += 360;
    while (sweep > 360) sweep -= 360;
    QPainterPath path;
    if (kind == META_PIE) {
        path.moveTo(c);
        path.arcTo(*rect, a0, sweep);
        path.closeSubpath();
    } else {
        path.arcMoveTo(*rect, a0);
        path.arcTo(*rect, a0, sweep);
        if (kind == META_CHORD) path.closeSubpath();
    }
    path.setFillRule(Qt::WindingFill);
    Shape(path, kind != META_ARC);
}

void Player::PatternFill(std::uint32_t rop, const QRect& r) {
    if (r.isEmpty()) return;
    Touch(QRectF(r));
    ApplyClip();
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_.setBackground(QBrush(QColor(dc_.bkColor)));
    painter_.setBackgroundMode(dc_.bkMode == OPAQUE_MODE ? Qt::OpaqueMode : Qt::TransparentMode);
    switch (rop) {
    case BLACKNESS: painter_.fillRect(r, QColor(0, 0, 0)); break;
    case WHITENESS: painter_.fillRect(r, QColor(255, 255, 255)); break;
    case DSTINVERT:
        painter_.setCompositionMode(QPainter::RasterOp_NotDestination);
        painter_.fillRect(r, QColor(0, 0, 0));
        break;
    case PATINVERT:
        painter_.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter_.fillRect(r, MakeBrush(dc_.brush));
        break;
    case DSTCOPY: break;
    default: painter_.fillRect(r, MakeBrush(dc_.brush)); break;
    }
}

void Player::BlitDib(std::uint32_t rop, const Params& dib, std::uint16_t usage, int xs, int ys, int ws, int hs,
                     bool bottomOrigin, int xd, int yd, int wd, int hd) {
    DibInfo info;
    if (!ParseDib(dib, usage, info).empty()) return;
    if (!info.supported) {
        if (!warnedBitmap_) Warn("A bitmap in the metafile uses a compression that is not supported; it was left out.");
        warnedBitmap_ = true;
        return;
    }
    const QRect target = EdgeRect(xd, yd, wd, hd);
    if (target.isEmpty() || rop == DSTCOPY) return;
    switch (rop) {  // mixes that do not read the bitmap
    case PATCOPY: case PATINVERT: case DSTINVERT: case BLACKNESS: case WHITENESS:
        PatternFill(rop, target);
        return;
    default: break;
    }
    QImage src = DecodeDib(dib, info, dc_.palette);
    if (src.isNull()) throw EOutOfResources("Not enough memory for a bitmap of the metafile.");
    // Mirrored when the source and target extents differ in sign.
    const QPoint a = Dev(xd, yd), c = Dev(static_cast<double>(xd) + wd, static_cast<double>(yd) + hd);
    const bool flipX = (c.x() < a.x()) != (ws < 0), flipY = (c.y() < a.y()) != (hs < 0);
    const int sx0 = ws < 0 ? xs + ws : xs, sw = std::abs(ws);
    int sy0 = hs < 0 ? ys + hs : ys;
    const int sh = std::abs(hs);
    if (bottomOrigin) sy0 = info.height - sy0 - sh;
    if (sw == 0 || sh == 0) return;
    QRectF source(sx0, sy0, sw, sh);
    if (flipX || flipY) {
        src = src.mirrored(flipX, flipY);
        source = QRectF(flipX ? info.width - sx0 - sw : sx0, flipY ? info.height - sy0 - sh : sy0, sw, sh);
    }
    ApplyClip();
    QPainter::CompositionMode mode = QPainter::CompositionMode_Source;
    switch (rop) {
    case SRCPAINT: mode = QPainter::RasterOp_SourceOrDestination; break;
    case SRCAND: mode = QPainter::RasterOp_SourceAndDestination; break;
    case SRCINVERT: mode = QPainter::RasterOp_SourceXorDestination; break;
    case SRCERASE: mode = QPainter::RasterOp_SourceAndNotDestination; break;
    case NOTSRCCOPY: mode = QPainter::RasterOp_NotSource; break;
    case NOTSRCERASE: mode = QPainter::RasterOp_NotSourceAndNotDestination; break;
    case MERGEPAINT: mode = QPainter::RasterOp_NotSourceOrDestination; break;
    case SRCCOPY:
    default: break;  // other mixes are drawn as a plain copy
    }
    painter_.setCompositionMode(mode);
    Touch(QRectF(target));
    painter_.drawImage(QRectF(target), src, source);
}

void Player::DrawText(int x, int y, const std::uint8_t* str, std::size_t len, const Params* dx, std::uint16_t options,
                      const QRect* rect) {
    if (!fonts_) {
        if (!warnedText_) Warn("The text of the metafile was not drawn: no font system is running.");
        warnedText_ = true;
        return;
    }
    ApplyClip();
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (rect && (options & ETO_OPAQUE)) {
        Touch(QRectF(*rect));
        painter_.fillRect(*rect, QColor(dc_.bkColor));
    }
    if (rect && (options & ETO_CLIPPED)) painter_.setClipRect(*rect, dc_.clipped ? Qt::IntersectClip : Qt::ReplaceClip);
    if (len == 0) return;

    const Font& lf = dc_.font;
    QFont font(lf.face.isEmpty() ? QStringLiteral("Arial") : lf.face);
    const double height = lf.height == 0 ? kDefaultFontPixels : LenY(lf.height);
    int pixels = static_cast<int>(std::clamp(std::lround(height), 1L, static_cast<long>(kMaxFontPixels)));
    font.setPixelSize(pixels);
    if (lf.height > 0) {
        // A positive height is the character cell (with internal leading):
        // shrink the em so that ascent plus descent match it.
        const QFontMetricsF fm(font);
        const double cell = fm.ascent() + fm.descent();
        if (cell > 0) font.setPixelSize(std::clamp(static_cast<int>(std::lround(pixels * pixels / cell)), 1, kMaxFontPixels));
    }
    font.setWeight(static_cast<QFont::Weight>(std::clamp(lf.weight == 0 ? 400 : lf.weight, 1, 1000)));
    font.setItalic(lf.italic);
    font.setUnderline(lf.underline);
    font.setStrikeOut(lf.strikeout);
    if (lf.width != 0) {
        const double avg = QFontMetricsF(font).averageCharWidth();
        if (avg > 0) font.setStretch(std::clamp(static_cast<int>(std::lround(100 * LenX(lf.width) / avg)), 1, 4000));
    }
    const QString text = DecodeText(str, len, lf.charset);
    const QFontMetricsF fm(font);

    // Advances: the record's own spacing when it has one.
    std::vector<double> adv;
    double width = 0;
    if (dx) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            adv.push_back(LenX(dx->s16(static_cast<std::size_t>(i) * 2)));
            width += adv.back();
        }
    } else {
        width = fm.horizontalAdvance(text);
    }

    const bool useCp = dc_.textAlign & TA_UPDATECP;
    const QPoint ref = useCp ? Dev(dc_.curX, dc_.curY) : Dev(x, y);
    double ox = 0;
    switch (dc_.textAlign & TA_HMASK) {
    case TA_RIGHT: ox = -width; break;
    case TA_CENTER: ox = -width / 2; break;
    default: break;
    }
    double oy = fm.ascent();
    switch (dc_.textAlign & TA_VMASK) {
    case TA_BOTTOM: oy = -fm.descent(); break;
    case TA_BASELINE: oy = 0; break;
    default: break;
    }
    if (useCp && (dc_.textAlign & TA_HMASK) == 0) {
        double sx, sy;
        Scales(sx, sy);
        if (sx != 0) dc_.curX += static_cast<int>(std::lround(width / sx));
    }

    painter_.save();
    painter_.translate(ref);
    if (lf.escapement != 0) painter_.rotate(-lf.escapement / 10.0);
    if (dc_.bkMode == OPAQUE_MODE)
        painter_.fillRect(QRectF(ox, oy - fm.ascent(), width, fm.ascent() + fm.descent()), QColor(dc_.bkColor));
    Touch(painter_.transform().mapRect(QRectF(ox, oy - fm.ascent(), width, fm.ascent() + fm.descent())));
    painter_.setFont(font);
    painter_.setPen(QColor(dc_.textColor));
    if (dx) {
        double pos = ox;
        for (qsizetype i = 0; i < text.size(); ++i) {
            painter_.drawText(QPointF(pos, oy), QString(text[i]));
            pos += adv[static_cast<std::size_t>(i)];
        }
    } else {
        painter_.drawText(QPointF(ox, oy), text);
    }
    painter_.restore();
}

void Player::Execute(const Record& rec) {
    const Params& p = rec.params;
    switch (rec.function) {
    // --- state ---------------------------------------------------------------
    case META_SAVEDC:
        if (saved_.size() < kMaxSavedStates) saved_.push_back(dc_);
        break;
    case META_RESTOREDC: {
        const int n = p.s16(0);
        std::size_t keep;  // states left on the stack after the restore
        if (n < 0) {
            if (static_cast<std::size_t>(-n) > saved_.size()) break;
            keep = saved_.size() - static_cast<std::size_t>(-n);
        } else if (n > 0) {
            if (static_cast<std::size_t>(n) > saved_.size()) break;
            keep = static_cast<std::size_t>(n) - 1;
        } else {
            break;
        }
        dc_ = saved_[keep];
        saved_.resize(keep);
        break;
    }
    case META_SETBKMODE: dc_.bkMode = p.u16(0); break;
    case META_SETMAPMODE: {
        const int mode = p.u16(0);
        if (mode >= MM_TEXT && mode <= MM_ANISOTROPIC) dc_.mapMode = mode;
        break;
    }
    case META_SETROP2: dc_.rop2 = p.u16(0); break;
    case META_SETPOLYFILLMODE: dc_.polyFill = p.u16(0); break;
    case META_SETTEXTALIGN: dc_.textAlign = p.u16(0); break;
    case META_SETBKCOLOR: dc_.bkColor = Color(p.u32(0)); break;
    case META_SETTEXTCOLOR: dc_.textColor = Color(p.u32(0)); break;
    case META_SETWINDOWORG: dc_.winOrgY = p.s16(0); dc_.winOrgX = p.s16(2); break;
    case META_SETWINDOWEXT:
        if (p.s16(0) != 0 && p.s16(2) != 0) { dc_.winExtY = p.s16(0); dc_.winExtX = p.s16(2); }
        break;
    case META_SETVIEWPORTORG: dc_.vpOrgY = p.s16(0); dc_.vpOrgX = p.s16(2); break;
    case META_SETVIEWPORTEXT:
        if (p.s16(0) != 0 && p.s16(2) != 0) { dc_.vpExtY = p.s16(0); dc_.vpExtX = p.s16(2); }
        break;
    case META_OFFSETWINDOWORG: dc_.winOrgY += p.s16(0); dc_.winOrgX += p.s16(2); break;
    case META_OFFSETVIEWPORTORG: dc_.vpOrgY += p.s16(0); dc_.vpOrgX += p.s16(2); break;
    case META_SCALEWINDOWEXT:
    case META_SCALEVIEWPORTEXT: {
        const int yDen = p.s16(0), yNum = p.s16(2), xDen = p.s16(4), xNum = p.s16(6);
        if (yDen == 0 || xDen == 0 || yNum == 0 || xNum == 0) break;
        double& ex = rec.function == META_SCALEWINDOWEXT ? dc_.winExtX : dc_.vpExtX;
        double& ey = rec.function == META_SCALEWINDOWEXT ? dc_.winExtY : dc_.vpExtY;
        const double nx = ex * xNum / xDen, ny = ey * yNum / yDen;
        // Repeated scaling must not drive an extent to 0 or infinity.
        auto sane = [](double v) { return std::fabs(v) >= 1e-6 && std::fabs(v) <= 1e12; };
        if (sane(nx) && sane(ny)) { ex = nx; ey = ny; }
        break;
    }
    case META_MOVETO: dc_.curY = p.s16(0); dc_.curX = p.s16(2); break;

    // --- clipping ------------------------------------------------------------
    case META_INTERSECTCLIPRECT:
    case META_EXCLUDECLIPRECT: {
        const QRect r = EdgeRect(p.s16(6), p.s16(4), p.s16(2) - p.s16(6), p.s16(0) - p.s16(4));
        const QRegion all = dc_.clipped ? dc_.clip : QRegion(img_.rect());
        dc_.clip = rec.function == META_INTERSECTCLIPRECT ? all.intersected(r) : all.subtracted(r);
        dc_.clipped = true;
        break;
    }
    case META_SELECTCLIPREGION:
        if (p.u16(0) == 0) dc_.clipped = false;  // region objects themselves are not kept
        break;
    case META_OFFSETCLIPRGN:
        if (dc_.clipped) {
            const QPoint o = Dev(p.s16(2), p.s16(0)) - Dev(0, 0);
            dc_.clip.translate(o);
        }
        break;

    // --- objects -------------------------------------------------------------
    case META_CREATEPENINDIRECT: {
        Object o;
        o.kind = Kind::Pen;
        o.pen.style = p.u16(0);
        o.pen.width = p.s16(2);
        o.pen.color = Color(p.u32(6));
        Create(std::move(o));
        break;
    }
    case META_CREATEBRUSHINDIRECT: {
        Object o;
        o.kind = Kind::Brush;
        o.brush.style = p.u16(0);
        o.brush.color = Color(p.u32(2));
        o.brush.hatch = p.u16(6);
        if (o.brush.style == BS_PATTERN || o.brush.style == BS_DIBPATTERN) o.brush.style = BS_SOLID;
        else if (o.brush.style > BS_HATCHED) o.brush.style = BS_NULL;
        Create(std::move(o));
        break;
    }
    case META_DIBCREATEPATTERNBRUSH: {
        Object o;
        o.kind = Kind::Brush;
        o.brush.style = BS_DIBPATTERN;
        const Params dib = p.tail(kDibPatternBrushFixed);
        DibInfo info;
        if (ParseDib(dib, p.u16(2), info).empty() && info.supported) o.brush.pattern = DecodeDib(dib, info, dc_.palette);
        if (o.brush.pattern.isNull()) o.brush.style = BS_NULL;
        Create(std::move(o));
        break;
    }
    case META_CREATEFONTINDIRECT: {
        Object o;
        o.kind = Kind::Font;
        Font& f = o.font;
        f.height = p.s16(0);
        f.width = p.s16(2);
        f.escapement = p.s16(4);
        f.weight = p.s16(8);
        f.italic = p.u8(10) != 0;
        f.underline = p.u8(11) != 0;
        f.strikeout = p.u8(12) != 0;
        f.charset = p.u8(13);
        std::size_t n = 0;
        while (18 + n < p.n && n < 32 && p.u8(18 + n) != 0) ++n;
        f.face = DecodeText(p.p + 18, n, f.charset);
        Create(std::move(o));
        break;
    }
    case META_CREATEPALETTE: {
        Object o;
        o.kind = Kind::Palette;
        const std::size_t count = p.u16(2);
        for (std::size_t i = 0; i < count; ++i) o.palette.push_back(qRgb(p.u8(4 + 4 * i), p.u8(5 + 4 * i), p.u8(6 + 4 * i)));
        Create(std::move(o));
        break;
    }
    case META_CREATEPATTERNBRUSH: {
        // Old device-dependent pattern bitmaps are not drawn; the slot is
        // still taken so the indices of later objects stay right.
        Object o;
        o.kind = Kind::Brush;
        o.brush.style = BS_NULL;
        Create(std::move(o));
        break;
    }
    case META_CREATEREGION: {
        Object o;
        o.kind = Kind::Other;
        Create(std::move(o));
        break;
    }
    case META_SELECTOBJECT: Select(p.u16(0)); break;
    case META_SELECTPALETTE: {
        const std::size_t i = p.u16(0);
        if (i < objects_.size() && objects_[i].kind == Kind::Palette) dc_.palette = objects_[i].palette;
        break;
    }
    case META_DELETEOBJECT: {
        const std::size_t i = p.u16(0);
        if (i < objects_.size()) objects_[i] = Object{};
        break;
    }

    // --- drawing -------------------------------------------------------------
    case META_LINETO: {
        const int y = p.s16(0), x = p.s16(2);
        if (PrepareShape(false)) painter_.drawLine(QLineF(Centre(dc_.curX, dc_.curY), Centre(x, y)));
        dc_.curX = x;
        dc_.curY = y;
        break;
    }
    case META_RECTANGLE:
    case META_ELLIPSE: {
        const auto r = ShapeRect(p.s16(6), p.s16(4), p.s16(2), p.s16(0));
        if (!r) break;
        QPainterPath path;
        if (rec.function == META_RECTANGLE) path.addRect(*r);
        else path.addEllipse(*r);
        Shape(path, true);
        break;
    }
    case META_ROUNDRECT: {
        const auto r = ShapeRect(p.s16(10), p.s16(8), p.s16(6), p.s16(4));
        if (!r) break;
        QPainterPath path;
        path.addRoundedRect(*r, std::min(LenX(p.s16(2)) / 2, r->width() / 2), std::min(LenY(p.s16(0)) / 2, r->height() / 2));
        Shape(path, true);
        break;
    }
    case META_ARC:
    case META_PIE:
    case META_CHORD:
        ArcShape(p, rec.function);
        break;
    case META_POLYGON:
    case META_POLYLINE: {
        const std::size_t count = p.u16(0);
        QPolygonF poly;
        poly.reserve(static_cast<qsizetype>(count));
        for (std::size_t i = 0; i < count; ++i) poly << Centre(p.s16(2 + 4 * i), p.s16(4 + 4 * i));
        if (poly.size() < 2) break;
        if (rec.function == META_POLYLINE) {
            if (PrepareShape(false)) painter_.drawPolyline(poly);
        } else if (PrepareShape(true)) {
            painter_.drawPolygon(poly, dc_.polyFill == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
        }
        break;
    }
    case META_POLYPOLYGON: {
        const std::size_t polys = p.u16(0);
        std::size_t at = 2 + polys * 2;
        QPainterPath path;
        path.setFillRule(dc_.polyFill == WINDING ? Qt::WindingFill : Qt::OddEvenFill);
        for (std::size_t k = 0; k < polys; ++k) {
            const std::size_t count = p.u16(2 + k * 2);
            QPolygonF poly;
            for (std::size_t i = 0; i < count; ++i, at += 4) poly << Centre(p.s16(at), p.s16(at + 2));
            if (poly.size() >= 2) {
                path.addPolygon(poly);
                path.closeSubpath();
            }
        }
        Shape(path, true);
        break;
    }
    case META_SETPIXEL: {
        const QPoint d = Dev(p.s16(6), p.s16(4));
        ApplyClip();
        painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter_.fillRect(QRect(d, QSize(1, 1)), QColor(Color(p.u32(0))));
        break;
    }
    case META_PATBLT:
        PatternFill(p.u32(0), EdgeRect(p.s16(10), p.s16(8), p.s16(6), p.s16(4)));
        break;
    case META_STRETCHDIB:
        BlitDib(p.u32(0), p.tail(kStretchDibFixed), p.u16(4), p.s16(12), p.s16(10), p.s16(8), p.s16(6), true, p.s16(20),
                p.s16(18), p.s16(16), p.s16(14));
        break;
    case META_DIBSTRETCHBLT:
        if (p.n == kDibStretchBltNoBitmap)
            PatternFill(p.u32(0), EdgeRect(p.s16(20), p.s16(18), p.s16(16), p.s16(14)));
        else
            BlitDib(p.u32(0), p.tail(kDibStretchBltFixed), DIB_RGB_COLORS, p.s16(10), p.s16(8), p.s16(6), p.s16(4), false,
                    p.s16(18), p.s16(16), p.s16(14), p.s16(12));
        break;
    case META_DIBBITBLT:
        if (p.n == kDibBitBltNoBitmap)
            PatternFill(p.u32(0), EdgeRect(p.s16(16), p.s16(14), p.s16(12), p.s16(10)));
        else
            BlitDib(p.u32(0), p.tail(kDibBitBltFixed), DIB_RGB_COLORS, p.s16(6), p.s16(4), p.s16(10), p.s16(8), false,
                    p.s16(14), p.s16(12), p.s16(10), p.s16(8));
        break;
    case META_TEXTOUT: {
        const std::size_t len = p.u16(0);
        const std::size_t at = 2 + ((len + 1) & ~std::size_t{1});
        DrawText(p.s16(at + 2), p.s16(at), p.p + 2, len, nullptr, 0, nullptr);
        break;
    }
    case META_EXTTEXTOUT: {
        const int y = p.s16(0), x = p.s16(2);
        const std::size_t len = p.u16(4);
        const std::uint16_t opts = p.u16(6);
        std::size_t at = 8;
        std::optional<QRect> rect;
        if (opts & (ETO_OPAQUE | ETO_CLIPPED)) {
            rect = EdgeRect(p.s16(8), p.s16(10), p.s16(12) - p.s16(8), p.s16(14) - p.s16(10));
            at += 8;
        }
        const std::uint8_t* str = p.p + at;
        at += (len + 1) & ~std::size_t{1};
        std::optional<Params> dx;
        if (at <= p.n && p.n - at >= len * 2) dx = p.tail(at);
        DrawText(x, y, str, len, dx ? &*dx : nullptr, opts, rect ? &*rect : nullptr);
        break;
    }
    default:
        break;  // records without effect on the picture, and unknown ones
    }
}

// Copies `text` into the caller's message buffer, cut to fit, ended by a 0.
void Say(char* message, std::size_t size, const std::string& text) {
    if (!message || size == 0) return;
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}

int PlayChecked(const VelmaroMetafileView& mf, const VelmaroMetafileHost& host, std::uint8_t* pixels, std::size_t stride,
                char* message, std::size_t messageSize) {
    QImage img(mf.width, mf.height, QImage::Format_RGB32);
    if (img.isNull()) {
        Say(message, messageSize, "Not enough memory for a metafile picture of " + std::to_string(mf.width) + " x " +
                                      std::to_string(mf.height) + " pixels.");
        return VELMARO_PLAY_OUT_OF_MEMORY;
    }
    img.fill(Qt::white);
    bool cancelled = false;
    {
        Player player(img, mf.pixelsPerInch, mf.objectSlots, host);
        player.SetFrame(mf.frameLeft, mf.frameTop, mf.frameWidth, mf.frameHeight);
        // The drawing budget: a file of a few bytes a record can ask for a
        // full-picture fill with each, so playing stops, keeping what was
        // drawn, once the records have covered 64 pictures' worth of pixels
        // (of at least a megapixel) or after a million records.
        const double budget = 64.0 * std::max(static_cast<double>(mf.width) * mf.height, 1e6);
        constexpr std::size_t kMaxRecords = 1'000'000;
        std::size_t played = 0;
        // The stop request is the caller's: asked through the host before
        // each record (in the module the platform code has a copy of its own,
        // whose request is never set).
        ForEachRecord({mf.data, mf.size}, mf.firstRecord, [&](const Record& rec) {
            if (host.cancelled && host.cancelled(host.context)) {
                cancelled = true;
                return false;
            }
            if (player.Touched() > budget || ++played > kMaxRecords) {
                player.Warn("The metafile asks for more drawing than its drawing budget allows; the rest of its "
                            "records were not played.");
                return false;
            }
            player.Execute(rec);
            return true;
        });
    }
    if (cancelled) return VELMARO_PLAY_CANCELLED;
    for (int y = 0; y < mf.height; ++y) {
        const auto* src = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        std::uint8_t* dst = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < mf.width; ++x) {
            dst[3 * x] = static_cast<std::uint8_t>(qBlue(src[x]));
            dst[3 * x + 1] = static_cast<std::uint8_t>(qGreen(src[x]));
            dst[3 * x + 2] = static_cast<std::uint8_t>(qRed(src[x]));
        }
    }
    return VELMARO_PLAY_DONE;
}

// No exception leaves the entry: each becomes a result and a message.
int Play(const VelmaroMetafileView* mf, const VelmaroMetafileHost* host, std::uint8_t* pixels, std::size_t stride,
         char* message, std::size_t messageSize) {
    Say(message, messageSize, "");
    if (!mf || !host || !pixels || mf->width <= 0 || mf->height <= 0 || stride < 3 * static_cast<std::size_t>(mf->width)) {
        Say(message, messageSize, "the metafile player was called without a picture to play onto");
        return VELMARO_PLAY_FAILED;
    }
    try {
        return PlayChecked(*mf, *host, pixels, stride, message, messageSize);
    } catch (const EOutOfResources& e) {
        Say(message, messageSize, e.what());
        return VELMARO_PLAY_OUT_OF_MEMORY;
    } catch (const std::bad_alloc&) {
        return VELMARO_PLAY_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        Say(message, messageSize, e.what());
        return VELMARO_PLAY_FAILED;
    } catch (...) {
        Say(message, messageSize, "the metafile player failed");
        return VELMARO_PLAY_FAILED;
    }
}

// The application object of a program that has none: fonts need one.
std::unique_ptr<QGuiApplication> gApplication;
std::string gMessagePrefix;

int StartApplication(const char* programPath, const char* messagePrefix) {
    if (QCoreApplication::instance()) return 0;  // the program made its own
    try {
        gMessagePrefix = messagePrefix ? messagePrefix : "";
        // Qt's own notes (a missing runtime folder, say) are no business of
        // a batch's output; only its critical messages reach stderr.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtCriticalMsg || type == QtFatalMsg) std::cerr << gMessagePrefix << ": " << text.toStdString() << '\n';
        });
        // Always offscreen: a platform named by the environment (xcb or
        // wayland from a desktop profile, with no display over ssh or cron)
        // would abort the whole batch. Qt sees only the program's path, never
        // the batch's arguments (a source named "-platform" is a file, not an
        // option to Qt).
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static std::string path;
        path = programPath ? programPath : "velmaro";
        static int argc = 1;
        static char* argv[] = {path.data(), nullptr};
        gApplication = std::make_unique<QGuiApplication>(argc, argv);
        return 0;
    } catch (...) {
        return 1;
    }
}

void StopApplication() { gApplication.reset(); }

constexpr VelmaroMetafilePlayer kPlayer{VELMARO_METAFILE_PLAYER_VERSION, Play, StartApplication, StopApplication};

}  // namespace

const VelmaroMetafilePlayer* LinkedMetafilePlayer() { return &kPlayer; }

}  // namespace velmaro
