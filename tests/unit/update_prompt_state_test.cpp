// The update prompts against the real update service on an update server in memory, with fake
// dialogs and a fake host: what the customer is told after each kind of check, the one dialog the
// two checks share, and the opening of the download. Nothing touches a network.

#include "fake_dialogs.h"
#include "fake_host_services.h"
#include "fake_update_feed.h"
#include "ui/update_prompt_state.h"

#include <QSignalSpy>
#include <QTest>

using namespace kestrova;

// QTest::addColumn and QFETCH need a column type the meta-type system knows. The optional lets a
// row say "nothing there" apart from an empty string or a zero.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

const QString upToDateTitle = QStringLiteral("No update available");
const QString failedTitle = QStringLiteral("Update check failed");

// The entry goes under the platform key that the default settings use, so the lookup finds it and
// the URL alone decides whether the manifest is accepted. Both placeholders are filled in one
// pass, so a percent sign in the URL is left alone. Nothing is escaped: the URL must hold no quote
// or backslash.
QString manifestWithUrl(const QString &url)
{
    return QStringLiteral("{\"version\":\"1.5.0\",\"files\":{\"%1\":{\"url\":\"%2\",\"name\":\"a.tar.gz\"}}}")
        .arg(AgentSettings::defaultPlatform(), url);
}

// The update prompts of one page, with everything they talk to.
struct Prompts {
    // Members are built in this order and destroyed in reverse. The state gets a bare pointer to
    // the service, so it stays last: it is created once everything it uses exists, and goes first.
    FakeUpdateFeed feed;
    // Shared with the state, so a test can read what was opened and close dialogs on the very
    // object the state talks to.
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<FakeUrlOpener> opener = std::make_shared<FakeUrlOpener>();
    // The state reads this through a lambda at each query, not once at construction, so a test can
    // make the page disappear in the middle of a check.
    bool shown = true;
    std::unique_ptr<AgentUpdateService> service{feed.makeService(AgentSettings())};
    std::unique_ptr<UpdatePromptState> state;

    // An empty version is a host that is there but cannot tell its version. Without a host the
    // version is ignored and the state gets an empty HostServices. The lambda captures this, so
    // the object has to stay where it was built.
    explicit Prompts(std::optional<QString> version = QStringLiteral("1.4.2"), bool withHost = true)
        : state(std::make_unique<UpdatePromptState>(service.get(), dialogs,
                                                    withHost ? fakeHostServices(opener, version) : HostServices{},
                                                    [this] { return shown; }))
    {
    }
    // Every check and dialog is brought to its end while the prompts exist: none is left suspended.
    ~Prompts()
    {
        // Released before the loop, because a held check that resumes may open a dialog of its
        // own, which the rounds below then close. The rounds repeat since closing one dialog can
        // lead to another, and their number is fixed so that teardown cannot hang.
        feed.releaseAnswers();
        for (int round = 0; round < 10; ++round) {
            dialogs->closeAllOpen();
            settle();
        }
    }

    // Runs what the closed dialogs and released answers resumed.
    static void settle()
    {
        // Delivers queued calls only, for all receivers, and does not wait for timers or sockets.
        // Several passes give a call queued by an earlier pass its turn too.
        for (int round = 0; round < 5; ++round)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
    // Titles in the order of opening, closed dialogs included: closing does not shorten the list,
    // so a test can count what was ever shown.
    QStringList titles() const
    {
        QStringList shownTitles;
        for (const FakeDialogs::Opened &dialog : std::as_const(dialogs->opened))
            shownTitles.append(dialog.title);
        return shownTitles;
    }
};

} // namespace

