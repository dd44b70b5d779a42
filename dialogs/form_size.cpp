/*
 * Builds the dialog that chooses how the image size is given, and translates between its radio
 * buttons and SizeRule. Each rule that needs a number has its own digit field, and the user rule
 * has two, for width and height. Size reads the checked button and SetSize checks one, while
 * FormCloseQuery refuses an empty or zero number under the checked rule only. The numbers stay as
 * text in the edits, and nothing here converts them.
 */
#include "dialogs/form_size.h"

#include <QLabel>
#include <QRadioButton>

#include "dialogs/key_filter_edit.h"

namespace velmaro::gui {

namespace {
// Creates a number field with its starting text. maxTyped limits typing only, since setText
// bypasses both the filter and the limit. With "50" and a limit of 3, one more digit fits; a
// further one is ignored without a message, unless selected text makes room for it.
TKeyFilterEdit* MakeNumber(QWidget* parent, const char* name, const QRect& geometry, const char* text, int maxTyped) {
    auto* edit = new TKeyFilterEdit(parent, name, AcceptsDigitChar,
                                    QStringLiteral("В этом поле должны быть только цифры!"), maxTyped);
    edit->setGeometry(geometry);
    edit->setText(QString::fromLatin1(text));
    return edit;
}

// The label is in no layout, so adjustSize has to give it the size of its caption.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int x, int y) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->adjustSize();
    label->move(x, y);
    return label;
}

// Shared by all the tests in FormCloseQuery: "" and "0" are refused, "100" passes.
bool EmptyOrZero(const TKeyFilterEdit* edit) { return edit->text().isEmpty() || edit->text() == QLatin1String("0"); }
}  // namespace

TFormSize::TFormSize(QWidget* owner)
    : TOptionDialog(owner, "FormSize", QStringLiteral("Размер изображения"), 362, 202) {
    QFrame* panel = MakeLoweredPanel(this, rect());

    GroupBoxSize = new QGroupBox(panel);
    GroupBoxSize->setObjectName(QStringLiteral("GroupBoxSize"));
    GroupBoxSize->setGeometry(8, 0, 337, 161);
    QWidget* g = GroupBoxSize;
    RadioButtonProp = MakeButtonAt<QRadioButton>(g, "RadioButtonProp",
                                                 QStringLiteral("С сохранением пропорций (размер в пикселях)"), 8, 16);
    // Four characters can be typed here and in the millimetre, width and height fields; the
    // percent and centimetre fields take three.
    EditSMaks = MakeNumber(g, "EditSMaks", QRect(295, 13, 34, 20), "100", 4);
    RadioButtonPropProc = MakeButtonAt<QRadioButton>(
        g, "RadioButtonPropProc", QStringLiteral("С сохранением пропорций (размер в процентах)"), 8, 40);
    EditSProc = MakeNumber(g, "EditSProc", QRect(296, 38, 25, 20), "50", 3);
    RadioButtonSm = MakeButtonAt<QRadioButton>(g, "RadioButtonSm",
                                               QStringLiteral("С сохранением пропорций (размер в сантиметрах)"), 8, 64);
    EditSm = MakeNumber(g, "EditSm", QRect(296, 63, 25, 20), "10", 3);
    RadioButtonMm = MakeButtonAt<QRadioButton>(g, "RadioButtonMm",
                                               QStringLiteral("С сохранением пропорций (размер в миллиметрах)"), 8, 88);
    EditMm = MakeNumber(g, "EditMm", QRect(296, 86, 33, 20), "100", 4);
    RadioButtonUser = MakeButtonAt<QRadioButton>(g, "RadioButtonUser", QStringLiteral("Пользовательский"), 8, 112);
    Label2 = MakeLabel(g, "Label2", QStringLiteral("Ширина:"), 153, 114);
    EditSWidth = MakeNumber(g, "EditSWidth", QRect(200, 111, 33, 20), "100", 4);
    Label1 = MakeLabel(g, "Label1", QStringLiteral("Высота:"), 250, 114);
    EditSHeight = MakeNumber(g, "EditSHeight", QRect(295, 111, 34, 20), "100", 4);
    RadioButtonNoSize = MakeButtonAt<QRadioButton>(
        g, "RadioButtonNoSize", QStringLiteral("Без изменения размера (только преобразование)"), 8, 136);
    // Makes Pixels the starting rule, with the 100 already in EditSMaks.
    RadioButtonProp->setChecked(true);
    // Must follow the placing of the edits and Label2, whose x positions are read here. The user
    // rule's button is bounded by Label2 at 153, because that caption stands before the width
    // field.
    EndBefore(RadioButtonProp, EditSMaks->x());
    EndBefore(RadioButtonPropProc, EditSProc->x());
    EndBefore(RadioButtonSm, EditSm->x());
    EndBefore(RadioButtonMm, EditMm->x());
    EndBefore(RadioButtonUser, Label2->x());
}

// Fields of unchecked rules are ignored: with Percent checked, "0" in EditSProc refuses while an
// empty EditSm does not. The user rule needs both width and height, and NoSize has nothing to
// test.
bool TFormSize::FormCloseQuery() {
    const bool refuse = (RadioButtonProp->isChecked() && EmptyOrZero(EditSMaks)) ||
                        (RadioButtonUser->isChecked() && EmptyOrZero(EditSHeight)) ||
                        (RadioButtonUser->isChecked() && EmptyOrZero(EditSWidth)) ||
                        (RadioButtonPropProc->isChecked() && EmptyOrZero(EditSProc)) ||
                        (RadioButtonSm->isChecked() && EmptyOrZero(EditSm)) ||
                        (RadioButtonMm->isChecked() && EmptyOrZero(EditMm));
    if (refuse) {
        Tell(QStringLiteral("Поле не должно быть пустым или равно нулю!"));
        return false;
    }
    return true;
}

SizeRule TFormSize::Size() const {
    if (RadioButtonProp->isChecked()) return SizeRule::Pixels;
    if (RadioButtonPropProc->isChecked()) return SizeRule::Percent;
    if (RadioButtonSm->isChecked()) return SizeRule::Centimetres;
    if (RadioButtonMm->isChecked()) return SizeRule::Millimetres;
    if (RadioButtonUser->isChecked()) return SizeRule::User;
    if (RadioButtonNoSize->isChecked()) return SizeRule::NoSize;
    // Only when no button is checked, which is also what SetSize asks for with None.
    return SizeRule::None;
}

// Inverse of Size; the numbers in the fields are left alone. A new SizeRule value needs a case
// here, a test in Size and its button in the list below.
void TFormSize::SetSize(SizeRule rule) {
    QRadioButton* which = nullptr;
    switch (rule) {
    case SizeRule::Pixels: which = RadioButtonProp; break;
    case SizeRule::Percent: which = RadioButtonPropProc; break;
    case SizeRule::Centimetres: which = RadioButtonSm; break;
    case SizeRule::Millimetres: which = RadioButtonMm; break;
    case SizeRule::User: which = RadioButtonUser; break;
    case SizeRule::NoSize: which = RadioButtonNoSize; break;
    // Leaves which null, so CheckInGroup is given no button to check.
    case SizeRule::None: break;
    }
    CheckInGroup({RadioButtonProp, RadioButtonPropProc, RadioButtonSm, RadioButtonMm, RadioButtonUser, RadioButtonNoSize},
                 which);
}

}  // namespace velmaro::gui
