// One agent per user, with real processes: a second start of the agent itself signals the running
// one and ends, and a lock left by an agent that was killed does not keep the next one out.

#include "ui/single_instance.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>
#include <cstdio>

using namespace kestrova;

namespace {

// Set in a child of this test that only holds the lock of the folder it names, until killed.
const char holderVariable[] = "KESTROVA_TEST_HOLD_INSTANCE";

int holdTheLock(int argc, char *argv[], const QString &storageDirectory)
{
    QCoreApplication app(argc, argv);
    SingleInstance instance(storageDirectory);
    if (!instance.claim())
        return 3;
    std::fputs("holding\n", stdout);
    std::fflush(stdout);
    return app.exec();
}

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;

    QString storageDirectory() const { return m_root.path() + QStringLiteral("/kestrova-agent"); }

    // The agent itself, started against the temporary folder; as a second start it makes no window.
    QProcessEnvironment agentEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root.path());
        environment.insert(QStringLiteral("HOME"), m_root.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return environment;
    }

private slots:
    void init() { QVERIFY(m_root.isValid()); }

    void secondStartSignalsTheFirstAndEnds()
    {
        SingleInstance first(storageDirectory());
        QVERIFY(first.claim());
        QWindow window;
        first.raiseOnActivation(&window);
        QSignalSpy activated(&first, &SingleInstance::activationRequested);

        // In a network namespace of its own: an agent that failed to see the first would go on
        // to its update check, and nothing may leave this machine.
        if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("--map-root-user"),
                                                           QStringLiteral("true")}) != 0)
            QSKIP("No network namespace can be made here");
        QProcess second;
        second.setProcessEnvironment(agentEnvironment());
        second.start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("--map-root-user"),
                                                 QStringLiteral("--"), QStringLiteral(KESTROVA_AGENT_EXECUTABLE)});
        QVERIFY(second.waitForStarted());
        QVERIFY(activated.wait(10000));
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(activated.count(), 1);
        QVERIFY(window.isVisible());
    }

    void nextStartAfterTheFirstEndedRuns()
    {
        {
            SingleInstance first(storageDirectory());
            QVERIFY(first.claim());
        }
        SingleInstance next(storageDirectory());
        QVERIFY(next.claim());
    }

    void lockOfAKilledAgentIsTakenOver()
    {
        QProcess holder;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(holderVariable), storageDirectory());
        holder.setProcessEnvironment(environment);
        holder.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine(), QByteArray("holding\n"));

        SingleInstance whileItRuns(storageDirectory());
        QVERIFY(!whileItRuns.claim());

        holder.kill(); // leaves its lock file and its socket behind
        QVERIFY(holder.waitForFinished(10000));
        QVERIFY(QFileInfo::exists(storageDirectory() + QStringLiteral("/agent.lock")));
        SingleInstance next(storageDirectory());
        QVERIFY(next.claim());
        // The leftover socket was replaced: a later start reaches the new agent.
        QSignalSpy activated(&next, &SingleInstance::activationRequested);
        SingleInstance later(storageDirectory());
        QVERIFY(!later.claim());
        QVERIFY(activated.wait(5000));
    }

    // A socket path too long for the system still gives a name to meet at.
    void longFolderGetsAShortName()
    {
        const QString deep = QStringLiteral("/tmp/") + QString(200, QLatin1Char('x'));
        const QString name = SingleInstance::serverName(deep);
        QVERIFY(!name.contains(QLatin1Char('/')));
        QCOMPARE(name, SingleInstance::serverName(deep));
        QCOMPARE(SingleInstance::serverName(QStringLiteral("/tmp/a")), QStringLiteral("/tmp/a/agent.socket"));
    }
};

int main(int argc, char *argv[])
{
    if (const QString held = qEnvironmentVariable(holderVariable); !held.isEmpty())
        return holdTheLock(argc, argv, held);
    QGuiApplication app(argc, argv);
    SingleInstanceTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "single_instance_test.moc"
