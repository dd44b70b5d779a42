/*
 * Builds the dialog that chooses how output files are named and what happens when names coincide,
 * and translates between its radio buttons and NamingRule. The widgets hold all the state: Naming
 * reads the checked button and SetNaming checks the one for a given rule. The text fields filter
 * characters as they are entered, so FormCloseQuery only has to test that the field belonging to
 * the checked rule is not empty. The two check boxes are kept opposite to each other by their
 * toggled handlers.
 */
#include "dialogs/form_name.h"

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>

#include "dialogs/key_filter_edit.h"

namespace velmaro::gui {

namespace {
// Shown by both EditNNewName and EditPref when they refuse a character; the field is emptied after
// it.
const QString kNameMessage = QStringLiteral("Имя файла не должно содержать: | \\ / * \" <>!");
const QString kNumberMessage = QStringLiteral("В этом поле могу быть только цифры и _ -!");
}  // namespace

TFormName::TFormName(QWidget* owner)
    : TOptionDialog(owner, "FormName", QStringLiteral("Имя файла при выводе"), 391, 292) {
    QFrame* panel = MakeLoweredPanel(this, rect());

    GroupBox1 = new QGroupBox(QStringLiteral("Выберите способ изменения имени файла"), panel);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(4, 8, 373, 169);
    RadioButtonAddTrumb = MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonAddTrumb",
                                                     QStringLiteral("Автоматически добавлять к имени файла слово trumb"), 8, 16);
    RadioButtonNumAvt = MakeButtonAt<QRadioButton>(
        GroupBox1, "RadioButtonNumAvt", QStringLiteral("Автоматически заменять имена файлов порядковым номером"), 8, 40);
    RadioButtonNumPol = MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonNumPol",
                                                   QStringLiteral("Начинать заменять имена файлов с  цифры:"), 8, 64);
    // No typing limit is passed to the three edits here, so maxTyped stays 0 and the length is
    // unrestricted.
    EditNewCifr = new TKeyFilterEdit(GroupBox1, "EditNewCifr", AcceptsNumberChar, kNumberMessage);
    EditNewCifr->setGeometry(280, 62, 81, 20);
    RadioButtonAddNewWord = MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonAddNewWord",
                                                       QStringLiteral("Автоматически добавлять к имени слово:"), 8, 88);
    EditNNewName = new TKeyFilterEdit(GroupBox1, "EditNNewName", AcceptsFileNameChar, kNameMessage);
    EditNNewName->setGeometry(256, 86, 105, 20);
    RadioButtonPref =
        MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonPref", QStringLiteral("Заменять имя файла этим именем"), 8, 112);
    EditPref = new TKeyFilterEdit(GroupBox1, "EditPref", AcceptsFileNameChar, kNameMessage);
    EditPref->setGeometry(211, 109, 150, 20);
    // Continues the caption of RadioButtonPref on a second line: 16 pixels below the button (128
    // against 112) and indented by 18 (26 against 8).
    Label1 = new QLabel(QStringLiteral("и автоматически добавлять к нему порядковый номер"), GroupBox1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->adjustSize();
    Label1->move(26, 128);
    RadioButtonNoCh =
        MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonNoCh", QStringLiteral("Не изменять название файла "), 8, 144);
    // One rule is checked from the start, so Naming gives AddThumb until the user or SetNaming
    // changes it.
    RadioButtonAddTrumb->setChecked(true);
    // The x positions are read back from the edits, so these calls must stay after the setGeometry
    // calls above: 280, 256 and 211.
    EndBefore(RadioButtonNumPol, EditNewCifr->x());
    EndBefore(RadioButtonAddNewWord, EditNNewName->x());
    EndBefore(RadioButtonPref, EditPref->x());

    GroupBox2 = new QGroupBox(QStringLiteral("Предупреждения"), panel);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(4, 184, 373, 65);
    CheckBoxPred = MakeButtonAt<QCheckBox>(GroupBox2, "CheckBoxPred",
                                           QStringLiteral("Выводить предупреждение при совпадении имён файлов"), 8, 16);
    CheckBoxNoPred = MakeButtonAt<QCheckBox>(GroupBox2, "CheckBoxNoPred",
                                             QStringLiteral("Заменять файлы при совпадении имён без предупреждения"), 8, 40);
    // Click focus keeps both boxes out of the Tab order; the mouse can still focus them.
    CheckBoxPred->setFocusPolicy(Qt::ClickFocus);
    CheckBoxNoPred->setFocusPolicy(Qt::ClickFocus);
    // Set before the connections exist, so no handler runs. The pair is already complementary,
    // because CheckBoxNoPred starts unticked.
    CheckBoxPred->setChecked(true);
    // The click rules run on every change of state, by the user or by the
    // settings loader; each finds the pair complementary after the other.
    connect(CheckBoxPred, &QCheckBox::toggled, this, &TFormName::CheckBoxPredClick);
    connect(CheckBoxNoPred, &QCheckBox::toggled, this, &TFormName::CheckBoxNoPredClick);
}

