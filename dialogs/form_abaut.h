// The About box: program name, maker, e-mail and web links.
#pragma once

#include <QLabel>

#include "dialogs/form_common.h"

namespace velmaro::gui {

// A label that reports clicks.
class TLinkLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void Clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

struct TMakerInfo {
    QString author;
    QString email;
    QString website;
};

// The maker's details this build was configured with.
TMakerInfo BuildMakerInfo();

class TFormAbaut : public TOptionDialog {
    Q_OBJECT
public:
    explicit TFormAbaut(QWidget* owner, TMakerInfo maker = BuildMakerInfo());

    QLabel *Label1, *Label2;
    TLinkLabel *Label3, *Label4;
    QPushButton* BitBtnCloseAbaut;

    void Label3Click();
    void Label4Click();
    void BitBtnCloseAbautClick();

private:
    TMakerInfo maker_;
};

}  // namespace velmaro::gui