// Each data row builds its own Prompts, so fetch counts and dialogs start from nothing. Unless a
// test holds the answers, it relies on the fake feed answering within the check call and looks at
// the result without running events first.
class UpdatePromptStateTest : public QObject
{
    Q_OBJECT

private slots:
    void updateDialogText_data()
    {
        QTest::addColumn<std::optional<qint64>>("size");
        QTest::addColumn<std::optional<QString>>("publishedAt");
        QTest::addColumn<QStringList>("extraLines");
        // Midday UTC is the same date in every time zone the tests may run in.
        const QString fifthOfMarch = QStringLiteral("2025-03-05T12:00:00.000Z");
        QTest::newRow("without size and date") << std::optional<qint64>() << std::optional<QString>() << QStringList();
        // 1024 + 512 = 1536 bytes, which is 1.5 KiB. The fifth of March tells day and month apart:
        // 05/03 has the day first.
        QTest::newRow("size before date") << std::optional<qint64>(1024 + 512) << std::optional(fifthOfMarch)
                                          << QStringList{"Size: 1.5 KiB", "Published: 05/03/2025"};
        // 48234567 / 1048576 is just over 46, so one decimal gives 46.0; the trailing zero is
        // kept.
        QTest::newRow("size only") << std::optional<qint64>(48234567) << std::optional<QString>()
                                   << QStringList{"Size: 46.0 MiB"};
        QTest::newRow("date only") << std::optional<qint64>() << std::optional(fifthOfMarch)
                                   << QStringList{"Published: 05/03/2025"};
        // A date that cannot be parsed drops its line, and the raw text is not shown. The update
        // is still offered.
        QTest::newRow("unreadable date") << std::optional<qint64>() << std::optional(QStringLiteral("5 March"))
                                         << QStringList();
    }
    void updateDialogText()
    {
        QFETCH(std::optional<qint64>, size);
        QFETCH(std::optional<QString>, publishedAt);
        QFETCH(QStringList, extraLines);
        // Both versions carry decoration: "v1.4.2+7" here and "agent-v1.5.0" in the manifest. The
        // dialog has to show them as 1.4.2 and 1.5.0.
        Prompts prompts(QStringLiteral("v1.4.2+7"));
        prompts.feed.serve(FakeUpdateFeed::manifest(QStringLiteral("agent-v1.5.0"), size, publishedAt));

        prompts.state->checkForUpdatesManually();

        // A failed QCOMPARE leaves the function, so first() below is not reached with an empty
        // list.
        QCOMPARE(prompts.dialogs->opened.size(), 1);
        const FakeDialogs::Opened &dialog = prompts.dialogs->opened.first();
        QCOMPARE(dialog.title, QStringLiteral("Update available"));
        QCOMPARE(dialog.buttons, (QStringList{"Later", "Download"}));
        const QStringList lines = QStringList{"Version 1.5.0 is available.", "Installed version: 1.4.2",
                                              "Download: " + FakeUpdateFeed::fileName}
                                  + extraLines;
        // The whole text is compared, so an extra line, a missing one or a different order fails
        // as well.
        QCOMPARE(dialog.text, lines.join(u'\n'));
    }

    // What a manual check says, and that the same answer at start says nothing at all.
    void checkOutcomes_data()
    {
        QTest::addColumn<std::optional<QString>>("served");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // The cell type has to match the column's optional exactly, so plain strings are wrapped
        // here.
        const auto served = [](const QString &manifest) { return std::optional(manifest); };
        QTest::newRow("same version") << served(FakeUpdateFeed::manifest(QStringLiteral("1.4.2"))) << upToDateTitle
                                      << "Kestrova Agent is up to date.";
        // 1.3.9 is below the installed 1.4.2: a published version that is older counts as up to
        // date and is not offered as a downgrade.
        QTest::newRow("older version") << served(FakeUpdateFeed::manifest(QStringLiteral("1.3.9"))) << upToDateTitle
                                       << "Kestrova Agent is up to date.";
        // An empty cell means nothing is served, and the fetch itself fails.
        QTest::newRow("offline") << std::optional<QString>() << failedTitle
                                 << "Could not check for updates. Check your internet connection and try again.";
        // Valid JSON, but an array: this gets past the parser and fails on the shape of the
        // answer.
        QTest::newRow("not an object") << served(QStringLiteral("[1, 2]")) << failedTitle
                                       << "The update service returned an unexpected response.";
        QTest::newRow("no entry for this platform")
            << served(QStringLiteral("{\"version\":\"1.5.0\",\"files\":{\"beos\":{\"url\":\"https://x.example/a\",\"name\":\"a\"}}}"))
            << failedTitle << "No agent download is available for this platform yet.";
        // The system's URL handler is never offered anything but a web download.
        QTest::newRow("plain http download") << served(manifestWithUrl(QStringLiteral("http://x.example/a.tar.gz")))
                                             << failedTitle << "No agent download is available for this platform yet.";
        QTest::newRow("local file download") << served(manifestWithUrl(QStringLiteral("file:///bin/sh"))) << failedTitle
                                             << "No agent download is available for this platform yet.";
    }
    void checkOutcomes()
    {
        QFETCH(std::optional<QString>, served);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Prompts prompts;
        if (served)
            prompts.feed.serve(*served);

        prompts.state->checkForUpdatesOnStartup();
        // The count shows that the startup check really asked and kept quiet about the answer, not
        // that it was skipped.
        QCOMPARE(prompts.feed.fetchCount(), 1);
        QVERIFY(prompts.dialogs->opened.isEmpty());

        // Created after the startup check, so it counts the signals of the manual check alone.
        QSignalSpy changed(prompts.state.get(), &UpdatePromptState::checkingForUpdatesChanged);
        prompts.state->checkForUpdatesManually();
        QCOMPARE(prompts.feed.fetchCount(), 2);
        QCOMPARE(prompts.dialogs->opened.size(), 1);
        QCOMPARE(prompts.dialogs->opened.first().title, title);
        QCOMPARE(prompts.dialogs->opened.first().text, text);
        QCOMPARE(prompts.dialogs->opened.first().buttons, QStringList{"OK"});
        QVERIFY(!prompts.state->checkingForUpdates());
        // One change when the check starts and one when it ends, on failures too.
        QCOMPARE(changed.size(), 2);
    }

