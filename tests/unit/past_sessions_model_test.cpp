// What the past-sessions dialog tells of the record's file: a record that cannot be kept, or
// lines lost from it, are told to the customer there.

#include "fake_dialogs.h"
#include "models/agent_session.h"
#include "models/session_record.h"
#include "services/session_recorder.h"
#include "ui/past_sessions_model.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrova;

namespace {

// The folder of the path must exist already, as opening a file for writing does not create it. The
// file closes when the function returns, so a recorder made afterwards finds the content there.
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
    // One folder for the whole run, shared by the tests and their rows, and removed with the test
    // object. Each test that writes uses a subfolder of its own, so nothing left by one row is met
    // by the next.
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
        // The row's name is its subfolder: "link" works on link/sessions.jsonl and "damaged" on
        // damaged/sessions.jsonl.
        const QString record = path(setUp + QStringLiteral("/sessions.jsonl"));
        QVERIFY(QDir().mkpath(path(setUp)));
        if (setUp == u"folder") {
            // The whole path is made as folders, so a folder bears the name the record's file
            // should have.
            QVERIFY(QDir().mkpath(record));
        } else if (setUp == u"link") {
            // The link's target exists and is empty: it holds no damaged line, so the note can
            // only be about the link.
            QVERIFY(writeFile(path(setUp + QStringLiteral("/elsewhere.jsonl")), {}));
            QVERIFY(QFile::link(path(setUp + QStringLiteral("/elsewhere.jsonl")), record));
        } else {
            // The line is complete with its line feed, but the object lacks its closing brace, so
            // it cannot be read as JSON.
            QVERIFY(writeFile(record, "{\"type\":\"session\"\n"));
        }
        // The recorder looks at the path when it is constructed, so what stands there has to be
        // set up before.
        SessionRecorder recorder(record);
        // Without a note the comparison below would hold for two empty texts and prove nothing.
        QVERIFY(!recorder.notes().isEmpty());
        PastSessionsModel model(&recorder, m_dialogs);
        model.open();
        QCOMPARE(model.recordNotice(), recorder.notes().join(u'\n'));
    }

    // What the list says of a session's changes: each outcome told apart, never "writes" that read
    // as if something was written.
    void changesAreToldByOutcome_data()
    {
        QTest::addColumn<QList<WriteOutcome>>("outcomes");
        QTest::addColumn<qint64>("unlisted");
        QTest::addColumn<qint64>("unlistedBlocked");
        QTest::addColumn<QString>("text");
        using O = WriteOutcome;
        QTest::newRow("none") << QList<O>{} << qint64(0) << qint64(0) << "No changes";
        QTest::newRow("one blocked") << QList<O>{O::blocked} << qint64(0) << qint64(0) << "1 change blocked";
        QTest::newRow("one made") << QList<O>{O::accepted} << qint64(0) << qint64(0) << "1 change made";
        // Outcomes are counted over the whole list, not in runs: the two accepted ones stand apart
        // and still give "2 changes made". Unanswered and pending are told together as 2 not
        // answered, and a sent one is told as a command.
        QTest::newRow("outcomes apart")
            << QList<O>{O::accepted, O::rejected, O::unanswered, O::pending, O::accepted, O::sent} << qint64(0)
            << qint64(0)
            << "2 changes made, 1 change refused by the inverter, 2 changes not answered, 1 command to the data adapter";
        // The 7 blocked are part of the 10 unlisted. The listed one and those 7 make 8 blocked,
        // and 10 less 7 leaves 3 whose outcome is not known.
        QTest::newRow("past the listed ones")
            << QList<O>{O::blocked} << qint64(10) << qint64(7) << "8 changes blocked, 3 changes sent, outcome not kept";
    }
    void changesAreToldByOutcome()
    {
        QFETCH(QList<WriteOutcome>, outcomes);
        QFETCH(qint64, unlisted);
        QFETCH(qint64, unlistedBlocked);
        QFETCH(QString, text);
        SessionRecord record;
        for (const WriteOutcome outcome : outcomes) {
            RecordedWrite write;
            write.id = int(record.writes.size()) + 1;
            write.outcome = outcome;
            record.writes.append(write);
        }
        record.writesNotListed = unlisted;
        record.blockedNotListed = unlistedBlocked;
        QCOMPARE(pastSessionChangesText(record), text);
    }

    void durationIsTold_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("seconds") << qint64(59) << "under a minute";
        // 779 seconds are 12 minutes and 59 seconds. Started minutes are cut off, not rounded up
        // to 13.
        QTest::newRow("minutes") << qint64(12 * 60 + 59) << "12 min";
        // A full hour is told without "0 min" behind it.
        QTest::newRow("an hour") << qint64(3600) << "1 h";
        QTest::newRow("hours and minutes") << qint64(3900) << "1 h 5 min";
        // An end before the start gives the shortest text instead of a negative duration.
        QTest::newRow("a clock set back") << qint64(-30) << "under a minute";
    }
    void durationIsTold()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        const QDateTime start = QDateTime::currentDateTime();
        QCOMPARE(sessionDurationText(start, start.addSecs(seconds)), text);
        // A session without an end has no duration to tell, so the text is empty.
        QCOMPARE(sessionDurationText(start, std::nullopt), QString());
    }

    // A file that fails while the dialog is open: the notice follows at once.
    void aWriteThatFailsWhileShownIsTold()
    {
        QVERIFY(m_dir.isValid());
        const QString record = path(QStringLiteral("later/sessions.jsonl"));
        SessionRecorder recorder(record);
        PastSessionsModel model(&recorder, m_dialogs);
        model.open();
        // Nothing stands at the path yet, so there is nothing to tell. This also makes the notice
        // checked at the end one that came later.
        QCOMPARE(model.recordNotice(), QString());
        // A folder takes the record's name before its first line is written.
        QVERIFY(QDir().mkpath(record));

        // The spy is set after open(), so signals sent while opening are not counted.
        QSignalSpy noticeChanged(&model, &PastSessionsModel::recordNoticeChanged);
        const AgentSessionRequest request(QStringLiteral("s-1"), QStringLiteral("Ada"), {}, std::nullopt,
                                          AgentSessionMode::readOnly, QDateTime::currentDateTime());
        // The recorder tries its first line within this call. No event loop runs before the
        // checks, so the failure and the signal have to come at once.
        recorder.sessionStarted(ActiveAgentSession::approve(request, AgentSessionMode::readOnly));
        QCOMPARE(noticeChanged.size(), 1);
        QVERIFY2(model.recordNotice().contains(u"cannot be written"), qPrintable(model.recordNotice()));
    }
};

QTEST_GUILESS_MAIN(PastSessionsModelTest)
#include "past_sessions_model_test.moc"
