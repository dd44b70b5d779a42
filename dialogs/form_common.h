// Pieces every window of the program shares: the window font, the sizes of
// the window frame, dialogs with a close veto, flat picture buttons, lowered
// panels, and the theme icons with their fallbacks.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QIcon>
#include <QPushButton>
#include <QStyle>

class QAbstractButton;
class QRadioButton;

namespace velmaro::gui {

// The documented window sizes are outer sizes: a 4-pixel border on each side
// and a 26-pixel title bar.
constexpr int kFrameBorder = 4;
constexpr int kTitleBar = 26;
constexpr int ClientWidth(int outerWidth) { return outerWidth - 2 * kFrameBorder; }
constexpr int ClientHeight(int outerHeight) { return outerHeight - kTitleBar - 2 * kFrameBorder; }

// Arial at an 11-pixel character height (Liberation Sans on Linux).
QFont WindowFont();

// A theme icon, or the style's standard icon when the theme has none.
QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback);

// Unchecks every button of an exclusive group (a damaged settings record can
// leave a group without a choice), or checks `which` when it is not null.
void CheckInGroup(const std::initializer_list<QRadioButton*>& group, QRadioButton* which);

// Narrows a button sized to its caption so it ends before `nextX`, where
// its neighbour begins (the caption's margin, not its text, gives way).
void EndBefore(QWidget* w, int nextX);

// A lowered panel with a single border.
QFrame* MakeLoweredPanel(QWidget* parent, const QRect& geometry);

// A radio button or check box at (x, y), sized to its caption.
template <class Button>
Button* MakeButtonAt(QWidget* parent, const char* name, const QString& caption, int x, int y) {
    auto* b = new Button(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->adjustSize();
    b->move(x, y);
    b->resize(b->sizeHint().width(), 17);
    return b;
}

// A modal option dialog without confirm or cancel buttons: fixed client size,
// close box only. Every way of closing it (close box, Escape, reject(),
// accept(), done()) asks FormCloseQuery() first, which may refuse.
class TOptionDialog : public QDialog {
    Q_OBJECT
public:
    TOptionDialog(QWidget* owner, const char* name, const QString& caption, int outerWidth, int outerHeight);

    // Shows the dialog modally and returns when it has closed.
    void ShowModal();
    void done(int r) override;

protected:
    // True when the dialog may close; shows the reason when not.
    virtual bool FormCloseQuery() { return true; }
    void Tell(const QString& text);
};

// A flat button that shows its picture 5 pixels from the left edge and its
// caption 10 pixels right of the picture.
class TFlatButton : public QPushButton {
    Q_OBJECT
public:
    TFlatButton(const QIcon& icon, const QString& caption, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    bool hover_ = false;
};

}  // namespace velmaro::gui
