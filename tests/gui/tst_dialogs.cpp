// The windows and their rules: defaults, key filters, close vetoes, the
// overwrite pair, the quality list, source and folder choice, help, About.
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionGroupBox>
#include <QToolButton>
#include <QTreeView>

#include "dialogs/form_abaut.h"
#include "dialogs/form_common.h"
#include "dialogs/form_format.h"
#include "dialogs/form_logotip.h"
#include "dialogs/form_name.h"
#include "dialogs/form_outfolder.h"
#include "dialogs/form_size.h"
#include "dialogs/key_filter_edit.h"
#include "tests/gui/gui_test_support.h"

using namespace velmaro;
using namespace velmaro::gui;
using namespace velmaro::gui::test;

namespace {
// These texts are compared with the recorded messages as whole strings, so blanks, punctuation and
// wording all count. When the program's wording changes, the matching constant has to change with
// it.
const QString kNameMsg = QStringLiteral("Имя файла не должно содержать: | \\ / * \" <>!");
const QString kCifrMsg = QStringLiteral("В этом поле могу быть только цифры и _ -!");
const QString kDigitMsg = QStringLiteral("В этом поле должны быть только цифры!");
const QString kNoFiles = QStringLiteral("Нет изображений для обработки или не выбрана папка-получатель!");
}  // namespace

// Qt Test runs the private slots in the order they are declared, and repeats a test for each row
// of the function with the same name plus _data. The tests drive the real windows through gl and
// read the outcome from two places: the widgets and Options() on one side, and ui on the other,
// which records messages, links and file dialog titles and hands out scripted file choices. The
// messages pile up within a test, so the expected lists below are running totals unless a test
// clears them.
class TestDialogs : public QObject {
    Q_OBJECT
    std::unique_ptr<TScriptedUi> ui;
    // Declared after ui, so the language destroys it first when the test object goes while both
    // are still set.
    std::unique_ptr<TFormGl> gl;

    // The search goes down through the children of gl, and the dialogs are among them, so a field
    // is found by object name whichever dialog holds it. QVERIFY expands to a bare return and
    // cannot stand in a function that returns a pointer. qFatal therefore ends the whole run when
    // a name is misspelt, instead of passing a null pointer on.
    TKeyFilterEdit* Field(const QString& name) {
        auto* e = gl->findChild<TKeyFilterEdit*>(name);
        if (!e) qFatal("no field %s", qPrintable(name));
        return e;
    }

private slots:
    // Runs before each test and again before each data row. The settings file is removed before
    // the windows open, so nothing stored by an earlier test can change the defaults that later
    // checks count on. If a check fails here, Qt Test does not run the test that follows.
    void init() {
        QFile::remove(ConfigHome() + QStringLiteral("/velmaro/Setting.dat"));
        QVERIFY(OpenWindows(ui, gl));
    }
    // Qt Test calls this after a failed test too, so a window left open by an early return is
    // still handed to CloseWindows.
    void cleanup() { CloseWindows(ui, gl); }

    // Checks the state before any user action. The size values are compared as text because
    // Options() carries what stands in the fields, not numbers.
    void freshStartDefaults() {
        QVERIFY(ui->messages.isEmpty());
        const JobOptions o = gl->Options();
        QCOMPARE(o.format, OutputFormat::Jpg);
        QCOMPARE(QString::fromStdString(o.QualityItemText()), QStringLiteral("60"));
        QCOMPARE(gl->FormFormat->ComboBoxFilter->currentText(), QStringLiteral("Lanczos 3 Filter"));
        QCOMPARE(o.naming, NamingRule::AddThumb);
        QVERIFY(o.warnBeforeReplace && !o.replaceWithoutWarning);
        QCOMPARE(o.size, SizeRule::Pixels);
        QCOMPARE(o.sMaks, std::string("100"));
        QCOMPARE(o.sProc, std::string("50"));
        QCOMPARE(o.sm, std::string("10"));
        QCOMPARE(o.mm, std::string("100"));
        QCOMPARE(o.sWidth, std::string("100"));
        QCOMPARE(o.sHeight, std::string("100"));
        QVERIFY(!o.logo);
        QCOMPARE(o.corner, LogoCorner::BottomLeft);
        QVERIFY(o.logoFile.empty());
        // The output folder is already the desktop while EditOut is still empty, as checked two
        // lines further down. The two are separate: the start check wants text in EditOut even
        // though the option has a value.
        QCOMPARE(QString::fromStdString(o.outputFolder), TFormOutFolder::DesktopFolder());
        // Disabled although the format is JPEG, because the list is enabled by a mouse move over
        // its group box and not by the chosen format alone.
        QVERIFY(!gl->FormFormat->ComboBoxQJPG->isEnabled());
        QVERIFY(gl->EditInput->text().isEmpty() && gl->EditOut->text().isEmpty());
        QCOMPARE(gl->ProgressBar1->value(), 0);
        QCOMPARE(gl->windowTitle(), QStringLiteral("Velmaro v4.1"));
    }

