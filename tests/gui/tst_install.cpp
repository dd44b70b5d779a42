// Where the window program finds its help page: beside itself in the build
// tree, under share/velmaro/ of an installation (staged with DESTDIR, as
// the package installs it), and the message when the page is missing.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "dialogs/form_help.h"
#include "tests/gui/gui_test_support.h"

using namespace velmaro::gui;
using namespace velmaro::gui::test;

namespace {
// Installs the build into `root` as the package does (prefix /usr); the
// install's output when it fails.
QString StageInstall(const QString& root) {
    QProcess install;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), root);
    install.setProcessEnvironment(env);
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(VELMARO_CMAKE),
                  {QStringLiteral("--install"), QStringLiteral(VELMARO_BUILD_DIR), QStringLiteral("--prefix"),
                   QStringLiteral("/usr")});
    if (!install.waitForFinished(120000)) return QStringLiteral("cmake --install did not finish");
    if (install.exitStatus() != QProcess::NormalExit || install.exitCode() != 0)
        return QString::fromLocal8Bit(install.readAll());
    return {};
}

void Write(const QString& file) {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<html></html>");
}
}  // namespace

class TestInstall : public QObject {
    Q_OBJECT
    std::unique_ptr<TScriptedUi> ui;
    std::unique_ptr<TFormGl> gl;
    QTemporaryDir root;

private slots:
    void initTestCase() {
        QVERIFY(root.isValid());
        const QString error = StageInstall(root.path());
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void buildTree() {
        const QString bin = QStringLiteral(VELMARO_PROGRAM_DIR);
        QCOMPARE(FindHelpFile(bin), bin + QStringLiteral("/VelmaroHLP.html"));
    }

    void stagedInstall() {
        const QString bin = root.path() + QStringLiteral("/usr/bin");
        const QString installed = root.path() + QStringLiteral("/usr/share/velmaro/VelmaroHLP.html");
        QVERIFY(QFile::exists(installed));
        QVERIFY(!QFile::exists(bin + QStringLiteral("/VelmaroHLP.html")));
        QCOMPARE(FindHelpFile(bin), installed);
        // A page beside the program comes first.
        Write(bin + QStringLiteral("/VelmaroHLP.html"));
        QCOMPARE(FindHelpFile(bin), bin + QStringLiteral("/VelmaroHLP.html"));
        QVERIFY(QFile::remove(bin + QStringLiteral("/VelmaroHLP.html")));
    }

    void pageMissing() {
        const QString bin = root.path() + QStringLiteral("/usr/bin");
        QVERIFY(QFile::remove(root.path() + QStringLiteral("/usr/share/velmaro/VelmaroHLP.html")));
        QCOMPARE(FindHelpFile(bin), QString());
        // A folder that is there but holds no page is no page either.
        QVERIFY(QDir().mkpath(bin + QStringLiteral("/VelmaroHLP.html")));
        QCOMPARE(FindHelpFile(bin), QString());

        // This test program has no page beside it nor in ../share/velmaro/:
        // the help command says so and opens nothing.
        QCOMPARE(FindHelpFile(), QString());
        QVERIFY(OpenWindows(ui, gl));
        gl->N12Click();
        QCOMPARE(ui->messages, QStringList{QStringLiteral("Файл справки не найден!")});
        QVERIFY(ui->urls.isEmpty());
        CloseWindows(ui, gl);
    }
};

VELMARO_GUI_TEST_MAIN(TestInstall)
#include "tst_install.moc"
