// A one-line edit box with a key filter. Every character that reaches the
// field, typed (printable or control, Ctrl+V included), pasted (from the
// clipboard, or from the X11 selection with the middle button) or dropped,
// is tested against the field's accepted set one by one; a refused
// character shows the field's message and empties the field. Keys that
// produce no character (arrows, Home, End, Delete, Tab) are not tested.
#pragma once

#include <functional>

#include <QLineEdit>

namespace velmaro::gui {

class TKeyFilterEdit : public QLineEdit {
    Q_OBJECT
public:
    using Accepts = std::function<bool(char32_t)>;

    // `maxTyped` > 0 limits the number of characters the user can type;
    // texts set by the program are not cut.
    TKeyFilterEdit(QWidget* parent, const char* name, Accepts accepts, QString message, int maxTyped = 0);

    int MaxTyped() const { return maxTyped_; }

    // Offers one character as if typed; false when it was refused (the
    // message has been shown and the field emptied).
    bool TypeCharacter(char32_t c);
    // Offers a text character by character, stopping at a refused one.
    void TypeText(const QString& text);

public slots:
    // Pastes the clipboard's text as if it were typed.
    void PasteAsTyped();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void Refuse();

    Accepts accepts_;
    QString message_;
    int maxTyped_;
};

// The character a key press produces as a Windows edit box would receive it
// (Enter 13, Escape 27, Backspace 8, Ctrl+letter 1 to 26), or 0 when the key
// produces none.
char32_t TypedCharacter(const QKeyEvent& e);

// The accepted sets of the program's fields.
bool AcceptsFileNameChar(char32_t c);  // name and prefix fields
bool AcceptsNumberChar(char32_t c);    // the numbering start field
bool AcceptsDigitChar(char32_t c);     // the six size fields

}  // namespace velmaro::gui
