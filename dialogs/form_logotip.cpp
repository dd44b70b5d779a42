/*
 * Lets the user choose a logo file, the corner it goes in and whether it is applied at all.
 * Browsing fills logoFiles_ with the latest pick and logoFileName_ with the name to remember; the
 * two can differ after a cancelled browse. FormCloseQuery(), called from TOptionDialog::done(),
 * uses both to refuse closing while the logo is switched on without a usable file. The corner is
 * held by the radio buttons and passes through Corner() and SetCorner().
 */
#include "dialogs/form_logotip.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QRadioButton>
#include <QToolButton>

#include "dialogs/ui_services.h"

namespace velmaro::gui {

TFormLogotip::TFormLogotip(QWidget* owner) : TOptionDialog(owner, "FormLogotip", QStringLiteral("Логотип"), 266, 219) {
    QFrame* panel = MakeLoweredPanel(this, rect());

    GroupBox2 = new QGroupBox(QStringLiteral("Выбор логотипа"), panel);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(8, 8, 241, 49);
    EditLogotip = new QLineEdit(GroupBox2);
    EditLogotip->setObjectName(QStringLiteral("EditLogotip"));
    EditLogotip->setGeometry(8, 18, 193, 20);
    SpeedButtonBrLogotip = new QToolButton(GroupBox2);
    SpeedButtonBrLogotip->setObjectName(QStringLiteral("SpeedButtonBrLogotip"));
    SpeedButtonBrLogotip->setGeometry(208, 17, 23, 22);
    SpeedButtonBrLogotip->setAutoRaise(true);
    SpeedButtonBrLogotip->setIcon(ThemeIcon("document-open", QStyle::SP_DialogOpenButton));
    SpeedButtonBrLogotip->setIconSize(QSize(16, 16));
    connect(SpeedButtonBrLogotip, &QToolButton::clicked, this, &TFormLogotip::SpeedButtonBrLogotipClick);

    GroupBox3 = new QGroupBox(QStringLiteral("Местоположение логотипа"), panel);
    GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
    GroupBox3->setGeometry(8, 64, 241, 65);
    // The grid does not mirror the picture: the left column holds both top corners and the right
    // column both bottom ones.
    RadioButtonVP = MakeButtonAt<QRadioButton>(GroupBox3, "RadioButtonVP", QStringLiteral("Вверху справа"), 8, 16);
    RadioButtonVL = MakeButtonAt<QRadioButton>(GroupBox3, "RadioButtonVL", QStringLiteral("Вверху слева"), 8, 40);
    RadioButtonNP = MakeButtonAt<QRadioButton>(GroupBox3, "RadioButtonNP", QStringLiteral("Внизу справа"), 136, 16);
    RadioButtonNL = MakeButtonAt<QRadioButton>(GroupBox3, "RadioButtonNL", QStringLiteral("Внизу слева"), 136, 40);
    // Bottom left is the corner until SetCorner() or the user changes it.
    RadioButtonNL->setChecked(true);

    GroupBox1 = new QGroupBox(QStringLiteral("Логотип"), panel);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(8, 136, 241, 41);
    CheckBoxLogotip =
        MakeButtonAt<QCheckBox>(GroupBox1, "CheckBoxLogotip", QStringLiteral("Наносить логотип на изображения"), 8, 16);
}

void TFormLogotip::SpeedButtonBrLogotipClick() {
    const QStringList filters = {
        CaseInsensitiveFilter(QStringLiteral("Все поддерживаемые файлы логотипа"),
                              {"*.PSD", "*.PDD", "*.PSP", "*.PNG", "*.BMP", "*.PCX"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы логотипа PSD, PDD"), {"*.PSD", "*.PDD"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы логотипа PSP"), {"*.PSP"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы логотипа PNG"), {"*.PNG"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы логотипа BMP"), {"*.BMP"}),
        CaseInsensitiveFilter(QStringLiteral("Файлы логотипа PCX"), {"*.PCX"}),
    };
    // Cleared before the file dialog opens, so after a cancel logoFiles_ is empty while
    // logoFileName_ still has the earlier name. The close check then depends on whether that
    // earlier file exists.
    logoFiles_.clear();
    const QStringList chosen = TUiServices::Current().OpenFiles(
        this, QStringLiteral("Выберите файл логотипа"), filters, false,
        logoFileName_.isEmpty() ? QString() : QFileInfo(logoFileName_).absolutePath());
    if (!chosen.isEmpty()) {
        // At most one file is kept, even if the service returns several.
        logoFiles_ = chosen.mid(0, 1);
        logoFileName_ = chosen.front();
    }
    EditLogotip->setText(logoFileName_);
}

bool TFormLogotip::FormCloseQuery() {
    // All three conditions must hold to refuse. An unchecked box closes freely, and a fresh pick
    // is accepted without looking at the disk. With the box checked, a cancelled browse and a
    // remembered file that has since been deleted, the dialog stays open.
    if (CheckBoxLogotip->isChecked() && logoFiles_.isEmpty() && !QFileInfo(logoFileName_).isFile()) {
        Tell(QStringLiteral("Вы не выбрали файл логотипа!"));
        return false;
    }
    return true;
}

LogoCorner TFormLogotip::Corner() const {
    if (RadioButtonVP->isChecked()) return LogoCorner::TopRight;
    if (RadioButtonVL->isChecked()) return LogoCorner::TopLeft;
    if (RadioButtonNP->isChecked()) return LogoCorner::BottomRight;
    if (RadioButtonNL->isChecked()) return LogoCorner::BottomLeft;
    // No corner is checked after SetCorner(LogoCorner::None), so the two methods return the same
    // value that was set.
    return LogoCorner::None;
}

void TFormLogotip::SetCorner(LogoCorner corner) {
    QRadioButton* which = nullptr;
    switch (corner) {
    case LogoCorner::TopRight: which = RadioButtonVP; break;
    case LogoCorner::TopLeft: which = RadioButtonVL; break;
    case LogoCorner::BottomRight: which = RadioButtonNP; break;
    case LogoCorner::BottomLeft: which = RadioButtonNL; break;
    case LogoCorner::None: break;
    }
    // The list must name all four buttons: when `which` is null, a button left out would stay
    // checked and Corner() would still report it.
    CheckInGroup({RadioButtonVP, RadioButtonVL, RadioButtonNP, RadioButtonNL}, which);
}

}  // namespace velmaro::gui
