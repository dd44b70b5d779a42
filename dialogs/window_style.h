// The program's widget style: Fusion, with group boxes drawn the way the
// windows' layout expects them. The caption sits on the frame's top line,
// which runs through the middle of the caption's height, so controls placed
// 16 pixels below a group box's top edge stand clear inside the frame.
// (Fusion puts the caption above the frame, whose top line would then cross
// the first row of controls.)
#pragma once

#include <QProxyStyle>

namespace velmaro::gui {

class TWindowStyle : public QProxyStyle {
    Q_OBJECT
public:
    TWindowStyle();

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override;
};

}  // namespace velmaro::gui
