// What the past-sessions dialog tells of the record's file: a record that cannot be kept, or
// lines lost from it, are told to the customer there.

#include "fake_dialogs.h"
#include "models/agent_session.h"
#include "services/session_recorder.h"
#include "ui/past_sessions_model.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class PastSessionsModelTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::shared_ptr<FakeDialogs> m_dialogs = std::make_shared<FakeDialogs>();

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    // What stands at the record's path as the agent starts: the dialog tells what the recorder
    // noted of it, in its words, a line each.
    void aFileThatCannotBeKeptIsTold_data()
    {
        QTest::addColumn<QString>("setUp");
        QTest::newRow("a folder") << "folder";
        QTest::newRow("a link to a record") << "link";
        QTest::newRow("damaged lines") << "damaged";
    }
    void aFileThatCannotBeKeptIsTold()
    {
        QFETCH(QString, setUp);
        QVERIFY(m_dir.isValid());
        const QString record = path(setUp + QStringLiteral("/sessions.jsonl"));
        QVERIFY(QDir().mkpath(path(setUp)));
        if (setUp == u"folder") {
            QVERIFY(QDir().mkpath(record));
        } else if (setUp == u"link") {
            QVERIFY(writeFile(path(setUp + QStringLiteral("/elsewhere.jsonl")), {}));
            QVERIFY(QFile::link(path(setUp + QStringLiteral("/elsewhere.jsonl")), record));
        } else {
            QVERIFY(writeFile(record, "{\"type\":\"session\"\n"));
        }
        SessionRecorder recorder(record);
        QVERIFY(!recorder.notes().isEmpty());
        PastSessionsModel model(&recorder, m_dialogs);
        model.open();
        QCOMPARE(model.recordNotice(), recorder.notes().join(u'\n'));
    }

    // A file that fails while the dialog is open: the notice follows at once.
    void aWriteThatFailsWhileShownIsTold()
    {
        QVERIFY(m_dir.isValid());
        const QString record = path(QStringLiteral("later/sessions.jsonl"));
        SessionRecorder recorder(record);
        PastSessionsModel model(&recorder, m_dialogs);
        model.open();
        QCOMPARE(model.recordNotice(), QString());
        // A folder takes the record's name before its first line is written.
        QVERIFY(QDir().mkpath(record));

        QSignalSpy noticeChanged(&model, &PastSessionsModel::recordNoticeChanged);
        const AgentSessionRequest request(QStringLiteral("s-1"), QStringLiteral("Ada"), {}, std::nullopt,
                                          AgentSessionMode::readOnly, QDateTime::currentDateTime());
        recorder.sessionStarted(ActiveAgentSession::approve(request, AgentSessionMode::readOnly));
        QCOMPARE(noticeChanged.size(), 1);
        QVERIFY2(model.recordNotice().contains(u"cannot be written"), qPrintable(model.recordNotice()));
    }
};

QTEST_GUILESS_MAIN(PastSessionsModelTest)
#include "past_sessions_model_test.moc"
