/*
 * Lays out and paints group boxes with the caption set into the frame's top line, and leaves other
 * controls to Fusion. The painting takes its rectangles from the same geometry function that
 * answers layout queries, so frame, caption and contents stay in agreement.
 */
#include "dialogs/window_style.h"

#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionGroupBox>

namespace velmaro::gui {

namespace {
// The caption starts this far from the frame's left edge, with a gap of
// kCaptionGap on each side where the frame line is left out.
constexpr int kCaptionLeft = 8;
constexpr int kCaptionGap = 2;
}  // namespace

// QProxyStyle takes ownership of the Fusion style created here.
TWindowStyle::TWindowStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QRect TWindowStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                                   const QWidget* widget) const {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !box) return QProxyStyle::subControlRect(control, option, sub, widget);
    const QFontMetrics& fm = option->fontMetrics;
    const QRect r = option->rect;
    // With a font height of 16 the frame starts 8 pixels down, while the contents start at 16,
    // below the whole caption.
    const int lineY = fm.height() / 2;
    switch (sub) {
    case SC_GroupBoxLabel: {
        if (box->text.isEmpty()) return {};
        // A long caption is limited to leave kCaptionLeft free on both sides. A box 10 pixels wide
        // would give -6, which becomes 0 below, and the painting then treats the caption as
        // absent.
        const int w = std::min(fm.horizontalAdvance(box->text) + 1, r.width() - 2 * kCaptionLeft);
        return QRect(r.left() + kCaptionLeft, r.top(), std::max(w, 0), fm.height());
    }
    case SC_GroupBoxFrame: return r.adjusted(0, lineY, 0, 0);
    case SC_GroupBoxContents: return r.adjusted(2, fm.height(), -2, -2);
    default: return QProxyStyle::subControlRect(control, option, sub, widget);
    }
}

void TWindowStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                      const QWidget* widget) const {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || !box || (box->subControls & SC_GroupBoxCheckBox)) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    painter->save();
    const QRect frame = subControlRect(control, option, SC_GroupBoxFrame, widget);
    const QRect label = subControlRect(control, option, SC_GroupBoxLabel, widget);
    // An etched frame: a dark line with a light one inside and below it,
    // broken where the caption stands.
    QRegion clip(option->rect);
    if (!label.isEmpty()) clip -= label.adjusted(-kCaptionGap, 0, kCaptionGap, 0);
    painter->setClipRegion(clip);
    painter->setPen(option->palette.color(QPalette::Mid));
    // With a one-pixel pen drawRect covers one pixel more than the rectangle's size. For a frame
    // 100 wide from 0, the dark verticals fall on 0 and 98 and the light ones on 1 and 99.
    painter->drawRect(frame.adjusted(0, 0, -2, -2));
    painter->setPen(option->palette.color(QPalette::Light));
    painter->drawRect(frame.adjusted(1, 1, -1, -1));
    // The caption lies inside the area cut from the clip, so clipping must end before the text is
    // drawn.
    painter->setClipping(false);
    if (!label.isEmpty()) {
        drawItemText(painter, label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, option->palette,
                     option->state & State_Enabled, box->text, QPalette::WindowText);
    }
    painter->restore();
}

}  // namespace velmaro::gui
