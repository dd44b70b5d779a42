#include "dialogs/key_filter_edit.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>

#include "dialogs/ui_services.h"

namespace velmaro::gui {

namespace {
constexpr char32_t kBackspace = 8;

bool IsLatinLetterOrDigit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// The Paste entry of QLineEdit's standard context menu. Newer Qt names it
// "edit-paste"; older Qt (6.4) leaves it unnamed, and then its caption, cut
// before the shortcut, is QLineEdit's own translation of "&Paste".
bool IsPasteAction(const QAction& a) {
    if (a.objectName() == QLatin1String("edit-paste")) return true;
    if (a.isSeparator() || a.menu()) return false;
    const QString text = a.text();
    const qsizetype tab = text.indexOf(QLatin1Char('\t'));
    return (tab < 0 ? text : text.left(tab)) == QLineEdit::tr("&Paste");
}
}  // namespace

bool AcceptsFileNameChar(char32_t c) {
    // The Cyrillic letters А to я are the codes 0xC0 to 0xFF of Windows-1251;
    // Ё and ё lie outside that range and are refused.
    return c == kBackspace || c == U'-' || c == U'.' || c == U'_' || IsLatinLetterOrDigit(c) ||
           (c >= 0x0410 && c <= 0x044F);
}

bool AcceptsNumberChar(char32_t c) {
    return c == kBackspace || c == U'-' || c == U'.' || c == U'_' || (c >= U'0' && c <= U'9');
}

bool AcceptsDigitChar(char32_t c) { return c == kBackspace || c == U'.' || (c >= U'0' && c <= U'9'); }

char32_t TypedCharacter(const QKeyEvent& e) {
    const int key = e.key();
    const Qt::KeyboardModifiers mods = e.modifiers();
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Backspace:
        return kBackspace;
    case Qt::Key_Delete:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return 0;
    default:
        break;
    }
    if ((mods & Qt::ControlModifier) && !(mods & Qt::AltModifier) && key >= Qt::Key_A && key <= Qt::Key_Z)
        return static_cast<char32_t>(key - Qt::Key_A + 1);
    const QString text = e.text();
    if (text.isEmpty()) return 0;
    const QList<uint> ucs = text.toUcs4();
    if (ucs.isEmpty()) return 0;
    const char32_t c = ucs.front();
    if (c == 0x7F) return 0;  // Delete on some keyboards
    return c;
}

TKeyFilterEdit::TKeyFilterEdit(QWidget* parent, const char* name, Accepts accepts, QString message, int maxTyped)
    : QLineEdit(parent), accepts_(std::move(accepts)), message_(std::move(message)), maxTyped_(maxTyped) {
    setObjectName(QString::fromLatin1(name));
    setAcceptDrops(true);
}

void TKeyFilterEdit::Refuse() {
    TUiServices::Current().Message(window(), message_);
    clear();
}

bool TKeyFilterEdit::TypeCharacter(char32_t c) {
    if (!accepts_(c)) {
        Refuse();
        return false;
    }
    if (c == kBackspace) {
        backspace();
        return true;
    }
    if (c < 0x20) return true;  // an accepted control character has no effect
    if (maxTyped_ > 0 && text().size() - selectedText().size() >= maxTyped_) return true;  // the field is full
    insert(QString::fromUcs4(&c, 1));
    return true;
}

void TKeyFilterEdit::TypeText(const QString& text) {
    for (const uint c : text.toUcs4())
        if (!TypeCharacter(static_cast<char32_t>(c))) return;
}

void TKeyFilterEdit::PasteAsTyped() {
    if (isReadOnly()) return;
    TypeText(QApplication::clipboard()->text());
}

void TKeyFilterEdit::keyPressEvent(QKeyEvent* e) {
    const char32_t c = TypedCharacter(*e);
    if (c != 0) {
        e->accept();
        if (!isReadOnly()) TypeCharacter(c);
        return;
    }
    // Shift+Insert pastes without producing a character; its text still
    // goes through the filter.
    if (e->matches(QKeySequence::Paste)) {
        e->accept();
        PasteAsTyped();
        return;
    }
    QLineEdit::keyPressEvent(e);
}

void TKeyFilterEdit::inputMethodEvent(QInputMethodEvent* e) {
    const QString commit = e->commitString();
    if (commit.isEmpty()) {
        QLineEdit::inputMethodEvent(e);
        return;
    }
    // A commit that replaces text around the cursor (a correction) replaces
    // it as typing over a selection does.
    if (e->replacementLength() > 0) {
        const int size = static_cast<int>(text().size());
        const int start = std::clamp(cursorPosition() + e->replacementStart(), 0, size);
        setSelection(start, std::min(e->replacementLength(), size - start));
    }
    QInputMethodEvent rest(e->preeditString(), e->attributes());
    QLineEdit::inputMethodEvent(&rest);
    TypeText(commit);
}

void TKeyFilterEdit::mouseReleaseEvent(QMouseEvent* e) {
    // The middle button pastes the X11 selection; QLineEdit would insert it
    // unfiltered. The press has already put the cursor under the pointer.
    if (e->button() == Qt::MiddleButton && !isReadOnly()) {
        QClipboard* clipboard = QApplication::clipboard();
        if (clipboard->supportsSelection()) {
            e->accept();
            deselect();
            TypeText(clipboard->text(QClipboard::Selection));
            return;
        }
    }
    QLineEdit::mouseReleaseEvent(e);
}

void TKeyFilterEdit::contextMenuEvent(QContextMenuEvent* e) {
    QMenu* menu = createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QList<QAction*> actions = menu->actions();
    for (QAction* a : actions) {
        if (IsPasteAction(*a)) {
            disconnect(a, &QAction::triggered, nullptr, nullptr);
            connect(a, &QAction::triggered, this, &TKeyFilterEdit::PasteAsTyped);
        }
    }
    menu->popup(e->globalPos());
}

void TKeyFilterEdit::dragEnterEvent(QDragEnterEvent* e) {
    if (!isReadOnly() && e->mimeData()->hasText()) {
        e->setDropAction(Qt::CopyAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void TKeyFilterEdit::dragMoveEvent(QDragMoveEvent* e) {
    if (!isReadOnly() && e->mimeData()->hasText()) {
        e->setDropAction(Qt::CopyAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void TKeyFilterEdit::dropEvent(QDropEvent* e) {
    if (isReadOnly() || !e->mimeData()->hasText()) {
        e->ignore();
        return;
    }
    // The dropped text is copied, never moved, so the source keeps its text
    // whatever the filter makes of it.
    e->setDropAction(Qt::CopyAction);
    e->accept();
    deselect();
    setCursorPosition(cursorPositionAt(e->position().toPoint()));
    TypeText(e->mimeData()->text());
}

}  // namespace velmaro::gui
