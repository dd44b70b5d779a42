// The output name dialog: naming rule, its three texts, and the overwrite pair.
#pragma once

#include <QGroupBox>

#include "dialogs/form_common.h"
#include "engine/job_options.h"

class QCheckBox;
class QLabel;
class QRadioButton;

namespace velmaro::gui {

class TKeyFilterEdit;

class TFormName : public TOptionDialog {
    Q_OBJECT
public:
    explicit TFormName(QWidget* owner);

    // Reads the buttons on each call, so it reflects the dialog's present state, even while it is
    // open.
    NamingRule Naming() const;
    void SetNaming(NamingRule rule);

    QGroupBox* GroupBox1;
    QRadioButton *RadioButtonAddTrumb, *RadioButtonNumAvt, *RadioButtonNumPol, *RadioButtonAddNewWord,
        *RadioButtonPref, *RadioButtonNoCh;
    // Used by NumFrom, AddWord and Prefix respectively; their texts are kept when another rule is
    // checked.
    TKeyFilterEdit *EditNewCifr, *EditNNewName, *EditPref;
    QLabel* Label1;
    QGroupBox* GroupBox2;
    // Always opposite once constructed, so changing one is enough.
    QCheckBox *CheckBoxPred, *CheckBoxNoPred;

protected:
    bool FormCloseQuery() override;

private:
    void CheckBoxPredClick();
    void CheckBoxNoPredClick();
};

}  // namespace velmaro::gui