// The two handlers call each other but stop after one round, because toggled is emitted only on a
// real change. Unticking CheckBoxPred ticks CheckBoxNoPred, whose handler then sets CheckBoxPred
// to unticked, which it already is.
void TFormName::CheckBoxPredClick() { CheckBoxNoPred->setChecked(!CheckBoxPred->isChecked()); }

void TFormName::CheckBoxNoPredClick() { CheckBoxPred->setChecked(!CheckBoxNoPred->isChecked()); }

bool TFormName::FormCloseQuery() {
    // Each field counts only while its own button is checked; an empty EditPref does not matter
    // under NumAuto. The rules without a field always pass.
    if ((RadioButtonAddNewWord->isChecked() && EditNNewName->text().isEmpty()) ||
        (RadioButtonNumPol->isChecked() && EditNewCifr->text().isEmpty()) ||
        (RadioButtonPref->isChecked() && EditPref->text().isEmpty())) {
        Tell(QStringLiteral("Поле не должно быть пустым!"));
        return false;
    }
    return true;
}

NamingRule TFormName::Naming() const {
    if (RadioButtonAddTrumb->isChecked()) return NamingRule::AddThumb;
    if (RadioButtonNumAvt->isChecked()) return NamingRule::NumAuto;
    if (RadioButtonNumPol->isChecked()) return NamingRule::NumFrom;
    if (RadioButtonAddNewWord->isChecked()) return NamingRule::AddWord;
    if (RadioButtonPref->isChecked()) return NamingRule::Prefix;
    if (RadioButtonNoCh->isChecked()) return NamingRule::NoChange;
    // Reached only when no button is checked.
    return NamingRule::None;
}

// Inverse of Naming. A new NamingRule value needs a case here, a test in Naming and its button in
// the list below; without the case, which stays null.
void TFormName::SetNaming(NamingRule rule) {
    QRadioButton* which = nullptr;
    switch (rule) {
    case NamingRule::AddThumb: which = RadioButtonAddTrumb; break;
    case NamingRule::NumAuto: which = RadioButtonNumAvt; break;
    case NamingRule::NumFrom: which = RadioButtonNumPol; break;
    case NamingRule::AddWord: which = RadioButtonAddNewWord; break;
    case NamingRule::Prefix: which = RadioButtonPref; break;
    case NamingRule::NoChange: which = RadioButtonNoCh; break;
    // None has no button, so CheckInGroup receives a null pointer together with the whole group.
    case NamingRule::None: break;
    }
    CheckInGroup({RadioButtonAddTrumb, RadioButtonNumAvt, RadioButtonNumPol, RadioButtonAddNewWord, RadioButtonPref,
                  RadioButtonNoCh},
                 which);
}

}  // namespace velmaro::gui
