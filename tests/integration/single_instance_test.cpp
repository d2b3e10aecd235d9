// One agent per user, with real processes: a second start of the agent itself signals the running
// one and ends, or says on screen that it does not answer; a lock that no running agent holds (left
// by an agent that was killed, or by another host) does not keep the next one out; and later starts
// meet the running agent in a folder no other user can enter.

#include "single_instance.h"
#include "ui/unreachable_agent_notice.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>
#include <cstdio>
#include <sys/file.h>
#include <sys/stat.h>

using namespace kestrova;

namespace {

// Set in a child of this test that only holds the lock of the folder it names, until killed.
const char holderVariable[] = "KESTROVA_TEST_HOLD_INSTANCE";

// Sets an environment variable (unsets it for a null value) until destroyed.
class EnvironmentChange
{
public:
    EnvironmentChange(const char *name, const QString &value)
        : m_name(name), m_before(qgetenv(name)), m_wasSet(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, QFile::encodeName(value));
    }
    ~EnvironmentChange()
    {
        if (m_wasSet)
            qputenv(m_name, m_before);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    QByteArray m_before;
    bool m_wasSet;
};

QStringList entries(const QString &directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

int holdTheLock(int argc, char *argv[], const QString &storageDirectory)
{
    QCoreApplication app(argc, argv);
    SingleInstance instance(storageDirectory);
    if (instance.claim() != SingleInstance::Claim::thisAgent)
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

    // In a network namespace of its own: an agent that failed to see the first would go on to its
    // update check, and nothing may leave this machine.
    static bool networkNamespacesWork()
    {
        return QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("--map-root-user"),
                                                             QStringLiteral("true")}) == 0;
    }

