// The settings file: defaults without it, the round trip, damaged records,
// a longer file's tail, unreadable and unwritable files, and the two ways
// of leaving the program.
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>

#include "dialogs/form_format.h"
#include "dialogs/form_logotip.h"
#include "dialogs/form_name.h"
#include "dialogs/form_outfolder.h"
#include "dialogs/form_size.h"
#include "dialogs/key_filter_edit.h"
#include "engine/settings_record.h"
#include "dialogs/settings_file.h"
#include "platform/errors.h"
#include "tests/gui/gui_test_support.h"

using namespace velmaro;
using namespace velmaro::gui;
using namespace velmaro::gui::test;

namespace {
// Spelled out here apart from the program's own SettingsFilePath(), so that path() can hold the
// two against each other.
QString SettingsPath() { return ConfigHome() + QStringLiteral("/velmaro/Setting.dat"); }

// A file that cannot be opened gives an empty array, the same as an empty file; a comparison with
// the 148 bytes of a record fails either way.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void WriteAll(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A QVERIFY would leave just this helper and let the test run on without its file, so a failed
    // open ends the whole program.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
}

// The record of the default options, to be edited byte by byte.
QByteArray DefaultRecord() {
    const auto r = EncodeSettingsRecord(JobOptions{});
    // The array takes its own copy of the bytes, so it outlives r.
    return QByteArray(reinterpret_cast<const char*>(r.data()), static_cast<int>(r.size()));
}

// Writes a text field: the length byte at `at`, the characters from at + 1. With lengthByte left
// at -1 the true length is stored; another value makes a length that disagrees with the text. For
// offset 78, 15 letters and 200, byte 78 becomes 200 and bytes 79 to 93 hold the letters. Later
// bytes keep their values. The caller keeps the text within its field: a 16th letter here would
// land on byte 94, the length byte of the next one.
void PutString(QByteArray& r, int at, const QByteArray& cp1251, int lengthByte = -1) {
    r[at] = static_cast<char>(lengthByte >= 0 ? lengthByte : cp1251.size());
    for (int i = 0; i < cp1251.size(); ++i) r[at + 1 + i] = cp1251[i];
}
}  // namespace

// Each test runs the real windows against a settings file in the test's configuration folder.
// init() empties the folder, the test may then plant a record, Start() opens the windows on it,
// and the outcome is read from gl->Options(), from the widgets and from ui->messages. CloseBox()
// is the way out that writes the record; N6Click() leaves without writing.
class TestSettings : public QObject {
    Q_OBJECT
    std::unique_ptr<TScriptedUi> ui;
    // Declared after ui, so it is destroyed first, the order cleanup() keeps as well.
    std::unique_ptr<TFormGl> gl;

    // The settings file must be in its place before this call. A failed check in here marks the
    // test as failed but returns to the caller, which goes on.
    void Start() {
        gl = MakeWindows();
        gl->show();
        // CloseBox() judges by visibility, so a window that never came up would pass for a closed
        // one.
        QVERIFY(QTest::qWaitForWindowExposed(gl.get()));
    }
    // Closes through the close box; true when the window closed.
    bool CloseBox() {
        // A close that the window refuses leaves it visible, which is how the tests see that
        // writing the record failed.
        gl->close();
        return !gl->isVisible();
    }

private slots:
    // Qt Test calls this before each test and each data row, so no row sees the file of the one
    // before.
    void init() {
        // If readOnlyFile() stopped half way, the file is still read-only; the write permission is
        // put back before the removal. With no file there, both calls just return false.
        QFile::setPermissions(SettingsPath(), QFile::ReadOwner | QFile::WriteOwner);
        QFile::remove(SettingsPath());
        // unwritableFolder() leaves a plain file under this name. On a folder the call fails, and
        // the next line removes it.
        QFile::remove(ConfigHome() + QStringLiteral("/velmaro"));
        // The folder itself goes too, since the first start is checked for not creating it.
        QDir(ConfigHome()).removeRecursively();
        ui = std::make_unique<TScriptedUi>();
    }
    // Runs after a failed test too, and several tests end with the window still open.
    void cleanup() {
        gl.reset();
        ui.reset();
    }

    void path() {
        QCOMPARE(SettingsFilePath(), SettingsPath());
    }