    void startupCheckOffersAnUpdateOnceADay()
    {
        Prompts prompts;
        prompts.feed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.5.0")));
        prompts.state->checkForUpdatesOnStartup();
        QCOMPARE(prompts.titles(), QStringList{"Update available"});
        // The check is over as soon as the dialog is up; it does not last until the customer
        // answers.
        QVERIFY(!prompts.state->checkingForUpdates());

        // The next start within the day asks nothing; the button still checks at once.
        prompts.dialogs->closeLast();
        // Lets the code waiting on the dialog resume. Until then the update dialog still counts as
        // open and would keep the later one from showing.
        Prompts::settle();
        prompts.state->checkForUpdatesOnStartup();
        QCOMPARE(prompts.feed.fetchCount(), 1);
        QCOMPARE(prompts.dialogs->opened.size(), 1);
        prompts.state->checkForUpdatesManually();
        QCOMPARE(prompts.feed.fetchCount(), 2);
        QCOMPARE(prompts.titles(), (QStringList{"Update available", "Update available"}));
    }

    void currentVersion_data()
    {
        QTest::addColumn<bool>("withHost");
        QTest::addColumn<std::optional<QString>>("hostVersion");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // Any published version is newer than a version the host cannot tell.
        const QString offered = "Version 0.0.1 is available.\nInstalled version: 0.0.0\nDownload: " + FakeUpdateFeed::fileName;
        // Prefix and build number are stripped, leaving 1.4.9, which is newer than the served
        // 0.0.1. In the other two rows the version falls back to 0.0.0, so the same 0.0.1 is an
        // update.
        QTest::newRow("host's version") << true << std::optional(QStringLiteral("agent-v1.4.9+42")) << upToDateTitle
                                        << "Kestrova Agent is up to date.";
        QTest::newRow("host cannot tell") << true << std::optional<QString>() << "Update available" << offered;
        QTest::newRow("no host") << false << std::optional<QString>() << "Update available" << offered;
    }
    void currentVersion()
    {
        QFETCH(bool, withHost);
        QFETCH(std::optional<QString>, hostVersion);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Prompts prompts(hostVersion, withHost);
        prompts.feed.serve(FakeUpdateFeed::manifest(QStringLiteral("0.0.1")));
        prompts.state->checkForUpdatesManually();
        QCOMPARE(prompts.titles(), QStringList{title});
        QCOMPARE(prompts.dialogs->opened.first().text, text);
    }