    static void startAgent(QProcess &agent, const QProcessEnvironment &environment)
    {
        agent.setProcessEnvironment(environment);
        agent.start(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("--map-root-user"),
                                                QStringLiteral("--"), QStringLiteral(KESTROVA_AGENT_EXECUTABLE)});
    }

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
        QCOMPARE(first.claim(), SingleInstance::Claim::thisAgent);
        QWindow window;
        first.raiseOnActivation(&window);
        QSignalSpy activated(&first, &SingleInstance::activationRequested);

        if (!networkNamespacesWork())
            QSKIP("No network namespace can be made here");
        QProcess second;
        startAgent(second, agentEnvironment());
        QVERIFY(second.waitForStarted());
        QVERIFY(activated.wait(10000));
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(activated.count(), 1);
        QVERIFY(window.isVisible());
    }

    // The lock is taken but nothing answers on the socket (an agent that hangs, or whose socket
    // was removed): a later start says so on screen instead of ending with nothing shown.
    void anAgentThatDoesNotAnswerIsReported()
    {
        QVERIFY(QDir().mkpath(storageDirectory()));
        QFile lock(storageDirectory() + QStringLiteral("/agent.lock"));
        QVERIFY(lock.open(QIODevice::ReadWrite));
        QCOMPARE(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);

        SingleInstance later(storageDirectory(), std::chrono::milliseconds(200));
        QCOMPARE(later.claim(), SingleInstance::Claim::runningAgentUnreachable);

        // The agent itself shows its notice (and, told to, quits at its first frame) and ends
        // with a failure: it did not run.
        if (!networkNamespacesWork())
            QSKIP("No network namespace can be made here");
        QProcessEnvironment environment = agentEnvironment();
        environment.insert(QStringLiteral("KESTROVA_EXIT_AT_FIRST_FRAME"), QStringLiteral("1"));
        QProcess second;
        startAgent(second, environment);
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(second.readAllStandardError().contains("Another Kestrova Agent runs but could not be reached"));
    }

    void theNoticeSaysTheAgentDoesNotAnswer()
    {
        QQmlApplicationEngine engine;
        QQuickWindow *window = showUnreachableAgentNotice(engine);
        QVERIFY(window);
        QVERIFY(window->isVisible());
        auto *text = window->findChild<QObject *>(QStringLiteral("unreachableAgentText"));
        QVERIFY(text);
        QVERIFY(text->property("text").toString().startsWith(
            QStringLiteral("Kestrova Agent is already running, but it does not answer.")));
        QVERIFY(window->findChild<QObject *>(QStringLiteral("unreachableAgentCloseButton")));
    }

    void nextStartAfterTheFirstEndedRuns()
    {
        {
            SingleInstance first(storageDirectory());
            QCOMPARE(first.claim(), SingleInstance::Claim::thisAgent);
        }
        SingleInstance next(storageDirectory());
        QCOMPARE(next.claim(), SingleInstance::Claim::thisAgent);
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
        QCOMPARE(whileItRuns.claim(), SingleInstance::Claim::runningAgentRaised);

        holder.kill(); // leaves its lock file and its socket behind
        QVERIFY(holder.waitForFinished(10000));
        QVERIFY(QFileInfo::exists(storageDirectory() + QStringLiteral("/agent.lock")));
        SingleInstance next(storageDirectory());
        QCOMPARE(next.claim(), SingleInstance::Claim::thisAgent);
        // The leftover socket was replaced: a later start reaches the new agent.
        QSignalSpy activated(&next, &SingleInstance::activationRequested);
        SingleInstance later(storageDirectory());
        QCOMPARE(later.claim(), SingleInstance::Claim::runningAgentRaised);
        QVERIFY(activated.wait(5000));
    }

    // Only a running agent holds the lock: what a lock file says, or whether it can be read at
    // all, does not keep the next start out.
    void aLockFileNoAgentHoldsIsFree_data()
    {
        QTest::addColumn<QByteArray>("content");
        // The process that runs this test, by its number and name (a number reused after a crash).
        const QByteArray running = QByteArray::number(QCoreApplication::applicationPid()) + '\n'
                                   + QCoreApplication::applicationName().toUtf8() + '\n'
                                   + QSysInfo::machineHostName().toUtf8() + '\n';
        QTest::newRow("written on another host") << QByteArray("4242\nkestrova-agent\nanother-host\n");
        QTest::newRow("naming a running process") << running;
        QTest::newRow("unreadable") << QByteArrayLiteral("\xff\xfe not a lock\n\0\x01");
    }

    void aLockFileNoAgentHoldsIsFree()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QFile lock(root.filePath(QStringLiteral("agent.lock")));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(content);
        lock.close();

        SingleInstance first(root.path());
        QCOMPARE(first.claim(), SingleInstance::Claim::thisAgent);
        SingleInstance later(root.path());
        QCOMPARE(later.claim(), SingleInstance::Claim::runningAgentRaised);
    }

    // Where later starts meet the running agent: in the user's runtime folder when it is private
    // to the user, else in the storage folder; never in the temporary folder, where another user
    // could make the socket first. No place fits a path too long for a socket: then there is none.
    void theSocketIsNeverInTheTemporaryFolder_data()
    {
        QTest::addColumn<QString>("runtimeDirectory"); // "private", "shared" or "" (none)
        QTest::addColumn<bool>("longStoragePath");
        QTest::addColumn<QString>("expectedPlace"); // "runtime", "storage" or "" (nowhere)
        QTest::newRow("runtime folder") << "private" << false << "runtime";
        QTest::newRow("runtime folder, long storage path") << "private" << true << "runtime";
        QTest::newRow("runtime folder others can enter") << "shared" << false << "storage";
        QTest::newRow("no runtime folder") << "" << false << "storage";
        QTest::newRow("no runtime folder, long storage path") << "" << true << "";
    }

    void theSocketIsNeverInTheTemporaryFolder()
    {
        QFETCH(QString, runtimeDirectory);
        QFETCH(bool, longStoragePath);
        QFETCH(QString, expectedPlace);
        QTemporaryDir root;
        QTemporaryDir temporary;
        QVERIFY(root.isValid() && temporary.isValid());
        const QString runtime = root.filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkdir(runtime));
        QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), runtimeDirectory == QLatin1String("shared") ? 0755 : 0700), 0);
        const EnvironmentChange runtimeVariable("XDG_RUNTIME_DIR", runtimeDirectory.isEmpty() ? QString() : runtime);
        const EnvironmentChange temporaryVariable("TMPDIR", temporary.path());
        const QString storage = root.filePath(longStoragePath ? QString(120, QLatin1Char('s')) : QStringLiteral("s"));

        SingleInstance first(storage);
        QCOMPARE(first.claim(), SingleInstance::Claim::thisAgent);
        QCOMPARE(entries(temporary.path()), QStringList());
        QCOMPARE(entries(runtime).size(), expectedPlace == QLatin1String("runtime") ? 1 : 0);
        QCOMPARE(entries(storage).contains(QStringLiteral("agent.socket")), expectedPlace == QLatin1String("storage"));
        if (expectedPlace.isEmpty())
            return;
        // A later start finds the agent there.
        QSignalSpy activated(&first, &SingleInstance::activationRequested);
        SingleInstance later(storage);
        QCOMPARE(later.claim(), SingleInstance::Claim::runningAgentRaised);
        QVERIFY(activated.wait(5000));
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