    void firstStartThenCloseWrites148Bytes() {
        Start();
        QVERIFY(ui->messages.isEmpty());
        QVERIFY(!QFileInfo::exists(ConfigHome()));  // the folder comes with the first write
        QVERIFY(CloseBox());
        // The whole record is compared, so the widgets must come up with the very values of a
        // default JobOptions.
        QCOMPARE(ReadAll(SettingsPath()), DefaultRecord());
        QVERIFY(ui->messages.isEmpty());
    }

    void exitThroughMenuWritesNothing() {
        Start();
        // Differs from the default JPEG, so a record written by mistake would not equal
        // DefaultRecord() below.
        gl->FormFormat->RadioButtonFPNG->setChecked(true);
        gl->N6Click();
        QVERIFY(!QFileInfo::exists(SettingsPath()));
        // With a file present, it stays as it was.
        WriteAll(SettingsPath(), DefaultRecord());
        gl->N6Click();
        QCOMPARE(ReadAll(SettingsPath()), DefaultRecord());
    }

    // Sets options away from their defaults, closes to write them, checks raw bytes, then starts
    // again and reads the options back.
    void roundTrip() {
        Start();
        gl->FormFormat->RadioButtonFPNG->setChecked(true);
        gl->FormFormat->ComboBoxFilter->setCurrentIndex(6);      // Mitchell
        gl->FormFormat->ComboBoxQJPG->setCurrentIndex(14);       // 90
        gl->FormName->RadioButtonNumPol->setChecked(true);
        gl->FormName->EditNewCifr->setText(QStringLiteral("100"));
        // The field holds 15 characters: the running program uses all 20, the file and the next
        // start have "abcdefghijklmno".
        gl->FormName->EditNNewName->setText(QStringLiteral("abcdefghijklmnopqrst"));  // 20 letters
        gl->FormName->EditPref->setText(QStringLiteral("отпуск"));
        gl->FormName->CheckBoxNoPred->setChecked(true);
        gl->FormSize->RadioButtonPropProc->setChecked(true);
        gl->FormSize->EditSProc->setText(QStringLiteral("25"));
        gl->FormLogotip->RadioButtonVL->setChecked(true);
        // The logo switch and the output folder are set only to show, after the second start, that
        // they do not come back.
        gl->FormLogotip->CheckBoxLogotip->setChecked(true);
        gl->FormOutFolder->SelectFolder(QDir::homePath());
        // Used in full while the program runs.
        QCOMPARE(gl->Options().newName, std::string("abcdefghijklmnopqrst"));
        QVERIFY(CloseBox());
        const QByteArray bytes = ReadAll(SettingsPath());
        QCOMPARE(bytes.size(), 148);
        // Byte 78 is the length, 79 to 93 the text. The prefix has its length at 110, so its six
        // letters start at 111, one byte each.
        QCOMPARE(bytes.at(78), char(15));
        QCOMPARE(bytes.mid(79, 15), QByteArray("abcdefghijklmno"));
        QCOMPARE(bytes.mid(111, 6), QByteArray("\xEE\xF2\xEF\xF3\xF1\xEA"));  // Windows-1251
        // The old windows go before new ones are made, so what the second start shows comes from
        // the file.
        gl.reset();

        Start();
        QVERIFY(ui->messages.isEmpty());
        const JobOptions o = gl->Options();
        QCOMPARE(o.format, OutputFormat::Png);
        QCOMPARE(gl->FormFormat->ComboBoxFilter->currentText(), QStringLiteral("Mitchell Filter"));
        QCOMPARE(gl->FormFormat->ComboBoxQJPG->currentText(), QStringLiteral("90"));
        QCOMPARE(o.naming, NamingRule::NumFrom);
        QCOMPARE(o.newCifr, std::string("100"));
        QCOMPARE(o.newName, std::string("abcdefghijklmno"));
        QCOMPARE(gl->FormName->EditPref->text(), QStringLiteral("отпуск"));
        QVERIFY(!o.warnBeforeReplace && o.replaceWithoutWarning);
        QCOMPARE(o.size, SizeRule::Percent);
        QCOMPARE(o.sProc, std::string("25"));
        QCOMPARE(o.corner, LogoCorner::TopLeft);
        // Not stored.
        QVERIFY(!o.logo);
        QCOMPARE(QString::fromStdString(o.outputFolder), TFormOutFolder::DesktopFolder());
        QVERIFY(gl->EditOut->text().isEmpty());
    }

