// The batch as the window runs it: start, progress and its reset, the
// continue and replace questions, numbering, errors that end the batch,
// options changed during the batch, leaving the program meanwhile, and a
// metafile drawn by the player the program links.
// The batch steps are the engine's; these tests skip themselves while the
// engine in this build is still the stand-in that fails every file.
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QMenuBar>
#include <QProgressBar>
#include <QRadioButton>
#include <QSignalSpy>

#include "dialogs/form_format.h"
#include "dialogs/form_logotip.h"
#include "dialogs/form_name.h"
#include "dialogs/form_outfolder.h"
#include "dialogs/form_size.h"
#include "dialogs/key_filter_edit.h"
#include "engine/batch.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/wmf_builder.h"

using namespace velmaro;
using namespace velmaro::gui;
using namespace velmaro::gui::test;

namespace {
// Compared in full with the questions the scripted services recorded, so a change of wording in
// the program must be made here too.
const QString kContinue = QStringLiteral("Продолжить обработку других файлов?");
const QString kReplace = QStringLiteral("Файл существует! Заменить?");

// True when the engine of this build really runs batches.
bool EngineAvailable() {
    struct Probe : BatchHost {
        bool placeholder = false;
        JobOptions Options() override { return {}; }
        void Message(const std::string&) override {}
        bool Question(const std::string&) override { return false; }
        void Error(const std::string&) override {}
        void Warning(const std::string&) override {}
        void ProcessEvents() override {}
        void Progress(int) override {}
        void Report(const FileReport& r) override {
            if (r.reason.find("not available in this build") != std::string::npos) placeholder = true;
        }
    } probe;
    TBatch batch(probe);
    // The path leads to no image, so nothing is converted and the reason in the report is what
    // decides. The batch works through `probe`, which is declared first and therefore outlives it.
    batch.ResizeImage({"/nonexistent/velmaro-probe.bmp"});
    return !probe.placeholder;
}

// Writes BMP whatever the suffix of the path. A failure aborts the whole test program through
// qFatal, since no test could mean anything without its sources.
void MakeImage(const QString& path, int w, int h, QRgb colour) {
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(colour);
    if (!img.save(path, "BMP")) qFatal("cannot write %s", qPrintable(path));
}

// File names sorted by name, without folders. Comparing the full list also proves that no
// unexpected file was written.
QStringList Listing(const QString& folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}
}  // namespace

// init builds new windows, sources and an empty output folder for each test function and for each
// data row, so the tests do not depend on their order. The scripted `ui` supplies the answers and
// file choices a user would give, and records the messages, questions and errors for the checks.
class TestBatch : public QObject {
    Q_OBJECT
    std::unique_ptr<TScriptedUi> ui;
    std::unique_ptr<TFormGl> gl;
    std::unique_ptr<QTemporaryDir> src;
    QString out;

    // Chooses the sources through the source dialog and the output folder
    // through the folder dialog, as the user would.
    void Choose(const QStringList& names) {
        QStringList paths;
        for (const QString& n : names) paths << src->filePath(n);
        // Queued before the click, because the click handler asks for the files at once. A failing
        // check further down leaves just this helper; the calling test goes on with its next line.
        ui->choices.push_back(paths);
        gl->SpeedButtonInputClick();
        QVERIFY(gl->FormOutFolder->SelectFolder(out));
        gl->FormOutFolder->BitBtnSelectPolClick();
        QCOMPARE(gl->EditOut->text(), out);
    }

private slots:
    void initTestCase() {
        // A skip in initTestCase skips the test functions of the whole class.
        if (!EngineAvailable()) QSKIP("the batch engine of this build is the stand-in that fails every file");
    }
    void init() {
        // Removed before the windows open, so that options saved by an earlier test are not
        // loaded. It also lets the tests on leaving the program tell whether the file was written
        // by their own run.
        QFile::remove(ConfigHome() + QStringLiteral("/velmaro/Setting.dat"));
        QVERIFY(OpenWindows(ui, gl));
        src = std::make_unique<QTemporaryDir>();
        MakeImage(src->filePath(QStringLiteral("a.bmp")), 40, 30, qRgb(200, 10, 10));
        MakeImage(src->filePath(QStringLiteral("b.bmp")), 30, 40, qRgb(10, 200, 10));
        MakeImage(src->filePath(QStringLiteral("c.bmp")), 20, 20, qRgb(10, 10, 200));
        QFile bad(src->filePath(QStringLiteral("bad.bmp")));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        // Starts with the BMP signature "BM", but what follows is no valid header, so the file can
        // be opened and fails at decoding.
        bad.write("BM this is no bitmap");
        bad.close();
        out = TFormOutFolder::DesktopFolder() + QStringLiteral("/out");
        // Emptied and made again, so that Listing shows the files of this test alone.
        QDir(out).removeRecursively();
        QVERIFY(QDir().mkpath(out));
        // BMP output at the source's size keeps the tests independent of
        // the resampler and fast.
        gl->FormFormat->RadioButtonFBMP->setChecked(true);
        gl->FormSize->RadioButtonNoSize->setChecked(true);
    }
    void cleanup() {
        CloseWindows(ui, gl);
        src.reset();
        QDir(out).removeRecursively();
    }

