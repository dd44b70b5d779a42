/*
 * Builds a fixed-size modal box from a TMakerInfo record and turns clicks on two of its labels
 * into opened links. The record holds build-time strings unless the caller passes another, and the
 * box keeps it in maker_ for the click handlers. Label text may be prefixed or shortened, so the
 * handlers take their addresses from maker_ instead.
 */
#include "dialogs/form_abaut.h"

#include <QMouseEvent>
#include <QRegularExpression>
#include <QUrl>

#include "dialogs/ui_services.h"

#ifndef VELMARO_AUTHOR
// A value set by the build must be a UTF-8 string literal, since BuildMakerInfo() decodes it as
// such.
#define VELMARO_AUTHOR "Velmaro developers"
#endif
#ifndef VELMARO_EMAIL
#define VELMARO_EMAIL "velmaro@example.org"
#endif
#ifndef VELMARO_WEBSITE
#define VELMARO_WEBSITE "https://example.org/velmaro"
#endif

namespace velmaro::gui {

void TLinkLabel::mouseReleaseEvent(QMouseEvent* e) {
    // The label that took the press also gets the release, even once the pointer has left it; the
    // rect() test lets a user drag off to cancel.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit Clicked();
    QLabel::mouseReleaseEvent(e);
}

TMakerInfo BuildMakerInfo() {
    return {QString::fromUtf8(VELMARO_AUTHOR), QString::fromUtf8(VELMARO_EMAIL), QString::fromUtf8(VELMARO_WEBSITE)};
}

namespace {
// Labels are centred across the panel at their rows, whatever the length of
// the configured name and addresses.
template <class Label>
Label* MakeCentred(QWidget* parent, const char* name, const QString& text, int y, int panelWidth) {
    auto* label = new Label(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->adjustSize();
    // A configured address too long for the box is shortened in the middle;
    // the whole text stays in the tooltip (and the link opens it in full).
    // Every text keeps a clear margin from the panel's border.
    constexpr int kMargin = 8;
    // On the 213-pixel panel room is 213 - 2 * 8 = 197. A label 120 wide goes to x = (213 - 120) /
    // 2 = 46; one 300 wide is elided and capped at 197, so it starts at 8 or slightly further
    // right.
    const int room = panelWidth - 2 * kMargin;
    if (label->width() > room) {
        label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, room));
        label->setToolTip(text);
        label->adjustSize();
        label->resize(std::min(label->width(), room), label->height());
    }
    label->move(std::max(kMargin, (panelWidth - label->width()) / 2), y);
    return label;
}
}  // namespace

TFormAbaut::TFormAbaut(QWidget* owner, TMakerInfo maker)
    : TOptionDialog(owner, "FormAbaut", QStringLiteral("О программе"), 221, 159), maker_(std::move(maker)) {
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFrameShape(QFrame::Box);
    panel->setFrameShadow(QFrame::Plain);
    panel->setGeometry(rect());
    const int w = panel->width();

    Label1 = new QLabel(QStringLiteral("Velmaro v4.1"), panel);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont big = font();
    big.setPixelSize(14);
    big.setBold(true);
    Label1->setFont(big);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setGeometry((w - 88) / 2, 8, 88, 16);
    // adjustSize() replaces the provisional 88 by 16 with the caption's real size, so the label
    // must be centred again.
    Label1->adjustSize();
    Label1->move((w - Label1->width()) / 2, 8);

    Label2 = MakeCentred<QLabel>(panel, "Label2", QStringLiteral("Автор программы: ") + maker_.author, 31, w);
    Label3 = MakeCentred<TLinkLabel>(panel, "Label3", QStringLiteral("email: ") + maker_.email, 48, w);
    // The address is shown without its "https://"; the link opens it whole.
    QString shown = maker_.website;
    shown.remove(QRegularExpression(QStringLiteral("^https?://")));
    Label4 = MakeCentred<TLinkLabel>(panel, "Label4", QStringLiteral("Сайт программы: ") + shown, 67, w);
    for (TLinkLabel* link : {Label3, Label4}) {
        link->setCursor(Qt::PointingHandCursor);
        QPalette pal = link->palette();
        // Plain label text is painted in the WindowText colour, so the link colour has to be
        // stored under that role.
        pal.setColor(QPalette::WindowText, pal.color(QPalette::Link));
        link->setPalette(pal);
    }
    connect(Label3, &TLinkLabel::Clicked, this, &TFormAbaut::Label3Click);
    connect(Label4, &TLinkLabel::Clicked, this, &TFormAbaut::Label4Click);

    BitBtnCloseAbaut =
        new QPushButton(ThemeIcon("window-close", QStyle::SP_DialogCloseButton), QStringLiteral("Закрыть"), panel);
    BitBtnCloseAbaut->setObjectName(QStringLiteral("BitBtnCloseAbaut"));
    BitBtnCloseAbaut->setGeometry(56, 88, 97, 25);
    connect(BitBtnCloseAbaut, &QPushButton::clicked, this, &TFormAbaut::BitBtnCloseAbautClick);
}

void TFormAbaut::Label3Click() {
    // QUrl's default tolerant parsing encodes the space in the subject.
    OpenLinkOrShowAddress(this,
                          QUrl(QStringLiteral("mailto:") + maker_.email + QStringLiteral("?subject=Velmaro v4.1")));
}

void TFormAbaut::Label4Click() { OpenLinkOrShowAddress(this, QUrl(maker_.website)); }

void TFormAbaut::BitBtnCloseAbautClick() { close(); }

}  // namespace velmaro::gui
