// The agent's process-wide settings, in a child of this test that sets itself up as the host does:
// the application object runs on Qt's own event loop, and programs started afterwards (the browser
// that opens a download) inherit nothing of that choice.

#include "core/process_setup.h"

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <cstdio>
#include <optional>

using namespace kestrova;

namespace {

const char childVariable[] = "KESTROVA_TEST_PROCESS_SETUP_CHILD";

// Prints the event loop's class, then what a program started afterwards sees of QT_NO_GLIB.
int runAsTheHostDoes(int argc, char *argv[])
{
    const ProcessSetUp processSetUp = setUpProcess();
    QGuiApplication app(argc, argv);
    processSetUp.applicationCreated();
    std::printf("%s\n", QAbstractEventDispatcher::instance()->metaObject()->className());
    QProcess child;
    child.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo \"${QT_NO_GLIB-unset}\"")});
    if (!child.waitForFinished(10000))
        return 2;
    std::printf("%s", child.readAllStandardOutput().constData());
    return 0;
}

} // namespace

class ProcessSetupTest : public QObject
{
    Q_OBJECT

private slots:
    void childrenDoNotInheritTheEventLoopChoice_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("userSetting");
        QTest::addColumn<QByteArray>("childSees");
        QTest::newRow("not set") << std::optional<QByteArray>() << QByteArray("unset");
        QTest::newRow("the user's own choice stays") << std::optional<QByteArray>("0") << QByteArray("0");
    }
    void childrenDoNotInheritTheEventLoopChoice()
    {
        QFETCH(std::optional<QByteArray>, userSetting);
        QFETCH(QByteArray, childSees);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("QT_NO_GLIB"));
        if (userSetting)
            environment.insert(QStringLiteral("QT_NO_GLIB"), QString::fromLatin1(*userSetting));
        QProcess host;
        host.setProcessEnvironment(environment);
        host.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(host.waitForFinished(30000));
        QCOMPARE(host.exitCode(), 0);
        const QList<QByteArray> lines = host.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        // Any value, "0" included, turns GLib's loop off.
        QVERIFY2(!lines[0].contains("Glib"), lines[0].constData());
        QCOMPARE(lines[1], childSees);
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(childVariable))
        return runAsTheHostDoes(argc, argv);
    QCoreApplication app(argc, argv);
    ProcessSetupTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "process_setup_test.moc"