    void threeFilesMoveTheBar() {
        Choose({"a.bmp", "b.bmp", "c.bmp"});
        // The spy is attached before the start, or the first steps of the bar would be missed.
        QSignalSpy bar(gl->ProgressBar1, &QProgressBar::valueChanged);
        // Pending events are handled during the batch: the panel is off,
        // the menu is live.
        bool sawRunning = false;
        // A timer with interval 0 fires whenever events are handled. FlatButtonGoClick returns
        // after the batch is done, so the lambda can see BatchRunning only when the batch itself
        // lets events through; sawRunning proves that it did.
        QTimer probe;
        connect(&probe, &QTimer::timeout, this, [&] {
            if (gl->BatchRunning()) {
                sawRunning = true;
                QVERIFY(!gl->Panel1->isEnabled());
                QVERIFY(gl->menuBar()->isEnabled());
            }
        });
        probe.start(0);
        gl->FlatButtonGoClick();
        probe.stop();
        QVERIFY(sawRunning);
        QVERIFY(gl->Panel1->isEnabled());
        QCOMPARE(Listing(out), (QStringList{"a_thumb.bmp", "b_thumb.bmp", "c_thumb.bmp"}));
        QVERIFY(ui->messages.isEmpty() && ui->questions.isEmpty() && ui->errors.isEmpty());
        QList<int> values;
        for (const auto& args : bar) values << args.at(0).toInt();
        // Whole percentages of the files done: 100/3 gives 33, 200/3 gives 66, 300/3 gives 100.
        QCOMPARE(values, (QList<int>{33, 66, 100}));
        QCOMPARE(gl->ProgressBar1->value(), 100);
        // The bar still shows 100 when the click returns. The reset comes later from the event
        // loop, which the TRY macro keeps running for up to two seconds, and Timer1 must have
        // stopped by then.
        QTRY_COMPARE_WITH_TIMEOUT(gl->ProgressBar1->value(), 0, 2000);
        QVERIFY(!gl->Timer1->isActive());
    }

    void continueQuestion_data() {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("written");
        // Numbers start at 7: a.bmp becomes 7, bad.bmp takes 8 without a file, c.bmp becomes 9.
        // The answer no ends the batch before c.bmp, so 7 stands alone.
        QTest::newRow("yes") << true << QStringList{"7.bmp", "9.bmp"};
        QTest::newRow("no") << false << QStringList{"7.bmp"};
    }
    void continueQuestion() {
        QFETCH(bool, answer);
        QFETCH(QStringList, written);
        gl->FormName->RadioButtonNumPol->setChecked(true);
        gl->FormName->EditNewCifr->setText(QStringLiteral("7"));
        Choose({"a.bmp", "bad.bmp", "c.bmp"});
        // One answer for the one question expected; it is set before the start because the
        // question comes up inside the click.
        ui->answers = {answer};
        gl->FlatButtonGoClick();
        QCOMPARE(ui->messages, QStringList{QStringLiteral("Невозможно загрузить файл bad.bmp!")});
        QCOMPARE(ui->questions, QStringList{kContinue});
        // The failed file used up the number 8.
        QCOMPARE(Listing(out), written);
        QVERIFY(gl->Panel1->isEnabled());
    }

    void numberingFromSeven() {
        gl->FormName->RadioButtonNumPol->setChecked(true);
        gl->FormName->EditNewCifr->setText(QStringLiteral("7"));
        Choose({"a.bmp", "b.bmp", "c.bmp"});
        gl->FlatButtonGoClick();
        QCOMPARE(Listing(out), (QStringList{"7.bmp", "8.bmp", "9.bmp"}));
        // b.bmp is the one source of 30 by 40, so this size shows that the second number went to
        // the second file chosen.
        QCOMPARE(QImage(out + QStringLiteral("/8.bmp")).size(), QSize(30, 40));
    }