    void windowsAndControls() {
        // Client sizes leave the 4-pixel border and the 26-pixel title bar.
        QCOMPARE(gl->size(), QSize(506, 196));
        // The heights add up to the client height checked above: 20 for the menu bar, 159 for the
        // panel and 17 for the progress bar make 196. Changing one of them means changing another
        // or the window size.
        QCOMPARE(gl->menuBar()->height(), 20);
        QCOMPARE(gl->Panel1->geometry(), QRect(0, 0, 506, 159));
        QCOMPARE(gl->ProgressBar1->geometry(), QRect(0, 159, 506, 17));
        QCOMPARE(gl->FormFormat->size(), QSize(273, 137));
        QCOMPARE(gl->FormName->size(), QSize(383, 258));
        QCOMPARE(gl->FormSize->size(), QSize(354, 168));
        QCOMPARE(gl->FormLogotip->size(), QSize(258, 185));
        QCOMPARE(gl->FormOutFolder->size(), QSize(254, 220));
        QCOMPARE(gl->FormAbaut->size(), QSize(213, 125));
        QVERIFY(!(gl->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(gl->windowFlags() & Qt::WindowMinimizeButtonHint);
        // The dialogs exist once, in the program's order.
        const QStringList order = {"FormFormat", "FormName", "FormSize", "FormOutFolder", "FormAbaut", "FormLogotip"};
        // children() lists objects in the order they were added to the parent, so comparing the
        // whole list checks the order of creation as well as the names. One more dialog under the
        // main window would also fail here.
        QStringList found;
        for (QObject* c : gl->children())
            if (qobject_cast<QDialog*>(c)) found << c->objectName();
        QCOMPARE(found, order);
        // Captions and names of a sample of controls.
        struct Expect { const char* name; const char* caption; };
        const Expect buttons[] = {{"FlatButtonFormat", "Формат файла"}, {"FlatButtonName", "Имя файла"},
                                  {"FlatButtonSize", "Размер изобр."}, {"FlatButtonLogotip", "Логотип"},
                                  {"FlatButtonGo", "С  т  а  р  т"}};
        for (const auto& b : buttons) {
            auto* w = gl->findChild<QPushButton*>(QString::fromLatin1(b.name));
            // Checked before use, because findChild gives null for an unknown name and the next
            // line would crash without saying which button is missing.
            QVERIFY2(w, b.name);
            QCOMPARE(w->text(), QString::fromUtf8(b.caption));
        }
        QCOMPARE(gl->FlatButtonGo->geometry(), QRect(384, 124, 113, 23));
        QCOMPARE(gl->FormName->EditPref->geometry(), QRect(211, 109, 150, 20));
        QCOMPARE(gl->FormSize->EditSMaks->geometry(), QRect(295, 13, 34, 20));
        // The double blank before the last word here, and the blank at the end of the next
        // caption, are part of the expected texts.
        QCOMPARE(gl->FormName->RadioButtonNumPol->text(), QStringLiteral("Начинать заменять имена файлов с  цифры:"));
        QCOMPARE(gl->FormName->RadioButtonNoCh->text(), QStringLiteral("Не изменять название файла "));
        const QStringList menu = {"Файл", "Формат файла", "Имя файла", "Размер изображения", "Логотип", "Помощь"};
        QStringList tops;
        for (QAction* a : gl->menuBar()->actions()) tops << a->text();
        QCOMPARE(tops, menu);
        QCOMPARE(gl->N6->text(), QStringLiteral("Выход из программы"));
        QVERIFY(gl->N11->isSeparator());
        // No caption of a radio button or check box is clipped, and none
        // runs into the field beside it.
        for (QAbstractButton* b : gl->findChildren<QAbstractButton*>()) {
            // The search also returns push buttons and tool buttons, whose captions are laid out
            // differently, so they are skipped.
            if (!qobject_cast<QRadioButton*>(b) && !qobject_cast<QCheckBox*>(b)) continue;
            // The width needed is the indicator, the gap and the caption, taken from the widget's
            // own style and font so that it holds under another theme. With an indicator of 13, a
            // gap of 6 and a caption of 80 pixels the button must be at least 99 wide.
            const bool radio = qobject_cast<QRadioButton*>(b);
            const int need = b->style()->pixelMetric(radio ? QStyle::PM_ExclusiveIndicatorWidth : QStyle::PM_IndicatorWidth) +
                             b->style()->pixelMetric(radio ? QStyle::PM_RadioButtonLabelSpacing : QStyle::PM_CheckBoxLabelSpacing) +
                             b->fontMetrics().horizontalAdvance(b->text());
            QVERIFY2(b->width() >= need, qPrintable(b->objectName()));
            // right() is x + width - 1, the last column the button covers. At x 10 with a width of
            // 90 it is 99, which still fits a parent 100 pixels wide.
            QVERIFY2(b->geometry().right() < b->parentWidget()->width(), qPrintable(b->objectName()));
        }
        // Every control of a group box stands inside its frame, clear of
        // the frame's lines and of the caption on the top line.
        for (QGroupBox* g : gl->findChildren<QGroupBox*>()) {
            // initFrom() fills in the general widget state such as rectangle, font and palette,
            // but knows nothing of a group box. The title and the wanted parts are set by hand,
            // since without the text the style would have no caption to place.
            QStyleOptionGroupBox opt;
            opt.initFrom(g);
            opt.text = g->title();
            opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
            const QRect frame = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxFrame, g);
            const QRect caption = g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
            // The frame's top line must run through the height of the caption. A caption from 0 to
            // 14 with the frame's top at 7 passes; one that lies wholly above or below the line
            // does not. A box without a title has an empty caption and is let through.
            QVERIFY2(caption.isEmpty() || (caption.top() < frame.top() && frame.top() < caption.bottom()),
                     qPrintable(g->title()));
            // Direct children only, because geometry() is relative to the parent. A widget nested
            // deeper would be measured in other coordinates than the frame.
            for (QWidget* c : g->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                const QString what = g->title() + QLatin1Char('/') + c->objectName();
                // The frame shrunk by 2 pixels on each side leaves room for its lines: a frame of
                // 200 by 100 at the origin allows controls in the 196 by 96 area starting at (2,
                // 2). Touching the edge of that area is still accepted.
                QVERIFY2(frame.adjusted(2, 2, -2, -2).contains(c->geometry()), qPrintable(what));
                QVERIFY2(!c->geometry().intersects(caption), qPrintable(what));
            }
        }
        QVERIFY(gl->FormName->RadioButtonNumPol->geometry().right() < gl->FormName->EditNewCifr->x());
        QVERIFY(gl->FormName->RadioButtonAddNewWord->geometry().right() < gl->FormName->EditNNewName->x());
        QVERIFY(gl->FormName->RadioButtonPref->geometry().right() < gl->FormName->EditPref->x());
        QVERIFY(gl->FormSize->RadioButtonSm->geometry().right() < gl->FormSize->EditSm->x());
        QVERIFY(gl->FormSize->RadioButtonUser->geometry().right() < gl->FormSize->Label2->x());
    }

    void placement() {
        // The main window opens centred on the desktop, each dialog centred
        // on the main window.
        const QPoint deskCentre = gl->screen()->availableGeometry().center();
        // manhattanLength() is |dx| + |dy|, so the centres may be off by 4 pixels in both
        // directions together. An offset of 2 and 1 gives 3 and passes. The slack takes up
        // rounding, as center() works in whole pixels.
        QVERIFY((gl->frameGeometry().center() - deskCentre).manhattanLength() <= 4);
        for (QDialog* d : std::initializer_list<QDialog*>{gl->FormFormat, gl->FormName, gl->FormSize, gl->FormOutFolder,
                                                          gl->FormAbaut, gl->FormLogotip}) {
            d->show();
            // The window system may set the position and the frame size only when the window is
            // really shown, so measuring before this wait could read provisional values.
            QVERIFY(QTest::qWaitForWindowExposed(d));
            QVERIFY2((d->frameGeometry().center() - gl->frameGeometry().center()).manhattanLength() <= 4,
                     qPrintable(d->objectName()));
            d->hide();
        }
    }

    // Paints the button into an image and finds the picture and the caption by colour, scanning
    // the columns from left to right. The icon is a plain red square of 16 pixels, so its first
    // column can be told from the button face and from the dark text. The positions are image
    // pixels, which equal widget pixels at a device pixel ratio of 1.
    void flatButtonLayout() {
        QPixmap red(16, 16);
        red.fill(Qt::red);
        TFlatButton b(QIcon(red), QStringLiteral("Имя файла"), nullptr);
        b.resize(113, 23);
        const QImage img = b.grab().toImage();
        int iconLeft = -1, textLeft = -1;
        for (int x = 0; x < img.width() && textLeft < 0; ++x) {
            // The two top and two bottom rows are left out, so that a dark border line there is
            // not taken for text.
            for (int y = 2; y < img.height() - 2; ++y) {
                const QColor c = img.pixelColor(x, y);
                if (iconLeft < 0 && c == QColor(Qt::red)) iconLeft = x;
                // Dark pixels count only from 16 columns after the picture's left edge, past the
                // picture itself. With the icon at 5 the search starts at column 21. If no text is
                // found, textLeft stays -1 and the range check below fails.
                if (iconLeft >= 0 && x >= iconLeft + 16 && c.lightness() < 100) {
                    textLeft = x;
                    break;
                }
            }
        }
        QCOMPARE(iconLeft, 5);
        // The caption starts 10 pixels right of the picture (its first
        // letter may carry a pixel of side bearing).
        QVERIFY2(textLeft >= 31 && textLeft <= 33, qPrintable(QString::number(textLeft)));
    }

    // ---- key filters ----

    void keyFilters_data() {
        // In the rows below, a refused character stands last in the typed text. It empties the
        // whole field, including the initial text, and gives one message.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("name letters") << "EditNNewName" << "" << "ab-._Z9" << "ab-._Z9" << "";
        QTest::newRow("name space empties") << "EditNNewName" << "" << "ab " << "" << kNameMsg;
        QTest::newRow("prefix ya accepted") << "EditPref" << "" << "трип_я" << "трип_я" << "";
        // The letter ё lies outside the unbroken run а to я in Unicode: я is U+044F and ё is
        // U+0451, while the capital Ё, U+0401, comes before А, U+0410. A filter written as a plain
        // letter range accepts the row above and refuses this row and the next.
        QTest::newRow("prefix yo refused") << "EditPref" << "" << "аё" << "" << kNameMsg;
        QTest::newRow("prefix Yo refused") << "EditPref" << "" << "Ё" << "" << kNameMsg;
        QTest::newRow("name slash") << "EditNNewName" << "x" << "a/" << "" << kNameMsg;
        QTest::newRow("name latin-1 letter") << "EditNNewName" << "" << "é" << "" << kNameMsg;
        QTest::newRow("name no length limit") << "EditNNewName" << "" << "abcdefghij0123456789" << "abcdefghij0123456789" << "";
        QTest::newRow("cifr number") << "EditNewCifr" << "" << "-1.5_" << "-1.5_" << "";
        QTest::newRow("cifr letter") << "EditNewCifr" << "" << "12a" << "" << kCifrMsg;
        // Typed after 50, the 2 fits as the third character and the 5 is dropped, which leaves
        // 502. Reaching the limit is not a refusal: the field keeps its text and no message
        // appears.
        QTest::newRow("size digits up to the limit") << "EditSProc" << "50" << "25" << "502" << "";
        QTest::newRow("size letter") << "EditSProc" << "50" << "x" << "" << kDigitMsg;
        QTest::newRow("size minus") << "EditSMaks" << "100" << "-" << "" << kDigitMsg;
        // A point is accepted in this field, next to the digits its message speaks of.
        QTest::newRow("size point") << "EditSm" << "10" << "." << "10." << "";
    }
    // The initial text goes in through setText(), which is not typing, and then the characters are
    // sent one at a time with the cursor at the end. The full message list is compared, so a
    // second message for the same key would fail as well.
    void keyFilters() {
        QFETCH(QString, field);
        QFETCH(QString, initial);
        QFETCH(QString, typed);
        QFETCH(QString, text);
        QFETCH(QString, message);
        TKeyFilterEdit* e = Field(field);
        e->setText(initial);
        e->setCursorPosition(initial.size());
        for (QChar c : typed) TypeChar(e, c);
        QCOMPARE(e->text(), text);
        QCOMPARE(ui->messages, message.isEmpty() ? QStringList() : QStringList{message});
    }

    void controlKeysAreRefused_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("message");
        QTest::newRow("name") << "EditNNewName" << kNameMsg;
        QTest::newRow("prefix") << "EditPref" << kNameMsg;
        QTest::newRow("cifr") << "EditNewCifr" << kCifrMsg;
        QTest::newRow("size") << "EditSWidth" << kDigitMsg;
    }
    // Keys that a plain line edit would handle itself or leave to the dialog must count as refused
    // characters here: the field is emptied and its message appears once per key.
    void controlKeysAreRefused() {
        QFETCH(QString, field);
        QFETCH(QString, message);
        TKeyFilterEdit* e = Field(field);
        // The last member is the text the key event carries. Ctrl+V comes with no text and Ctrl+C
        // with a control character, so the refusal has to work for both kinds of event.
        const struct { Qt::Key key; Qt::KeyboardModifiers mods; const char* text; } keys[] = {
            {Qt::Key_Return, Qt::NoModifier, "\r"},
            {Qt::Key_Enter, Qt::KeypadModifier, "\r"},
            {Qt::Key_Escape, Qt::NoModifier, "\x1b"},
            {Qt::Key_V, Qt::ControlModifier, ""},
            {Qt::Key_C, Qt::ControlModifier, "\x03"},
        };
        // Digits are accepted by all the fields in the table. If Ctrl+V did paste, they would stay
        // in the field and the check for an empty text would fail.
        QApplication::clipboard()->setText(QStringLiteral("12"));
        for (const auto& k : keys) {
            // Cleared for each key, so that one message is expected each time and not a growing
            // list. The field is filled again too, since the key before has emptied it.
            ui->messages.clear();
            e->setText(QStringLiteral("1"));
            PressKey(e, k.key, k.mods, QString::fromLatin1(k.text));
            QCOMPARE(e->text(), QString());
            QCOMPARE(ui->messages, QStringList{message});
        }
        // Backspace and the editing keys pass.
        ui->messages.clear();
        // Backspace turns 12 into 1, Left and Home bring the cursor to the start, and Delete
        // removes the 1. The empty result thus comes from editing, which the empty message list
        // confirms.
        e->setText(QStringLiteral("12"));
        e->setCursorPosition(2);
        PressKey(e, Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
        PressKey(e, Qt::Key_Left);
        PressKey(e, Qt::Key_Home);
        PressKey(e, Qt::Key_Delete);
        QCOMPARE(e->text(), QString());
        QVERIFY(ui->messages.isEmpty());
    }

    // Text arriving in one piece must give the same result as typing it: good characters go in at
    // the cursor, a bad one empties the field.
    void pasteAndDropAreTyped() {
        TKeyFilterEdit* e = gl->FormName->EditNNewName;
        QApplication::clipboard()->setText(QStringLiteral("ok_name"));
        e->PasteAsTyped();  // the context menu's paste
        QCOMPARE(e->text(), QStringLiteral("ok_name"));
        PressKey(e, Qt::Key_Insert, Qt::ShiftModifier);  // Shift+Insert pastes too
        QCOMPARE(e->text(), QStringLiteral("ok_nameok_name"));
        QApplication::clipboard()->setText(QStringLiteral("bad name"));
        e->PasteAsTyped();
        // The blank in the middle refuses the whole paste. Had the rest still been typed after the
        // field was emptied, "name" would stand here.
        QCOMPARE(e->text(), QString());
        QCOMPARE(ui->messages, QStringList{kNameMsg});

        ui->messages.clear();
        TKeyFilterEdit* s = gl->FormSize->EditSMaks;
        gl->FormSize->show();
        QVERIFY(QTest::qWaitForWindowExposed(gl->FormSize));
        // Sends the enter event before the drop, the order in which a real drag reaches a widget.
        // sendEvent() returns after the event has been handled, so the mime data may live on the
        // stack of this lambda.
        auto dropText = [s](const QString& text) {
            QMimeData mime;
            mime.setText(text);
            QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(s, &enter);
            QDropEvent drop(QPointF(2, 2), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(s, &drop);
        };
        s->clear();
        dropText(QStringLiteral("123456"));
        // The two digits beyond the limit are dropped without a message, which is why the final
        // check expects one message only, from the drop of 7x.
        QCOMPARE(s->text(), QStringLiteral("1234"));  // four may be typed
        s->setText(QStringLiteral("1"));
        dropText(QStringLiteral("7x"));
        QCOMPARE(s->text(), QString());
        gl->FormSize->hide();
        QCOMPARE(ui->messages, QStringList{kDigitMsg});
    }

    void contextMenuPasteIsTyped() {
        // The Paste entry of the field's own context menu goes through the
        // filter (the menu is the one a right click opens).
        TKeyFilterEdit* e = gl->FormName->EditNNewName;
        gl->FormName->show();
        QVERIFY(QTest::qWaitForWindowExposed(gl->FormName));
        auto pasteFromMenu = [e] {
            // sendEvent() has to come back with the menu still open, as the code below looks for
            // it and triggers the entry. A menu run in its own blocking loop would hold the test
            // up here.
            QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(2, 2), e->mapToGlobal(QPoint(2, 2)));
            QApplication::sendEvent(e, &menuEvent);
            QMenu* menu = nullptr;
            // A menu closed by an earlier call may still be a child of the field, so the visible
            // one is picked.
            for (QMenu* m : e->findChildren<QMenu*>())
                if (m->isVisible()) menu = m;
            // A failed check in the lambda returns from the lambda only. The test then goes on,
            // and the comparisons after the call run against an unchanged field.
            QVERIFY(menu);
            // The menu speaks the program's language.
            QAction* paste = nullptr;
            // The ampersand marks the access key and the tab separates the caption from the
            // shortcut text. Matching up to the tab pins the translated word and leaves the
            // shortcut open.
            for (QAction* a : menu->actions())
                if (a->text().startsWith(QStringLiteral("В&ставить\t"))) paste = a;
            QVERIFY(paste);
            paste->trigger();
            menu->close();
        };
        e->setText(QStringLiteral("ab"));
        e->setCursorPosition(2);
        QApplication::clipboard()->setText(QStringLiteral("_1"));
        pasteFromMenu();
        QCOMPARE(e->text(), QStringLiteral("ab_1"));
        QVERIFY(ui->messages.isEmpty());
        QApplication::clipboard()->setText(QStringLiteral("a b"));
        pasteFromMenu();
        QCOMPARE(e->text(), QString());
        QCOMPARE(ui->messages, QStringList{kNameMsg});
        gl->FormName->hide();
    }

    void inputMethodCommitsAreTyped() {
        // Text an input method commits is tested as typed, also when the
        // commit replaces text before the cursor (a correction).
        TKeyFilterEdit* e = gl->FormName->EditPref;
        // replaceFrom counts from the cursor, so -1 with a length of 1 replaces the character just
        // before it. After "abвг" a commit of Z with these values gives "abвZ".
        auto commit = [e](const QString& text, int replaceFrom = 0, int replaceLength = 0) {
            QInputMethodEvent ime;
            ime.setCommitString(text, replaceFrom, replaceLength);
            QApplication::sendEvent(e, &ime);
        };
        e->setText(QStringLiteral("ab"));
        e->setCursorPosition(2);
        commit(QStringLiteral("вг"));
        QCOMPARE(e->text(), QStringLiteral("abвг"));
        commit(QStringLiteral("Z"), -1, 1);
        QCOMPARE(e->text(), QStringLiteral("abвZ"));
        QVERIFY(ui->messages.isEmpty());
        commit(QStringLiteral("ё"));
        QCOMPARE(e->text(), QString());
        e->setText(QStringLiteral("ab"));
        e->setCursorPosition(2);
        // A refused correction does not just leave the old letter in place: the field is emptied,
        // as with a refused key. The list below holds two messages, one for ё and one for this
        // commit.
        commit(QStringLiteral("c d"), -1, 1);
        QCOMPARE(e->text(), QString());
        QCOMPARE(ui->messages, QStringList(2, kNameMsg));
    }

    void middleClickPastesAsTyped() {
        // The X11 selection pasted with the middle button goes through the
        // filter too (the offscreen platform has no selection).
        QClipboard* clipboard = QApplication::clipboard();
        if (!clipboard->supportsSelection()) QSKIP("this platform has no selection clipboard");
        TFormName* d = gl->FormName;
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d));
        TKeyFilterEdit* e = d->EditNNewName;
        // A middle click moves the cursor to the clicked place before it pastes. Clicking 4 pixels
        // from the right edge lands behind the short text, so the paste is appended: "ab" and
        // "_cd" give "ab_cd".
        auto middleClick = [e] {
            QTest::mouseClick(e, Qt::MiddleButton, Qt::NoModifier, QPoint(e->width() - 4, e->height() / 2));
        };
        e->setText(QStringLiteral("ab"));
        clipboard->setText(QStringLiteral("_cd"), QClipboard::Selection);
        middleClick();
        QCOMPARE(e->text(), QStringLiteral("ab_cd"));
        QVERIFY(ui->messages.isEmpty());
        clipboard->setText(QStringLiteral("x y"), QClipboard::Selection);
        middleClick();
        QCOMPARE(e->text(), QString());
        QCOMPARE(ui->messages, QStringList{kNameMsg});