    void longerFileKeepsItsTail() {
        QByteArray file = DefaultRecord();
        file[130] = 1;  // BMP as well as JPEG: the later in the loading order (JPEG) wins
        QByteArray tail(52, 0);
        // The values run from 0xA0 to 0xD3, all different, so a shifted or cleared tail would
        // show.
        for (int i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>(0xA0 + i);
        WriteAll(SettingsPath(), file + tail);
        Start();
        QVERIFY(ui->messages.isEmpty());
        QCOMPARE(gl->Options().format, OutputFormat::Jpg);
        gl->FormFormat->RadioButtonFTGA->setChecked(true);
        QVERIFY(CloseBox());
        const QByteArray after = ReadAll(SettingsPath());
        // 148 bytes of record and 52 of tail: the close neither cuts the file nor adds to it.
        QCOMPARE(after.size(), 200);
        QCOMPARE(after.mid(148), tail);
        // Byte 131 marks TGA and byte 128 JPEG; the pair proves that the record in front of the
        // tail was rewritten.
        QCOMPARE(after.at(131), char(1));
        QCOMPARE(after.at(128), char(0));
    }

    void shortFileKeepsDefaults() {
        QByteArray bad = DefaultRecord().left(100);
        bad[0] = 1;  // would choose "no size" if applied
        WriteAll(SettingsPath(), bad);
        Start();
        QCOMPARE(ui->messages, QStringList{QStringLiteral("Read beyond end of file")});
        // Byte 0 was read within the 100 bytes there are, yet has no effect: a short record is
        // dropped as a whole.
        QCOMPARE(gl->Options().size, SizeRule::Pixels);
        QVERIFY(CloseBox());
        // The error at the start does not block the close, which replaces the short file by a full
        // record.
        QCOMPARE(ReadAll(SettingsPath()), DefaultRecord());
    }

    void readOnlyFile() {
        if (::geteuid() == 0) QSKIP("the superuser may write any file");
        QByteArray rec = DefaultRecord();
        rec[133] = 1;  // PNG, if it were applied
        WriteAll(SettingsPath(), rec);
        QFile::setPermissions(SettingsPath(), QFile::ReadOwner);
        Start();
        QCOMPARE(ui->messages.size(), 1);
        QCOMPARE(ui->messages[0], QStringLiteral("File access denied"));
        // The owner may read this file, but it is refused at the start all the same, and nothing
        // of it is applied.
        QCOMPARE(gl->Options().format, OutputFormat::Jpg);
        // Writing fails too: the window stays open.
        QVERIFY(!CloseBox());
        QCOMPARE(ui->messages.size(), 2);
        QFile::setPermissions(SettingsPath(), QFile::ReadOwner | QFile::WriteOwner);
        // The same window closes once the file can be written, so a failed close can be tried
        // again.
        QVERIFY(CloseBox());
    }

    void unopenableFile() {
        // A folder in the file's place cannot be opened as the record file,
        // whoever runs the test.
        QDir().mkpath(SettingsPath());
        Start();
        QCOMPARE(ui->messages.size(), 1);
        QCOMPARE(ui->messages[0], QStringLiteral("File access denied"));
        QVERIFY(!CloseBox());
        QCOMPARE(ui->messages.size(), 2);
        QVERIFY(gl->isVisible());
        // With the folder gone the next close creates the file afresh.
        QDir(SettingsPath()).removeRecursively();
        QVERIFY(CloseBox());
        QCOMPARE(ReadAll(SettingsPath()).size(), 148);
    }

    void unwritableFolder() {
        // The configuration folder cannot be created: the close is
        // abandoned with the error, and the menu still ends the program.
        QDir().mkpath(ConfigHome());
        WriteAll(ConfigHome() + QStringLiteral("/velmaro"), "not a folder");
        Start();
        QVERIFY(!CloseBox());
        QCOMPARE(ui->messages.size(), 1);
        // This message names the file, unlike the "File access denied" of the two tests above.
        QVERIFY(ui->messages[0].contains(QStringLiteral("Setting.dat")));
        QVERIFY(gl->isVisible());
    }

    // Each row is the default record with a few bytes changed; the columns after it are the
    // expected options, with enums as int. A row's unchanged columns repeat the defaults.
    void damagedRecords_data() {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("naming");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("corner");
        QTest::addColumn<bool>("warn");
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("quality");
        const QByteArray base = DefaultRecord();
        // Takes pairs of offset and value and works on a copy, so the rows do not affect each
        // other.
        auto with = [&](std::initializer_list<std::pair<int, int>> bytes) {
            QByteArray r = base;
            for (auto [at, v] : bytes) r[at] = static_cast<char>(v);
            return r;
        };
        const int jpg = int(OutputFormat::Jpg), thumb = int(NamingRule::AddThumb), px = int(SizeRule::Pixels),
                  bl = int(LogoCorner::BottomLeft);
        QTest::newRow("defaults") << base << jpg << thumb << px << bl << true << 5 << 8;
        // Two marks: the later in the loading order stays checked.
        QTest::newRow("two formats: BMP then PNG") << with({{128, 0}, {130, 1}, {133, 1}}) << int(OutputFormat::Png)
                                                   << thumb << px << bl << true << 5 << 8;
        // Byte 128 keeps its default JPEG mark. JPEG wins although its byte comes before GIF's, so
        // the loading order is not the byte order.
        QTest::newRow("two formats: GIF and JPG") << with({{129, 1}}) << jpg << thumb << px << bl << true << 5 << 8;
        QTest::newRow("two names: Pref and NoCh") << with({{72, 0}, {76, 1}, {77, 1}}) << jpg << int(NamingRule::Prefix)
                                                  << px << bl << true << 5 << 8;
        QTest::newRow("two sizes: User and Mm") << with({{1, 0}, {2, 1}, {5, 1}}) << jpg << thumb
                                                << int(SizeRule::Millimetres) << bl << true << 5 << 8;
        QTest::newRow("two corners") << with({{144, 1}, {146, 1}, {147, 0}}) << jpg << thumb << px
                                     << int(LogoCorner::BottomRight) << true << 5 << 8;
        // No mark: nothing checked.
        QTest::newRow("no format") << with({{128, 0}}) << int(OutputFormat::None) << thumb << px << bl << true << 5 << 8;
        QTest::newRow("no name rule") << with({{72, 0}}) << jpg << int(NamingRule::None) << px << bl << true << 5 << 8;
        QTest::newRow("no size rule") << with({{1, 0}}) << jpg << thumb << int(SizeRule::None) << bl << true << 5 << 8;
        QTest::newRow("no corner") << with({{147, 0}}) << jpg << thumb << px << int(LogoCorner::None) << true << 5 << 8;
        // The overwrite pair ends complementary.
        QTest::newRow("both overwrite flags") << with({{126, 1}, {127, 1}}) << jpg << thumb << px << bl << false << 5 << 8;
        // In these rows byte 127 decides: set, even to 2, it means replacing without a warning; at
        // 0 the warning stays, whatever byte 126 says.
        QTest::newRow("no overwrite flag") << with({{126, 0}, {127, 0}}) << jpg << thumb << px << bl << true << 5 << 8;
        QTest::newRow("flag byte 2") << with({{126, 0}, {127, 2}}) << jpg << thumb << px << bl << false << 5 << 8;
        // An index outside its list leaves no selection.
        QTest::newRow("filter 7") << with({{136, 7}}) << jpg << thumb << px << bl << true << -1 << 8;
        // The index is a 32-bit number, so -1 takes four bytes of 0xFF.
        QTest::newRow("filter -1") << with({{136, 0xFF}, {137, 0xFF}, {138, 0xFF}, {139, 0xFF}}) << jpg << thumb << px
                                   << bl << true << -1 << 8;
        QTest::newRow("quality 17") << with({{140, 17}}) << jpg << thumb << px << bl << true << 5 << -1;
        // The lowest byte comes first and keeps its default 8, so the index is 0x40000008.
        QTest::newRow("quality huge") << with({{143, 0x40}}) << jpg << thumb << px << bl << true << 5 << -1;
        // The first filter and the last quality are still valid; 17 above is the first quality
        // index outside the list.
        QTest::newRow("filter 0, quality 16") << with({{136, 0}, {140, 16}}) << jpg << thumb << px << bl << true << 0 << 16;
    }
    void damagedRecords() {
        QFETCH(QByteArray, record);
        QFETCH(int, format);
        QFETCH(int, naming);
        QFETCH(int, size);
        QFETCH(int, corner);
        QFETCH(bool, warn);
        QFETCH(int, filter);
        QFETCH(int, quality);
        WriteAll(SettingsPath(), record);
        Start();
        // Contradictory marks and bad indexes are mended silently; only a record that cannot be
        // read in full or opened gives a message.
        QVERIFY(ui->messages.isEmpty());
        const JobOptions o = gl->Options();
        QCOMPARE(int(o.format), format);
        QCOMPARE(int(o.naming), naming);
        QCOMPARE(int(o.size), size);
        QCOMPARE(int(o.corner), corner);
        QCOMPARE(o.warnBeforeReplace, warn);
        QCOMPARE(o.replaceWithoutWarning, !warn);
        QCOMPARE(gl->FormName->CheckBoxPred->isChecked(), warn);
        QCOMPARE(gl->FormName->CheckBoxNoPred->isChecked(), !warn);
        QCOMPARE(o.filterIndex, filter);
        QCOMPARE(o.qualityIndex, quality);
        if (quality < 0) QCOMPARE(o.QualityItemText(), std::string());
        // The radio buttons agree with what the options say.
        int checkedFormats = 0;
        // isChecked() adds 0 or 1, so two buttons left checked by two marks would be counted as 2.
        for (QRadioButton* b : gl->FormFormat->findChildren<QRadioButton*>()) checkedFormats += b->isChecked();
        QCOMPARE(checkedFormats, format == int(OutputFormat::None) ? 0 : 1);
    }

    void strings_data() {
        QTest::addColumn<int>("offset");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("lengthByte");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::newRow("name, 15 of 15") << 78 << QByteArray("abcdefghijklmno") << -1 << "EditNNewName"
                                        << "abcdefghijklmno";
        // The length byte is limited to the field's 15 characters; taken as it stands, 200 would
        // run on into the fields behind.
        QTest::newRow("name length byte 200 cut to 15") << 78 << QByteArray("abcdefghijklmno") << 200 << "EditNNewName"
                                                        << "abcdefghijklmno";
        QTest::newRow("Cyrillic prefix") << 110 << QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2") << -1 << "EditPref"
                                         << QStringLiteral("Привет");
        // All six characters must reach the edit: a stored text is not cut to what may be typed.
        QTest::newRow("size text longer than typed limit") << 6 << QByteArray("123456") << -1 << "EditSMaks"
                                                           << "123456";
        QTest::newRow("size length byte 255 cut to 10") << 6 << QByteArray("1234567890") << 255 << "EditSMaks"
                                                        << "1234567890";
        QTest::newRow("empty cifr") << 94 << QByteArray() << 0 << "EditNewCifr" << "";
    }
    void strings() {
        QFETCH(int, offset);
        QFETCH(QByteArray, bytes);
        QFETCH(int, lengthByte);
        QFETCH(QString, field);
        QFETCH(QString, text);
        QByteArray r = DefaultRecord();
        PutString(r, offset, bytes, lengthByte);
        WriteAll(SettingsPath(), r);
        Start();
        QVERIFY(ui->messages.isEmpty());
        // The edit is looked up by object name among everything below the main window, so the
        // field column must match that name exactly.
        QCOMPARE(gl->findChild<TKeyFilterEdit*>(field)->text(), text);
    }

    void characterWithoutByte() {
        // A character without a byte is stored as "?".
        Start();
        gl->FormName->EditPref->setText(QStringLiteral("a中b"));
        QVERIFY(CloseBox());
        // The length stays 3, as the replaced character still takes one byte. The literal is split
        // because "\x03a" would be read as the single byte 0x3A.
        QCOMPARE(ReadAll(SettingsPath()).mid(110, 4), QByteArray("\x03" "a?b"));
    }
};

// The class with Q_OBJECT stands in a .cpp file, so its moc output has to be included after it.
VELMARO_GUI_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
