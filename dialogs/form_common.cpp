/*
 * Supplies the look and closing rules that the dialogs build on. TOptionDialog fixes its client
 * size during construction, so a derived constructor can lay out its panel from rect(), and it
 * sends closing through a veto that derived classes override. TFlatButton paints itself completely
 * from its palette, its hover flag and its pressed state. The free functions handle fonts, icons,
 * radio groups and panel geometry.
 */
#include "dialogs/form_common.h"

#include <QApplication>
#include <QPainter>
#include <QRadioButton>
#include <QStyleOptionButton>

#include "dialogs/ui_services.h"

namespace velmaro::gui {

QFont WindowFont() {
    QFont f(QStringLiteral("Arial"));
    // A pixel size keeps the text in step with the dialogs' fixed pixel coordinates, whatever the
    // screen's DPI.
    f.setPixelSize(11);
    return f;
}

QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback));
}

void CheckInGroup(const std::initializer_list<QRadioButton*>& group, QRadioButton* which) {
    if (which) {
        // Auto-exclusive siblings are unchecked by Qt itself, so checking one button is enough
        // here.
        which->setChecked(true);
        return;
    }
    // An auto-exclusive radio button refuses to be unchecked while it is the
    // checked one of its group; lift the rule for the moment.
    for (QRadioButton* b : group) {
        if (!b->isChecked()) continue;
        b->setAutoExclusive(false);
        b->setChecked(false);
        b->setAutoExclusive(true);
    }
}

void EndBefore(QWidget* w, int nextX) {
    // With x = 8, width 100 and nextX = 96, the right end 108 is too far, so the width becomes 96
    // - 1 - 8 = 87 and one pixel column stays free before the neighbour. A widget that already
    // leaves that column keeps its size.
    if (w->x() + w->width() >= nextX) w->resize(nextX - 1 - w->x(), w->height());
}

QFrame* MakeLoweredPanel(QWidget* parent, const QRect& geometry) {
    auto* panel = new QFrame(parent);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);
    panel->setLineWidth(1);
    panel->setGeometry(geometry);
    return panel;
}

TOptionDialog::TOptionDialog(QWidget* owner, const char* name, const QString& caption, int outerWidth,
                             int outerHeight)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
    setObjectName(QString::fromLatin1(name));
    setWindowTitle(caption);
    setFont(WindowFont());
    setModal(true);
    setFixedSize(ClientWidth(outerWidth), ClientHeight(outerHeight));
    setSizeGripEnabled(false);
}

void TOptionDialog::ShowModal() { exec(); }

void TOptionDialog::done(int r) {
    // QDialog's accept(), reject() and close handling all arrive here. Returning before the base
    // call leaves the dialog visible and exec() running, which is what makes the veto work.
    if (!FormCloseQuery()) return;
    QDialog::done(r);
}

void TOptionDialog::Tell(const QString& text) { TUiServices::Current().Message(this, text); }

TFlatButton::TFlatButton(const QIcon& icon, const QString& caption, QWidget* parent) : QPushButton(parent) {
    setIcon(icon);
    setText(caption);
    setIconSize(QSize(16, 16));
    setFlat(true);
    // Push buttons inside a QDialog are auto-default otherwise, and Enter could then press one
    // unintentionally.
    setAutoDefault(false);
    setFocusPolicy(Qt::TabFocus);
}

void TFlatButton::enterEvent(QEnterEvent* e) {
    hover_ = true;
    update();
    QPushButton::enterEvent(e);
}

void TFlatButton::leaveEvent(QEvent* e) {
    hover_ = false;
    update();
    QPushButton::leaveEvent(e);
}

void TFlatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPalette& pal = palette();
    const bool down = isDown();
    QRect r = rect();
    p.fillRect(r, down ? pal.color(QPalette::Midlight) : pal.color(QPalette::Button));
    // A flat frame: a plain line, raised when the pointer is over it and
    // lowered while it is pressed.
    QColor light = pal.color(QPalette::Light), dark = pal.color(QPalette::Dark);
    // Swapping the two edge colours makes the frame look sunken. A pressed button keeps this look
    // even when hover_ is false; the single-colour frame is for the idle state.
    if (down) std::swap(light, dark);
    if (!hover_ && !down) light = dark = pal.color(QPalette::Mid);
    p.setPen(light);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(dark);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());

    const int shift = down ? 1 : 0;
    const QSize is = iconSize();
    const int iconX = 5 + shift;
    const int iconY = (height() - is.height()) / 2 + shift;
    const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
    icon().paint(&p, QRect(QPoint(iconX, iconY), is), Qt::AlignCenter, mode);
    // With the 16-pixel icon the caption starts at 5 + 16 + 10 = 31, or at 32 while pressed, since
    // iconX already includes the shift.
    const int textX = iconX + is.width() + 10;
    p.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    p.setFont(font());
    p.drawText(QRect(textX, shift, width() - textX, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (hasFocus()) {
        QStyleOptionFocusRect fr;
        fr.initFrom(this);
        fr.rect = r.adjusted(3, 3, -3, -3);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fr, &p, this);
    }
}

}  // namespace velmaro::gui