        ui->messages.clear();
        TKeyFilterEdit* s = d->EditNewCifr;
        s->setText(QStringLiteral("1"));
        clipboard->setText(QStringLiteral("2a"), QClipboard::Selection);
        QTest::mouseClick(s, Qt::MiddleButton, Qt::NoModifier, QPoint(s->width() - 4, s->height() / 2));
        QCOMPARE(s->text(), QString());
        QCOMPARE(ui->messages, QStringList{kCifrMsg});
        d->RadioButtonAddTrumb->setChecked(true);
        d->hide();
    }

    void typingLimits_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("result");
        QTest::newRow("pixels") << "EditSMaks" << "9999";
        QTest::newRow("percent") << "EditSProc" << "999";
        QTest::newRow("cm") << "EditSm" << "999";
        QTest::newRow("mm") << "EditMm" << "9999";
        QTest::newRow("width") << "EditSWidth" << "9999";
        QTest::newRow("height") << "EditSHeight" << "9999";
    }
    void typingLimits() {
        QFETCH(QString, field);
        QFETCH(QString, result);
        TKeyFilterEdit* e = Field(field);
        e->clear();
        // Six digits are more than any of these fields takes by typing, so what remains shows the
        // limit: three or four nines.
        for (int i = 0; i < 6; ++i) TypeChar(e, QLatin1Char('9'));
        QCOMPARE(e->text(), result);
        // A text set by the program is not cut.
        e->setText(QStringLiteral("1234567890"));
        QCOMPARE(e->text(), QStringLiteral("1234567890"));
    }

    // ---- close vetoes ----

    void nameDialogVeto_data() {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("field");
        QTest::newRow("word") << "RadioButtonAddNewWord" << "EditNNewName";
        QTest::newRow("from number") << "RadioButtonNumPol" << "EditNewCifr";
        QTest::newRow("prefix") << "RadioButtonPref" << "EditPref";
    }
    // Each row picks a naming rule that needs a text and leaves its field empty. The dialog must
    // then stay open, whichever way it is asked to go.
    void nameDialogVeto() {
        QFETCH(QString, rule);
        QFETCH(QString, field);
        TFormName* d = gl->FormName;
        d->findChild<QRadioButton*>(rule)->setChecked(true);
        d->show();
        const QString msg = QStringLiteral("Поле не должно быть пустым!");
        // Close box, Escape, reject() and accept() all ask first.
        d->close();
        QVERIFY(d->isVisible());
        QTest::keyClick(d, Qt::Key_Escape);
        QVERIFY(d->isVisible());
        d->reject();
        QVERIFY(d->isVisible());
        d->accept();
        QVERIFY(d->isVisible());
        // Four attempts, four messages. QDialog's handling of close() itself calls reject(), so a
        // check placed on both paths would ask twice for the first attempt and break this count.
        QCOMPARE(ui->messages, QStringList(4, msg));
        // A digit is acceptable text for all three fields. Only emptiness is at stake here, and
        // the count of messages staying at 4 shows that the dialog closed without asking.
        Field(field)->setText(QStringLiteral("7"));
        d->close();
        QVERIFY(!d->isVisible());
        QCOMPARE(ui->messages.size(), 4);
        // Another rule closes with all texts empty.
        Field(field)->clear();
        d->RadioButtonNoCh->setChecked(true);
        d->show();
        d->close();
        QVERIFY(!d->isVisible());
    }

    // The rows show that the text is compared, not its value: "0" and the empty text keep the
    // dialog open, while "00" and "." let it close. Only the fields of the chosen rule count, so
    // an empty width does not matter under the pixel rule. For the user rule each row spoils one
    // of the two fields and leaves the other at its default of 100.
    void sizeDialogVeto_data() {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("closes");
        QTest::newRow("pixels zero") << "RadioButtonProp" << "EditSMaks" << "0" << false;
        QTest::newRow("pixels two zeros") << "RadioButtonProp" << "EditSMaks" << "00" << true;
        QTest::newRow("pixels empty") << "RadioButtonProp" << "EditSMaks" << "" << false;
        QTest::newRow("percent empty") << "RadioButtonPropProc" << "EditSProc" << "" << false;
        QTest::newRow("cm zero") << "RadioButtonSm" << "EditSm" << "0" << false;
        QTest::newRow("mm point") << "RadioButtonMm" << "EditMm" << "." << true;
        QTest::newRow("user width empty") << "RadioButtonUser" << "EditSWidth" << "" << false;
        QTest::newRow("user height zero") << "RadioButtonUser" << "EditSHeight" << "0" << false;
        QTest::newRow("width empty, other rule") << "RadioButtonProp" << "EditSWidth" << "" << true;
        QTest::newRow("no size") << "RadioButtonNoSize" << "EditSMaks" << "" << true;
    }
    void sizeDialogVeto() {
        QFETCH(QString, rule);
        QFETCH(QString, field);
        QFETCH(QString, text);
        QFETCH(bool, closes);
        TFormSize* d = gl->FormSize;
        d->findChild<QRadioButton*>(rule)->setChecked(true);
        Field(field)->setText(text);
        d->show();
        QTest::keyClick(d, Qt::Key_Escape);
        QCOMPARE(d->isVisible(), !closes);
        QCOMPARE(ui->messages,
                 closes ? QStringList() : QStringList{QStringLiteral("Поле не должно быть пустым или равно нулю!")});
        // hide() sends no close event, so it takes down a dialog that has just refused to close.
        d->hide();
    }

    // Ties the key filter to the close check. The letter empties the field that held 50, and the
    // empty field then keeps the dialog open, so the two messages must come in this order.
    void sizeLetterThenClose() {
        TFormSize* d = gl->FormSize;
        d->RadioButtonPropProc->setChecked(true);
        d->show();
        TypeChar(d->EditSProc, QLatin1Char('q'));
        QCOMPARE(d->EditSProc->text(), QString());
        d->close();
        QVERIFY(d->isVisible());
        QCOMPARE(ui->messages, (QStringList{kDigitMsg, QStringLiteral("Поле не должно быть пустым или равно нулю!")}));
        d->hide();
    }

    // The check applies only while the logo is switched on, and it asks for a file picked through
    // the browse button that still exists at the moment of closing.
    void logoDialogVeto() {
        TFormLogotip* d = gl->FormLogotip;
        const QString msg = QStringLiteral("Вы не выбрали файл логотипа!");
        d->CheckBoxLogotip->setChecked(true);
        d->EditLogotip->setText(QStringLiteral("/typed/path/logo.bmp"));  // typing chooses nothing
        d->show();
        d->close();
        QVERIFY(d->isVisible());
        QCOMPARE(ui->messages, QStringList{msg});
        d->CheckBoxLogotip->setChecked(false);
        d->close();
        QVERIFY(!d->isVisible());

        // Browse and choose, then browse and cancel: the field keeps the
        // first file, and the dialog closes while that file exists.
        QTemporaryDir dir;
        const QString logo = dir.filePath(QStringLiteral("logo.bmp"));
        QFile f(logo);
        // An empty file is enough, since the dialog closes over it below: the file has to exist,
        // its content is not looked at here.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // One entry is used for each file dialog, in order. The empty list stands for a cancelled
        // dialog, so the second browse must leave the first choice alone.
        ui->choices = {QStringList{logo}, QStringList{}};
        d->SpeedButtonBrLogotipClick();
        QCOMPARE(ui->lastTitle, QStringLiteral("Выберите файл логотипа"));
        QVERIFY(!ui->lastMultiple);
        QVERIFY(ui->lastFilters.front().startsWith(QStringLiteral("Все поддерживаемые файлы логотипа (")));
        QVERIFY(ui->lastFilters.at(1).contains(QStringLiteral("*.[pP][dD][dD]")));
        d->SpeedButtonBrLogotipClick();
        QCOMPARE(d->EditLogotip->text(), logo);
        QCOMPARE(QString::fromStdString(gl->Options().logoFile), logo);
        d->CheckBoxLogotip->setChecked(true);
        d->show();
        d->close();
        QVERIFY(!d->isVisible());
        // The file goes after it was chosen and after the dialog had closed once with it. The
        // second message shows that its existence is tested at each attempt to close and not
        // remembered from the choice.
        QFile::remove(logo);
        d->show();
        d->close();
        QVERIFY(d->isVisible());
        QCOMPARE(ui->messages, (QStringList{msg, msg}));
        d->CheckBoxLogotip->setChecked(false);
        d->close();
    }

    // ---- overwrite pair and quality list ----

    void overwritePair() {
        // One box of the pair is checked after each click. Starting with the warning on, the
        // clicks swap the pair four times. Clicking the box that is already checked unchecks it
        // and checks the other, which an exclusive button group would not do.
        QCheckBox* pred = gl->FormName->CheckBoxPred;
        QCheckBox* noPred = gl->FormName->CheckBoxNoPred;
        gl->FormName->show();
        QTest::mouseClick(pred, Qt::LeftButton);
        QVERIFY(!pred->isChecked() && noPred->isChecked());
        QTest::mouseClick(noPred, Qt::LeftButton);
        QVERIFY(pred->isChecked() && !noPred->isChecked());
        QTest::mouseClick(noPred, Qt::LeftButton);
        QVERIFY(!pred->isChecked() && noPred->isChecked());
        QTest::mouseClick(noPred, Qt::LeftButton);
        QVERIFY(pred->isChecked() && !noPred->isChecked());
        gl->FormName->hide();
    }

    // The list is switched by mouse moves over GroupBox1, according to the format chosen at that
    // moment. Choosing a format does not touch it, so the checks come in pairs: before a move and
    // after it.
    void qualityListEnabling() {
        TFormFormat* d = gl->FormFormat;
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d));
        QVERIFY(!d->ComboBoxQJPG->isEnabled());  // although JPEG is chosen
        // The event has no button pressed. Qt passes such moves on only to a widget with mouse
        // tracking switched on, so GroupBox1 needs tracking for this test, just as it does for a
        // real mouse.
        auto move = [](QWidget* target, QPoint pos) {
            QMouseEvent e(QEvent::MouseMove, pos, target->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
            QApplication::sendEvent(target, &e);
        };
        // Over a radio button: nothing changes.
        move(d->RadioButtonFPNG, QPoint(3, 3));
        QVERIFY(!d->ComboBoxQJPG->isEnabled());
        // Over the box itself.
        move(d->GroupBox1, QPoint(250, 60));
        QVERIFY(d->ComboBoxQJPG->isEnabled());
        // Choosing PNG alone changes nothing; the next move over the box does.
        d->RadioButtonFPNG->setChecked(true);
        QVERIFY(d->ComboBoxQJPG->isEnabled());
        move(d->GroupBox1, QPoint(250, 60));
        QVERIFY(!d->ComboBoxQJPG->isEnabled());
        QCOMPARE(d->ComboBoxQJPG->currentText(), QStringLiteral("60"));  // kept while disabled
        d->close();
        QVERIFY(!d->isVisible());
    }

    // ---- source choice, start checks, output folder ----

    void sourceChoiceAndStartChecks() {
        // Start is refused three times for different reasons: no files and no folder, then files
        // without a folder in EditOut, then a folder without files. Each refusal adds the same
        // message, so the totals go 1, 2, 3.
        QTemporaryDir dir;
        const QString a = dir.filePath(QStringLiteral("photo.JpEg"));
        QFile f(a);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        gl->FlatButtonGoClick();
        QCOMPARE(ui->messages, QStringList{kNoFiles});

        ui->choices = {QStringList{a}, QStringList{}};
        gl->SpeedButtonInputClick();
        QCOMPARE(ui->lastTitle, QStringLiteral("Выберите файл или файлы для обработки"));
        QVERIFY(ui->lastMultiple);
        QCOMPARE(ui->lastFilters.size(), 11);
        QVERIFY(ui->lastFilters.front().startsWith(QStringLiteral("Все поддерживаемые файлы (*.[bB][mM][pP] ")));
        QVERIFY(ui->lastFilters.at(2).contains(QStringLiteral("*.[jJ][pP][eE][gG]")));
        // The field shows the folder of the chosen files, while SourceFiles() holds their full
        // paths.
        QCOMPARE(gl->EditInput->text(), dir.path());
        QCOMPARE(gl->SourceFiles(), QStringList{a});
        // Files chosen, no output folder confirmed yet.
        gl->FlatButtonGoClick();
        QCOMPARE(ui->messages.size(), 2);
        // Cancel: the old folder stays shown, the list is empty.
        gl->SpeedButtonInputClick();
        QCOMPARE(gl->EditInput->text(), dir.path());
        QVERIFY(gl->SourceFiles().isEmpty());
        gl->EditOut->setText(dir.path());
        gl->FlatButtonGoClick();
        QCOMPARE(ui->messages, QStringList(3, kNoFiles));
        // The filter matches any case of the extension.
        QRegularExpression re(QRegularExpression::wildcardToRegularExpression(QStringLiteral("*.[jJ][pP][eE][gG]")));
        QVERIFY(re.match(QStringLiteral("photo.JpEg")).hasMatch());
    }

    // Two things are followed side by side: the folder selected in the tree, which Options()
    // returns, and the text in EditOut, which changes only through BitBtnSelectPol. Closing with
    // the other button leaves them different.
    void outputFolderDialog() {
        TFormOutFolder* d = gl->FormOutFolder;
        QCOMPARE(d->ShellTreeViewPol->geometry(), QRect(8, 8, 233, 161));
        QCOMPARE(d->ShellTreeViewPol->indentation(), 19);
        const QString desktop = TFormOutFolder::DesktopFolder();
        d->show();
        QTest::mouseClick(d->BitBtnSelectPol, Qt::LeftButton);
        QVERIFY(!d->isVisible());
        QCOMPARE(gl->EditOut->text(), desktop);

        // Select a folder and close: the field keeps the old folder, the
        // batch writes into the new one.
        QDir(desktop).mkpath(QStringLiteral("out/inner"));
        const QString out = desktop + QStringLiteral("/out");
        d->show();
        // The folder has just been created and the tree may not know it yet, so the selection is
        // tried again until it succeeds or the time runs out. SelectFolder() can therefore be
        // called several times.
        QTRY_VERIFY(d->SelectFolder(out));
        QTest::mouseClick(d->BitBtnSelectClose, Qt::LeftButton);
        QCOMPARE(gl->EditOut->text(), desktop);
        QCOMPARE(QString::fromStdString(gl->Options().outputFolder), out);

        // The chosen folder is deleted: it stays the output folder (the
        // next write fails naming it), the field keeps showing it.
        d->show();
        QTRY_VERIFY(d->SelectFolder(out + QStringLiteral("/inner")));
        QTest::mouseClick(d->BitBtnSelectPol, Qt::LeftButton);
        QCOMPARE(gl->EditOut->text(), out + QStringLiteral("/inner"));
        // Removes "inner" together with "out", so both the chosen folder and its parent vanish
        // while the tree may be watching them.
        QVERIFY(QDir(out).removeRecursively());
        // Lets the event loop run so that the tree can react to the deletion. Checked at once, the
        // values could look right merely because nothing had been noticed yet.
        QTest::qWait(300);
        QCOMPARE(QString::fromStdString(gl->Options().outputFolder), out + QStringLiteral("/inner"));
        QCOMPARE(gl->EditOut->text(), out + QStringLiteral("/inner"));
    }

    void rightClickSelects() {
        TFormOutFolder* d = gl->FormOutFolder;
        const QString desktop = TFormOutFolder::DesktopFolder();
        QDir(desktop).mkpath(QStringLiteral("right"));
        d->show();
        QVERIFY(QTest::qWaitForWindowExposed(d));
        QTreeView* tree = d->ShellTreeViewPol;
        QModelIndex child;
        // Takes the first item under the root, then its first child, and keeps the child for
        // later. The expression is evaluated again until the child is there. It counts on the new
        // folder being the first entry, so the desktop must hold no folder that sorts before it.
        QTRY_VERIFY((child = tree->model()->index(0, 0, tree->model()->index(0, 0, tree->rootIndex()))).isValid());
        // An item under a collapsed parent has no place on screen, and visualRect() would give an
        // invalid rectangle. The short wait lets the tree finish its layout.
        tree->expand(child.parent());
        QTest::qWait(50);
        const QRect r = tree->visualRect(child);
        QVERIFY(r.isValid());
        // visualRect() speaks in viewport coordinates, so the click goes to the viewport and not
        // to the tree widget, whose origin may differ by its frame.
        QTest::mouseClick(tree->viewport(), Qt::RightButton, Qt::NoModifier, r.center());
        QCOMPARE(QString::fromStdString(gl->Options().outputFolder), desktop + QStringLiteral("/right"));
        d->close();
        QDir(desktop).rmdir(QStringLiteral("right"));
    }

    // ---- help and About ----

    void helpPage() {
        // The page is looked for beside the running program. A copy left there is removed first,
        // so the missing case is tested before the file is created for the second half. The link
        // ends up in ui, so no browser opens.
        const QString help = QCoreApplication::applicationDirPath() + QStringLiteral("/VelmaroHLP.html");
        QFile::remove(help);
        gl->N12Click();
        QCOMPARE(ui->messages, QStringList{QStringLiteral("Файл справки не найден!")});
        QFile f(help);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("<html></html>");
        f.close();
        gl->N12Click();
        QCOMPARE(ui->urls, QList<QUrl>{QUrl::fromLocalFile(help)});
        QFile::remove(help);
    }

    void aboutBox() {
        // Built without a parent and with its own maker data, so the expected texts do not depend
        // on what the program was built with. Its links still arrive in ui, although this box does
        // not belong to gl.
        TFormAbaut about(nullptr, TMakerInfo{QStringLiteral("Иван"), QStringLiteral("ivan@example.org"),
                                             QStringLiteral("https://example.org/v")});
        QCOMPARE(about.Label1->text(), QStringLiteral("Velmaro v4.1"));
        QCOMPARE(about.Label2->text(), QStringLiteral("Автор программы: Иван"));
        QCOMPARE(about.Label3->text(), QStringLiteral("email: ivan@example.org"));
        QCOMPARE(about.Label4->text(), QStringLiteral("Сайт программы: example.org/v"));
        about.show();
        QTest::mouseClick(about.Label3, Qt::LeftButton);
        QTest::mouseClick(about.Label4, Qt::LeftButton);
        QCOMPARE(ui->urls.size(), 2);
        QCOMPARE(ui->urls[0].scheme(), QStringLiteral("mailto"));
        // toString() shows the blank in the subject decoded; in the encoded form of the address it
        // would be %20.
        QCOMPARE(ui->urls[0].toString(), QStringLiteral("mailto:ivan@example.org?subject=Velmaro v4.1"));
        QCOMPARE(ui->urls[1], QUrl(QStringLiteral("https://example.org/v")));
        QTest::mouseClick(about.BitBtnCloseAbaut, Qt::LeftButton);
        QVERIFY(!about.isVisible());

        // A long address is shortened to fit the box; the link stays whole.
        const QString site = QStringLiteral("https://www.example.org/a/rather/long/path/to/velmaro");
        TFormAbaut longer(nullptr, TMakerInfo{QStringLiteral("A"), QStringLiteral("a@b.c"), site});
        // Every text stands clear of the panel's border.
        for (QLabel* l : std::initializer_list<QLabel*>{longer.Label1, longer.Label2, longer.Label3, longer.Label4,
                                                        about.Label2, about.Label4}) {
            // The text keeps 8 pixels free on both sides. right() is the last covered column, so
            // in a parent 200 wide it may be 191 at most, which leaves columns 192 to 199 free.
            QVERIFY2(l->geometry().left() >= 8, qPrintable(l->objectName()));
            QVERIFY2(l->geometry().right() <= l->parentWidget()->width() - 9, qPrintable(l->objectName()));
        }
        // The label may be cut short, so the tool tip carries the whole text, again without the
        // scheme.
        QCOMPARE(longer.Label4->toolTip(), QStringLiteral("Сайт программы: www.example.org/a/rather/long/path/to/velmaro"));
        // Called directly because this box is never shown. The link must be the full address,
        // whatever the label displays.
        longer.Label4Click();
        QCOMPARE(ui->urls.back(), QUrl(site));
    }
};

// The class with Q_OBJECT stands in a .cpp file, so the code moc generates for it is included
// below, after the class is complete. Without that include the program would not link.
VELMARO_GUI_TEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