    void metafileIsDrawn() {
        // A 20 by 10 canvas filled by one rectangle with a blue brush. No pen is selected, so the
        // default black pen draws the outline: (10, 5) lies inside and is blue, (0, 0) lies on the
        // outline and is black.
        const auto wmf = velmaro::test::Wmf::Canvas(20, 10).Brush(0, RGBColor(0, 0, 255)).Select(0).Rectangle(0, 0, 20, 10).Build();
        QFile file(src->filePath(QStringLiteral("m.wmf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(wmf.data()), static_cast<qint64>(wmf.size()));
        file.close();
        Choose({"m.wmf"});
        gl->FlatButtonGoClick();
        // Prints the recorded messages on failure, which tells why the metafile was not loaded.
        QVERIFY2(ui->messages.isEmpty(), qPrintable(ui->messages.join(QStringLiteral("; "))));
        const QImage drawn(out + QStringLiteral("/m_thumb.bmp"));
        QCOMPARE(drawn.size(), QSize(20, 10));
        QCOMPARE(drawn.pixel(10, 5), qRgb(0, 0, 255));
        QCOMPARE(drawn.pixel(0, 0), qRgb(0, 0, 0));  // the pen's edge
    }

    void oneFileFailureAsksNothing() {
        Choose({"bad.bmp"});
        gl->FlatButtonGoClick();
        // The load failure is still reported, but with no file left to go on with, the continue
        // question is left out.
        QCOMPARE(ui->messages.size(), 1);
        QVERIFY(ui->questions.isEmpty());
        QVERIFY(Listing(out).isEmpty());
    }

    void replaceQuestion_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    void replaceQuestion() {
        QFETCH(bool, answer);
        QFile old(out + QStringLiteral("/a_thumb.bmp"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        // Text that does not decode as an image. Whether a_thumb.bmp loads afterwards therefore
        // tells a replaced file from one left alone.
        old.write("old");
        old.close();
        Choose({"a.bmp", "b.bmp"});
        ui->answers = {answer};
        gl->FlatButtonGoClick();
        QCOMPARE(ui->questions, QStringList{kReplace});
        // The names are the same for both answers: after a no, a.bmp is passed over and b.bmp is
        // still written. The next check looks at the content.
        QCOMPARE(Listing(out), (QStringList{"a_thumb.bmp", "b_thumb.bmp"}));
        const QImage replaced(out + QStringLiteral("/a_thumb.bmp"));
        QCOMPARE(!replaced.isNull(), answer);
        // Without the warning an existing file is replaced silently.
        ui->questions.clear();
        // The row "no" carries the weight here: its a_thumb.bmp still holds the text "old", so an
        // image afterwards proves the silent replacement. In the row "yes" the file is an image
        // already.
        gl->FormName->CheckBoxNoPred->setChecked(true);
        Choose({"a.bmp"});
        gl->FlatButtonGoClick();
        QVERIFY(ui->questions.isEmpty());
        QVERIFY(!QImage(out + QStringLiteral("/a_thumb.bmp")).isNull());
    }

    void badNumberEndsTheBatch() {
        gl->FormName->RadioButtonNumPol->setChecked(true);
        // Not a whole number, so no file name can be made from it. Two files are chosen but one
        // error is expected: the batch ends at the first and does not repeat the error for the
        // second.
        gl->FormName->EditNewCifr->setText(QStringLiteral("1.5"));
        Choose({"a.bmp", "b.bmp"});
        gl->FlatButtonGoClick();
        QCOMPARE(ui->errors.size(), 1);
        QVERIFY(Listing(out).isEmpty());
        QVERIFY(gl->Panel1->isEnabled());
        // The bar has to return to zero after a batch that ended with an error as well.
        QTRY_COMPARE_WITH_TIMEOUT(gl->ProgressBar1->value(), 0, 2000);
    }

    void deletedOutputFolder() {
        const QString gone = out + QStringLiteral("/gone");
        // The folder must exist while it is chosen and be gone at the start, which is why Choose,
        // with its fixed `out`, is not used here.
        QVERIFY(QDir().mkpath(gone));
        QStringList paths{src->filePath(QStringLiteral("a.bmp"))};
        ui->choices.push_back(paths);
        gl->SpeedButtonInputClick();
        // Tried repeatedly with events handled in between, as the tree may learn of the new folder
        // a little later.
        QTRY_VERIFY(gl->FormOutFolder->SelectFolder(gone));
        gl->FormOutFolder->BitBtnSelectPolClick();
        QVERIFY(QDir(gone).removeRecursively());
        // Lets the event loop deliver the removal to the folder tree before the batch starts.
        QTest::qWait(200);
        gl->FlatButtonGoClick();
        QCOMPARE(ui->errors.size(), 1);
        QVERIFY2(ui->errors[0].contains(gone), qPrintable(ui->errors[0]));
        QVERIFY(gl->Panel1->isEnabled());
        // Nothing else broke: after choosing an existing folder it works.
        ui->errors.clear();
        // The sources chosen above are kept, so a new output folder is enough for the second run.
        QVERIFY(gl->FormOutFolder->SelectFolder(out));
        gl->FormOutFolder->BitBtnSelectPolClick();
        gl->FlatButtonGoClick();
        QVERIFY(ui->errors.isEmpty());
        QCOMPARE(Listing(out), QStringList{"a_thumb.bmp"});
    }

    void optionsChangedDuringTheBatch() {
        Choose({"a.bmp", "bad.bmp", "c.bmp"});
        // bad.bmp stands in the middle so that the continue question comes up while c.bmp is still
        // waiting. onQuestion runs at that moment, inside the batch, and is the test's way to act
        // halfway through.
        ui->answers = {true};
        int starts = 0;
        ui->onQuestion = [&](const QString&) {
            // A second start during the batch does nothing.
            gl->FlatButtonGoClick();
            // Taken right after the second start. A batch started there would meet bad.bmp again
            // and add another message, making this 2.
            starts = ui->messages.size();
            // The name dialog opened from the menu during the batch runs its
            // own event loop; its change applies to the remaining files.
            QTimer::singleShot(0, gl.get(), [&] {
                gl->FormName->RadioButtonNoCh->setChecked(true);
                gl->FormName->close();
            });
            // Blocks in the dialog's event loop until the timer set above closes the dialog; set
            // after this line, the timer would come too late.
            gl->N8->trigger();
        };
        gl->FlatButtonGoClick();
        QCOMPARE(starts, 1);  // only the load message of bad.bmp
        // a.bmp was written under the old naming before the question, c.bmp under the naming
        // picked during it.
        QCOMPARE(Listing(out), (QStringList{"a_thumb.bmp", "c.bmp"}));
    }

    void closeDuringTheBatch() {
        Choose({"a.bmp", "bad.bmp", "c.bmp"});
        ui->answers = {true};
        const QString settings = ConfigHome() + QStringLiteral("/velmaro/Setting.dat");
        // Noted inside the question and checked after the batch, because both values change once
        // the batch returns or say nothing later on.
        bool writtenAtOnce = false, stillOpen = false;
        ui->onQuestion = [&](const QString&) {
            gl->close();
            // init removed the settings file, so a file of the full size must come from the close
            // just called. A missing file has size 0 here and fails the check.
            writtenAtOnce = QFileInfo(settings).size() == 148;
            stillOpen = gl->isVisible();
        };
        gl->FlatButtonGoClick();
        QVERIFY(writtenAtOnce);
        QVERIFY(stillOpen);
        QVERIFY(!gl->isVisible());  // closed once the batch returned
        // Closing does not cut the batch short: c.bmp is still converted after the question.
        QCOMPARE(Listing(out), (QStringList{"a_thumb.bmp", "c_thumb.bmp"}));
    }

    void exitDuringTheBatch() {
        Choose({"a.bmp", "bad.bmp", "c.bmp"});
        ui->answers = {true};
        ui->onQuestion = [&](const QString&) { gl->N6->trigger(); };
        // Started from a timer, because leaving the program acts on a running event loop. Called
        // directly, the batch would be over before exec began, and there would be no loop to
        // leave.
        QTimer::singleShot(0, gl.get(), [&] { gl->FlatButtonGoClick(); });
        QTimer guard;  // ends a hung run
        guard.setSingleShot(true);
        // Exit code 1 makes the comparison with 0 below fail, so a program that does not quit
        // turns into a failed test and not an endless one.
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        guard.start(10000);
        QCOMPARE(QApplication::exec(), 0);
        QCOMPARE(Listing(out), (QStringList{"a_thumb.bmp", "c_thumb.bmp"}));
        // Leaving this way saves no settings, unlike closing the window in closeDuringTheBatch.
        QVERIFY(!QFileInfo::exists(ConfigHome() + QStringLiteral("/velmaro/Setting.dat")));
    }
};

VELMARO_GUI_TEST_MAIN(TestBatch)
#include "tst_batch.moc"
