/*
 * Lets the user pick an output format, a resampling filter and a JPEG quality. The radio buttons
 * themselves hold the chosen format: SetFormat() checks one and Format() reads it back, with
 * OutputFormat::None standing for no checked button. The quality list follows the format through
 * pointer movement: TFormatGroupBox emits PointerMoved and the dialog then compares the list's
 * state with the JPG button.
 */
#include "dialogs/form_format.h"

#include <QComboBox>
#include <QMouseEvent>
#include <QRadioButton>

namespace velmaro::gui {

void TFormatGroupBox::mouseMoveEvent(QMouseEvent* e) {
    // A move over a child reaches the box only by propagation: not ours.
    if (!childAt(e->position().toPoint())) emit PointerMoved();
    QGroupBox::mouseMoveEvent(e);
}

namespace {
QComboBox* MakeList(QWidget* parent, const char* name, int x, int y, int width) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setEditable(false);
    box->setGeometry(x, y, width, 21);
    return box;
}
}  // namespace

TFormFormat::TFormFormat(QWidget* owner) : TOptionDialog(owner, "FormFormat", QStringLiteral("Формат файла"), 281, 171) {
    QFrame* panel = MakeLoweredPanel(this, rect());

    GroupBox1 = new TFormatGroupBox(QStringLiteral("Форматы файлов"), panel);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(8, 9, 257, 64);
    // Without tracking, move events arrive only while a mouse button is held, and PointerMoved
    // would not fire on plain hovering.
    GroupBox1->setMouseTracking(true);
    // The six buttons share GroupBox1 as their parent, which is what makes them one auto-exclusive
    // group.
    RadioButtonFBMP = MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonFBMP", QStringLiteral("Файл BMP"), 8, 16);
    RadioButtonFTGA = MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonFTGA", QStringLiteral("Файл TGA"), 96, 15);
    RadioButtonFJPG = MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonFJPG", QStringLiteral("Файл JPG"), 176, 15);
    RadioButtonFGIF = MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonFGIF", QStringLiteral("Файл GIF"), 8, 39);
    RadioButtonFTIFF = MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonFTIFF", QStringLiteral("Файл TIF"), 96, 40);
    RadioButtonFPNG = MakeButtonAt<QRadioButton>(GroupBox1, "RadioButtonFPNG", QStringLiteral("Файл PNG"), 176, 40);
    RadioButtonFJPG->setChecked(true);
    connect(GroupBox1, &TFormatGroupBox::PointerMoved, this, &TFormFormat::GroupBox1MouseMove);

    GroupBox2 = new QGroupBox(QStringLiteral("Выберите фильтр"), panel);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    GroupBox2->setGeometry(8, 80, 161, 49);
    ComboBoxFilter = MakeList(GroupBox2, "ComboBoxFilter", 8, 16, 145);
    for (const char* item : kFilterItems) ComboBoxFilter->addItem(QString::fromLatin1(item));
    // Indexes count from zero, so this selects the sixth entry of kFilterItems; reordering that
    // list changes the default.
    ComboBoxFilter->setCurrentIndex(5);

    GroupBox3 = new QGroupBox(QStringLiteral("Качество JPG"), panel);
    GroupBox3->setObjectName(QStringLiteral("GroupBox3"));
    // The right edge, 176 + 89 = 265, lines up with that of the format box, 8 + 257, and leaves 8
    // pixels of the 273-pixel client width.
    GroupBox3->setGeometry(176, 80, 89, 49);
    ComboBoxQJPG = MakeList(GroupBox3, "ComboBoxQJPG", 8, 16, 73);
    for (const char* item : kQualityItems) ComboBoxQJPG->addItem(QString::fromLatin1(item));
    ComboBoxQJPG->setCurrentIndex(8);
    // The list starts disabled although JPG is checked; the first pointer move over the free area
    // of GroupBox1 enables it.
    ComboBoxQJPG->setEnabled(false);
}

void TFormFormat::GroupBox1MouseMove() { ComboBoxQJPG->setEnabled(RadioButtonFJPG->isChecked()); }

OutputFormat TFormFormat::Format() const {
    if (RadioButtonFBMP->isChecked()) return OutputFormat::Bmp;
    if (RadioButtonFJPG->isChecked()) return OutputFormat::Jpg;
    if (RadioButtonFGIF->isChecked()) return OutputFormat::Gif;
    if (RadioButtonFTGA->isChecked()) return OutputFormat::Tga;
    if (RadioButtonFTIFF->isChecked()) return OutputFormat::Tiff;
    if (RadioButtonFPNG->isChecked()) return OutputFormat::Png;
    // Reached when no button is checked, as after SetFormat(OutputFormat::None). At most one
    // button is checked at a time, so the order of the tests above does not matter.
    return OutputFormat::None;
}

void TFormFormat::SetFormat(OutputFormat f) {
    QRadioButton* which = nullptr;
    switch (f) {
    case OutputFormat::Bmp: which = RadioButtonFBMP; break;
    case OutputFormat::Jpg: which = RadioButtonFJPG; break;
    case OutputFormat::Gif: which = RadioButtonFGIF; break;
    case OutputFormat::Tga: which = RadioButtonFTGA; break;
    case OutputFormat::Tiff: which = RadioButtonFTIFF; break;
    case OutputFormat::Png: which = RadioButtonFPNG; break;
    // Leaves `which` null, which tells CheckInGroup() to clear the whole group instead of keeping
    // the previous choice.
    case OutputFormat::None: break;
    }
    CheckInGroup({RadioButtonFBMP, RadioButtonFTGA, RadioButtonFJPG, RadioButtonFGIF, RadioButtonFTIFF, RadioButtonFPNG},
                 which);
}

}  // namespace velmaro::gui
