// The update prompts in the real window: the app bar's button while a check runs, and the
// "Update available" dialog with its two buttons. The update server and the URL opener are fakes.

#include "agent_window_fixture.h"

#include <QClipboard>
#include <QGuiApplication>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

using namespace kestrova;

// Runs the agent's window against a fake update feed and a fake URL opener, pressing its controls
// through the fixture's driver and reading back item properties. One test starts a check by hand
// and freezes it midway; the other lets the check at start find an update and follows the dialog's
// buttons, one data row at a time. What the feed answers must be set before the check that should
// see it: before start() for the automatic one, before the click for the manual one.
class UpdatePromptWindowTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<AgentWindowFixture> m_fixture;

    // Gives null for an item that is not there, which the tests use to prove absence. Reading a
    // property through the result therefore needs an earlier step that waited for the item or its
    // dialog.
    QQuickItem *find(const QString &objectName) const
    {
        return m_fixture->driver().item(objectName);
    }

private slots:
    // Qt Test calls this before every test function and every data row, and cleanup() after it
    // even when the test failed, so feed answers, opener settings and driver timeouts never carry
    // over.
    void init()
    {
        m_fixture = std::make_unique<AgentWindowFixture>();
    }
    void cleanup()
    {
        m_fixture.reset();
    }

    void buttonWhileACheckRuns()
    {
        // The spy has to exist before start(), or the first fetch could go uncounted. The size is
        // tested before wait() because wait() only notices a signal that is still to come.
        QSignalSpy fetched(&m_fixture->updateFeed, &FakeUpdateFeed::fetched);
        QVERIFY(m_fixture->start());
        // The automatic check at start finds no connection and says nothing.
        QVERIFY(fetched.size() == 1 || fetched.wait());
        // From here the count covers only the manual check. The version served next equals the
        // installed one, so that check ends in the "up to date" notice.
        fetched.clear();
        m_fixture->updateFeed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.4.2")));
        QQuickItem *button = find(QStringLiteral("updateCheckButton"));
        QVERIFY(button);
        QVERIFY(button->isEnabled());
        QCOMPARE(button->property("tip").toString(), QStringLiteral("Check for updates"));
        QVERIFY(!find(QStringLiteral("updateCheckSpinner")));

        // Holding the answer keeps the check unfinished, so the disabled button and the spinner
        // can be examined without racing its end.
        m_fixture->updateFeed.holdAnswers();
        KESTROVA_DRIVE(m_fixture->driver(), click(QStringLiteral("updateCheckButton")));
        QCOMPARE(fetched.size(), 1);
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->property("tip").toString(), QStringLiteral("Checking for updates"));
        QCOMPARE(button->property("text").toString(), QString());
        QQuickItem *spinner = find(QStringLiteral("updateCheckSpinner"));
        QVERIFY(spinner);
        QVERIFY(spinner->property("running").toBool());
        // A disabled control takes no click, and the driver says why.
        m_fixture->driver().setTimeout(std::chrono::milliseconds(100));
        // Called directly because false is the expected result. The short timeout set above is
        // quoted in both expected error texts, so they change together.
        QVERIFY(!m_fixture->driver().click(QStringLiteral("updateCheckButton")));
        QCOMPARE(m_fixture->driver().lastError(),
                 QStringLiteral("\"updateCheckButton\" in the window \"kestrovaAgentApp\" is disabled (waited 100 ms)"));
        // Nor one that is not there: the driver names what it looked for.
        QVERIFY(!m_fixture->driver().click(QStringLiteral("noSuchButton")));
        QCOMPARE(m_fixture->driver().lastError(),
                 QStringLiteral("there is no \"noSuchButton\" in the window \"kestrovaAgentApp\" (waited 100 ms)"));
        // The steps below wait for real dialogs and need more than 100 ms.
        m_fixture->driver().setTimeout(std::chrono::seconds(5));
        // Still one fetch: the refused click did not start a second check.
        QCOMPARE(fetched.size(), 1);

        m_fixture->updateFeed.releaseAnswers();
        KESTROVA_DRIVE(m_fixture->driver(), waitForShown(QStringLiteral("noticeDialog")));
        QCOMPARE(find(QStringLiteral("noticeText"))->property("text").toString(),
                 QStringLiteral("Kestrova Agent is up to date."));
        QVERIFY(button->isEnabled());
        QVERIFY(!find(QStringLiteral("updateCheckSpinner")));
        KESTROVA_DRIVE(m_fixture->driver(), click(QStringLiteral("noticeOkButton")));
        KESTROVA_DRIVE(m_fixture->driver(), waitForGone(QStringLiteral("noticeDialog")));
    }

    // The automatic check at start finds the update; its dialog's buttons.
    void updateDialog_data()
    {
        // "opens" is the fake opener's answer, while "openedCount" counts how often it was asked;
        // a refused download therefore still expects 1. An empty "message" skips the transient
        // message part.
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<int>("openedCount");
        QTest::addColumn<QString>("message");
        QTest::newRow("later") << "confirmCancelButton" << true << 0 << QString();
        QTest::newRow("download") << "confirmAcceptButton" << true << 1 << QString();
        QTest::newRow("download refused") << "confirmAcceptButton" << false << 1
                                          << "Could not open " + FakeUpdateFeed::downloadUrl;
    }
    void updateDialog()
    {
        QFETCH(QString, button);
        QFETCH(bool, opens);
        QFETCH(int, openedCount);
        QFETCH(QString, message);
        // 1536 bytes are 1.5 × 1024, hence "1.5 KiB" in the dialog text.
        m_fixture->updateFeed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.5.0"), 1536));
        m_fixture->urlOpener->opens = opens;
        // Starts as true so that the check below also fails if the callback never ran; only a call
        // made with the dialog already hidden turns it false.
        bool dialogShownWhenOpening = true;
        m_fixture->urlOpener->whenAsked = [&] { dialogShownWhenOpening = m_fixture->driver().isShown(QStringLiteral("updateDialog")); };
        QVERIFY(m_fixture->start());

        KESTROVA_DRIVE(m_fixture->driver(), waitForShown(QStringLiteral("updateDialog")));
        QQuickItem *text = find(QStringLiteral("confirmText"));
        QCOMPARE(text->property("text").toString(),
                 "Version 1.5.0 is available.\nInstalled version: 1.4.2\nDownload: " + FakeUpdateFeed::fileName
                     + "\nSize: 1.5 KiB");
        // The text includes values that come from the update feed, and as plain text any markup in
        // them is shown literally.
        QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(find(QStringLiteral("confirmCancelButton"))->property("text").toString(), QStringLiteral("Later"));
        QCOMPARE(find(QStringLiteral("confirmAcceptButton"))->property("text").toString(), QStringLiteral("Download"));
        QVERIFY(!find(QStringLiteral("confirmAcceptButton"))->property("iconName").toString().isEmpty());

        KESTROVA_DRIVE(m_fixture->driver(), click(button));
        KESTROVA_DRIVE(m_fixture->driver(), waitForGone(QStringLiteral("updateDialog")));
        // The opener may be asked only after the dialog has gone, so the count is read once the
        // first URL has arrived.
        if (openedCount > 0)
            QVERIFY(AgentWindowFixture::waitUntil([&] { return !m_fixture->urlOpener->opened.isEmpty(); }));
        QCOMPARE(m_fixture->urlOpener->opened.size(), openedCount);
        if (openedCount > 0) {
            QCOMPARE(m_fixture->urlOpener->opened.first(), QUrl(FakeUpdateFeed::downloadUrl));
            QVERIFY(!dialogShownWhenOpening);
        }
        if (!message.isEmpty()) {
            KESTROVA_DRIVE(m_fixture->driver(), waitForShown(QStringLiteral("transientMessageText")));
            QCOMPARE(find(QStringLiteral("transientMessageText"))->property("text").toString(), message);
            // The link stays on offer until the customer copies it.
            QGuiApplication::clipboard()->clear();
            // The clipboard was emptied first, so the comparison cannot pass on text left there
            // earlier.
            KESTROVA_DRIVE(m_fixture->driver(), click(QStringLiteral("transientActionButton")));
            QCOMPARE(QGuiApplication::clipboard()->text(), FakeUpdateFeed::downloadUrl);
            // The same item changes its text after the click; the retry looks it up again on each
            // attempt until the new text is there.
            QTRY_COMPARE(find(QStringLiteral("transientMessageText"))->property("text").toString(),
                         QStringLiteral("Link copied"));
        }
    }
};

// The .moc include after this is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(UpdatePromptWindowTest)
#include "update_prompt_window_test.moc"