    void downloadButton_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<bool>("pageShown");
        QTest::addColumn<QList<QUrl>>("opened");
        QTest::addColumn<QStringList>("messages");
        const QList<QUrl> link{QUrl(FakeUpdateFeed::downloadUrl)};
        const QStringList couldNotOpen{"Could not open " + FakeUpdateFeed::downloadUrl};
        QTest::newRow("later") << false << true << true << QList<QUrl>() << QStringList();
        QTest::newRow("download") << true << true << true << link << QStringList();
        QTest::newRow("download refused") << true << false << true << link << couldNotOpen;
        // The link is still handed to the opener, but with the page gone the refusal is not
        // reported.
        QTest::newRow("refused after the page went") << true << false << false << link << QStringList();
    }
    void downloadButton()
    {
        QFETCH(bool, download);
        QFETCH(bool, opens);
        QFETCH(bool, pageShown);
        QFETCH(QList<QUrl>, opened);
        QFETCH(QStringList, messages);
        Prompts prompts;
        prompts.feed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.5.0")));
        prompts.opener->opens = opens;
        // Stays -1 if the opener is never asked, which keeps that apart from "asked with no dialog
        // open".
        int dialogsOpenWhenAsked = -1;
        // Runs while the opener is being asked: it samples the open dialogs at that moment, and
        // hides the page after the request but before its refusal is handled.
        prompts.opener->whenAsked = [&] {
            dialogsOpenWhenAsked = prompts.dialogs->stillOpen();
            prompts.shown = pageShown;
        };
        // A download that did not open is told with its link, which the message keeps.
        QSignalSpy transient(prompts.state.get(), &UpdatePromptState::linkNotOpened);

        prompts.state->checkForUpdatesManually();
        prompts.dialogs->closeLast(download);
        // The choice reaches the state through queued calls, so nothing has been opened or
        // reported before this.
        Prompts::settle();

        QCOMPARE(prompts.opener->opened, opened);
        if (download)
            QCOMPARE(dialogsOpenWhenAsked, 0); // closed first, then opened
        QStringList shownMessages;
        for (const QList<QVariant> &message : std::as_const(transient))
            shownMessages.append(message.first().toString());
        QCOMPARE(shownMessages, messages);
        // The link is kept only together with a message. It stays empty after Later, after a
        // successful opening, and when the page went away.
        QCOMPARE(prompts.state->unopenedLink(), messages.isEmpty() ? QString() : FakeUpdateFeed::downloadUrl);
        QVERIFY(!prompts.state->updateDialogOpen());
    }

    // Whichever check finds the update first shows it; the other adds no second dialog.
    void oneUpdateDialogForBothChecks_data()
    {
        QTest::addColumn<bool>("automaticFirst");
        QTest::newRow("automatic first") << true;
        QTest::newRow("manual first") << false;
    }
    void oneUpdateDialogForBothChecks()
    {
        QFETCH(bool, automaticFirst);
        Prompts prompts;
        prompts.feed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.5.0")));
        if (automaticFirst) {
            prompts.state->checkForUpdatesOnStartup();
            // The dialog of the first check is still open here, so the second one finds the same
            // update with its dialog already on screen.
            prompts.state->checkForUpdatesManually();
        } else {
            prompts.state->checkForUpdatesManually();
            prompts.state->checkForUpdatesOnStartup();
        }
        // Both checks fetch. The second is not skipped; only its dialog is left out.
        QCOMPARE(prompts.feed.fetchCount(), 2);
        QCOMPARE(prompts.titles(), QStringList{"Update available"});
        QVERIFY(prompts.state->updateDialogOpen());
        QVERIFY(!prompts.state->checkingForUpdates());

        // Once it has closed, the next check may show one again.
        prompts.dialogs->closeLast();
        Prompts::settle();
        QVERIFY(!prompts.state->updateDialogOpen());
        prompts.state->checkForUpdatesManually();
        QCOMPARE(prompts.titles(), (QStringList{"Update available", "Update available"}));
    }

    void buttonWhileAManualCheckRuns()
    {
        Prompts prompts;
        prompts.feed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.4.2")));
        QCOMPARE(prompts.state->buttonTip(), QStringLiteral("Check for updates"));
        QVERIFY(prompts.state->buttonEnabled());
        // Keeps the check in flight, so the busy state of the button can be observed.
        prompts.feed.holdAnswers();
        QSignalSpy changed(prompts.state.get(), &UpdatePromptState::checkingForUpdatesChanged);

        prompts.state->checkForUpdates();
        QVERIFY(prompts.state->checkingForUpdates());
        QVERIFY(!prompts.state->buttonEnabled());
        QCOMPARE(prompts.state->buttonTip(), QStringLiteral("Checking for updates"));
        QCOMPARE(changed.size(), 1);
        // A second press while it runs starts nothing.
        prompts.state->checkForUpdates();
        QCOMPARE(prompts.feed.fetchCount(), 1);

        prompts.feed.releaseAnswers();
        // Runs the event loop until the next signal. This needs the released answer to arrive
        // through that loop: a signal sent inside releaseAnswers() would come before the wait and
        // leave it to time out.
        QVERIFY(changed.wait());
        QVERIFY(!prompts.state->checkingForUpdates());
        QVERIFY(prompts.state->buttonEnabled());
        QCOMPARE(prompts.state->buttonTip(), QStringLiteral("Check for updates"));
        QCOMPARE(prompts.titles(), QStringList{upToDateTitle});
    }

    void pageGoneDuringAManualCheck()
    {
        Prompts prompts;
        prompts.feed.serve(FakeUpdateFeed::manifest(QStringLiteral("1.5.0")));
        prompts.feed.holdAnswers();
        QSignalSpy changed(prompts.state.get(), &UpdatePromptState::checkingForUpdatesChanged);
        prompts.state->checkForUpdatesManually();
        // Changed while the answer is held, so the check started with the page shown and ends
        // without it.
        prompts.shown = false;

        prompts.feed.releaseAnswers();
        Prompts::settle();
        QVERIFY(prompts.dialogs->opened.isEmpty());
        // Only the start was signalled: once the page is gone, the end of the check is not
        // announced either.
        QCOMPARE(changed.size(), 1);
    }
};

// Runs on a QCoreApplication, so no display is needed, yet queued calls and the signal wait still
// work.
QTEST_GUILESS_MAIN(UpdatePromptStateTest)
#include "update_prompt_state_test.moc"
