// The agent's command line, with the agent itself: --help and --version answer with no display,
// and answering nothing leaves Qt Quick's accessibility in place for the window that follows.

#include "kestrova_version.h"
#include "ui/agent_command_line.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>

using namespace kestrova;

namespace {

// Set in a child of this test that starts as the agent does, with no option on its command line.
const char childVariable[] = "KESTROVA_TEST_COMMAND_LINE_CHILD";

// Prints whether the window that follows the command line's handling reaches assistive technology.
int startAsTheAgentDoes(int argc, char *argv[])
{
    answerInformationOptions(argc, argv);
    QGuiApplication app(argc, argv);
    QQuickWindow window;
    std::printf("%s\n", QAccessible::queryAccessibleInterface(&window) ? "accessible" : "not accessible");
    return 0;
}

const QString help = QStringLiteral(
    "Usage: %1 [options]\n"
    "Lets a Kestrova support engineer reach the GivEnergy inverters of this home network,\n"
    "read-only or with the write access that you grant. Start it without options to open its window.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Displays help on commandline options.\n"
    "  --help-all     Displays help including Qt specific options.\n"
    "  -v, --version  Displays version information.\n");

} // namespace

class AgentCommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void informationOptionsAnswerWithoutADisplay_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("expected");
        const QString agent = QStringLiteral(KESTROVA_AGENT_EXECUTABLE);
        QTest::newRow("--version") << "--version" << QStringLiteral("Kestrova Agent " KESTROVA_VERSION "\n");
        QTest::newRow("-v") << "-v" << QStringLiteral("Kestrova Agent " KESTROVA_VERSION "\n");
        QTest::newRow("--help") << "--help" << help.arg(agent);
        QTest::newRow("-h") << "-h" << help.arg(agent);
    }

    void informationOptionsAnswerWithoutADisplay()
    {
        QFETCH(QString, option);
        QFETCH(QString, expected);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(display));
        QProcess agent;
        agent.setProcessEnvironment(environment);
        agent.start(QStringLiteral(KESTROVA_AGENT_EXECUTABLE), {option});
        QVERIFY(agent.waitForFinished(10000));
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(agent.readAllStandardOutput()), expected);
    }

    // Qt Quick installs its accessibility factory as its library loads, before main; an application
    // object made and destroyed before the real one would clear it for good.
    void theWindowAfterTheCommandLineIsAccessible()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(child.readAllStandardOutput(), QByteArray("accessible\n"));
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(childVariable))
        return startAsTheAgentDoes(argc, argv);
    QCoreApplication app(argc, argv);
    AgentCommandLineTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "agent_command_line_test.moc"
