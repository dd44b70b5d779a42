// The image size dialog: the size rule and its numbers.
#pragma once

#include <QGroupBox>

#include "dialogs/form_common.h"
#include "engine/job_options.h"

class QLabel;
class QRadioButton;

namespace velmaro::gui {

class TKeyFilterEdit;

class TFormSize : public TOptionDialog {
    Q_OBJECT
public:
    explicit TFormSize(QWidget* owner);

    // Gives the rule only; the number that goes with it is read from the matching edit.
    SizeRule Size() const;
    void SetSize(SizeRule rule);

    QGroupBox* GroupBoxSize;
    QRadioButton *RadioButtonProp, *RadioButtonPropProc, *RadioButtonSm, *RadioButtonMm, *RadioButtonUser,
        *RadioButtonNoSize;
    // The user rule uses the last two together; each of the others belongs to one rule.
    TKeyFilterEdit *EditSMaks, *EditSProc, *EditSm, *EditMm, *EditSWidth, *EditSHeight;
    // Label2 captions the width field and Label1 the height field.
    QLabel *Label1, *Label2;

protected:
    bool FormCloseQuery() override;
};

}  // namespace velmaro::gui
