// The logo dialog: stamping on or off, the logo file and its corner.
#pragma once

#include <QGroupBox>
#include <QStringList>

#include "dialogs/form_common.h"
#include "engine/job_options.h"

class QCheckBox;
class QLineEdit;
class QRadioButton;
class QToolButton;

namespace velmaro::gui {

class TFormLogotip : public TOptionDialog {
    Q_OBJECT
public:
    explicit TFormLogotip(QWidget* owner);

    LogoCorner Corner() const;
    void SetCorner(LogoCorner corner);
    // The logo file the batch reads: the file name the open dialog holds.
    QString LogoFileName() const { return logoFileName_; }

    QGroupBox* GroupBox2;
    QLineEdit* EditLogotip;
    QToolButton* SpeedButtonBrLogotip;
    QGroupBox* GroupBox3;
    QRadioButton *RadioButtonVP, *RadioButtonVL, *RadioButtonNP, *RadioButtonNL;
    QGroupBox* GroupBox1;
    QCheckBox* CheckBoxLogotip;

    void SpeedButtonBrLogotipClick();

protected:
    bool FormCloseQuery() override;

private:
    // State of the logo's open dialog: the files chosen at its last showing
    // (emptied at each showing) and the file name it holds.
    QStringList logoFiles_;
    QString logoFileName_;
};

}  // namespace velmaro::gui
