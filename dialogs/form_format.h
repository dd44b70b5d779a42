// The output format dialog: format, resampling filter, JPEG quality.
#pragma once

#include <QGroupBox>

#include "dialogs/form_common.h"
#include "engine/job_options.h"

class QComboBox;
class QRadioButton;

namespace velmaro::gui {

// The format group box: moving the pointer over the box itself (not over
// one of its buttons) enables the quality list exactly when JPEG is chosen.
class TFormatGroupBox : public QGroupBox {
    Q_OBJECT
public:
    using QGroupBox::QGroupBox;
signals:
    void PointerMoved();

protected:
    void mouseMoveEvent(QMouseEvent* e) override;
};

class TFormFormat : public TOptionDialog {
    Q_OBJECT
public:
    explicit TFormFormat(QWidget* owner);

    OutputFormat Format() const;
    void SetFormat(OutputFormat f);

    TFormatGroupBox* GroupBox1;
    QRadioButton *RadioButtonFBMP, *RadioButtonFTGA, *RadioButtonFJPG, *RadioButtonFGIF, *RadioButtonFTIFF,
        *RadioButtonFPNG;
    QGroupBox* GroupBox2;
    QComboBox* ComboBoxFilter;
    QGroupBox* GroupBox3;
    QComboBox* ComboBoxQJPG;

private:
    void GroupBox1MouseMove();
};

}  // namespace velmaro::gui
