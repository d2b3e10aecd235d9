// The window as the user meets it: the app root loaded offscreen with the production frame
// scheduler and QML dialogs, services with fake probes and a broker that is never dialled.

#include "fake_broker.h"
#include "ui/agent_app.h"
#include "ui/qml_agent_dialogs.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

using namespace kestrova;

namespace {

QCoro::Task<> showNotice(QmlAgentDialogs *dialogs, bool *closed)
{
    co_await dialogs->notice(QStringLiteral("Agent removed"), QStringLiteral("Removed by an administrator."));
    *closed = true;
}

QCoro::Task<> showNoticeText(QmlAgentDialogs *dialogs, QString text)
{
    co_await dialogs->notice(QStringLiteral("Broker error"), text);
}

QCoro::Task<> askToConfirm(QmlAgentDialogs *dialogs, std::optional<bool> *answer)
{
    *answer = co_await dialogs->confirm(QStringLiteral("Cancel remote access?"), QStringLiteral("Sure?"),
                                        QStringLiteral("Stay connected"), QStringLiteral("Cancel access"));
}

} // namespace

class AgentWindowTest : public QObject
{
    Q_OBJECT

private:
    FakeBroker m_broker;
    QTemporaryDir m_storage;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;

    AgentHomePageState *homeState() const
    {
        return qobject_cast<AgentHomePageState *>(m_window->property("homeState").value<QObject *>());
    }
    QmlAgentDialogs *dialogs() const
    {
        return qobject_cast<QmlAgentDialogs *>(m_window->property("dialogs").value<QObject *>());
    }
    // Searches the scene the way the user sees it: visual children (delegates of repeaters and
    // loaders, popups on the overlay) as well as object children.
    template<typename T = QQuickItem>
    T *find(const QString &objectName) const
    {
        QList<QObject *> pending{m_window->contentItem()->parentItem() ? m_window->contentItem()->parentItem()
                                                                        : m_window->contentItem()};
        while (!pending.isEmpty()) {
            QObject *object = pending.takeFirst();
            if (object->objectName() == objectName)
                if (auto *found = qobject_cast<T *>(object))
                    return found;
            pending.append(object->children());
            if (auto *item = qobject_cast<QQuickItem *>(object))
                for (QQuickItem *child : item->childItems())
                    pending.append(child);
        }
        return nullptr;
    }
    // A real click in the middle of the control, as the user makes it.
    void click(const QString &objectName) const
    {
        QQuickItem *item = find(objectName);
        QVERIFY2(item, qPrintable(objectName));
        QVERIFY(item->isVisible() && item->isEnabled());
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(m_window, Qt::LeftButton, {}, centre.toPoint());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_broker.listen());
    }
    void init()
    {
        AgentSettings settings;
        settings.brokerUrl = m_broker.url().toString();
        AgentHomeServiceFactories factories;
        factories.discovery = [](const AgentSettings &s) {
            return new NetworkDiscoveryService(
                s, [](QString, int, Milliseconds) -> QCoro::Task<bool> { co_return false; },
                [](QString, int, Milliseconds) -> QCoro::Task<std::optional<AgentDeviceIdentity>> {
                    co_return std::nullopt;
                },
                []() -> QCoro::Task<QList<NetworkInterfaceInfo>> { co_return QList<NetworkInterfaceInfo>{}; });
        };
        factories.broker = [this](BrokerAgentClient::DevicesProvider devices, const AgentSettings &s) {
            const QString directory = m_storage.path();
            return new BrokerAgentClient(std::move(devices), s, {}, {},
                                         std::make_shared<AgentIdentityService>([directory] { return directory; }));
        };
        m_engine = std::make_unique<QQmlApplicationEngine>();
        QVERIFY(startKestrovaAgentApp(*m_engine, {}, settings, factories));
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
    }
    void cleanup()
    {
        m_engine.reset();
        m_window = nullptr;
    }

    void showsTheWelcomeStep()
    {
        QCOMPARE(m_window->title(), QStringLiteral("Kestrova Agent"));
        QVERIFY(find("welcomeStep"));
        auto *start = find("startSetupButton");
        QVERIFY(start);
        QCOMPARE(start->property("text").toString(), QStringLiteral("Start setup"));
        QCOMPARE(start->property("font").value<QFont>().capitalization(), QFont::MixedCase);
        QVERIFY(start->isEnabled());
        // At start no pill can be chosen.
        for (const char *pill : {"welcomePill", "scanPill", "setupPill", "accessPill"}) {
            QVERIFY2(find(pill), pill);
            QVERIFY2(!find(pill)->isEnabled(), pill);
        }
    }

    void startSetupMovesToTheScanStep()
    {
        click("startSetupButton");
        QTRY_VERIFY(find("scanStep"));
        QVERIFY(!find("welcomeStep"));
        QCOMPARE(homeState()->wizardStep(), WizardStep::scan);
        // Nothing found yet: Continue waits for a scan; the welcome pill leads back.
        QTRY_VERIFY(find("welcomePill")->isEnabled());
        QCOMPARE(find("scanContinueButton")->property("text").toString(), QStringLiteral("Continue after scan"));
        QVERIFY(!find("scanContinueButton")->isEnabled());

        click("welcomePill");
        QTRY_VERIFY(find("welcomeStep"));
        QCOMPARE(homeState()->furthestReachedStep(), WizardStep::scan);
        QTRY_VERIFY(find("scanPill")->isEnabled());
    }

    void noticeDialogClosesWithOk()
    {
        bool closed = false;
        showNotice(dialogs(), &closed);
        QTRY_VERIFY(find<QObject>("noticeDialog"));
        QTRY_VERIFY(find("noticeOkButton") && find("noticeOkButton")->isVisible());
        QCOMPARE(find<QObject>("noticeText")->property("text").toString(),
                 QStringLiteral("Removed by an administrator."));
        QVERIFY(!closed);
        click("noticeOkButton");
        QTRY_VERIFY(closed);
    }

    // Text from the broker is shown as it came: markup in it neither formats nor fetches anything.
    void noticeShowsMarkupAsLiteralText()
    {
        QTcpServer imageHost;
        QVERIFY(imageHost.listen(QHostAddress::LocalHost));
        QSignalSpy fetched(&imageHost, &QTcpServer::newConnection);
        const QString text = QStringLiteral("<b>Bad</b> <img src=\"http://127.0.0.1:%1/pixel.png\">")
                                 .arg(imageHost.serverPort());

        showNoticeText(dialogs(), text);
        QTRY_VERIFY(find("noticeText") && find("noticeText")->isVisible());
        QQuickItem *label = find("noticeText");
        QCOMPARE(label->property("text").toString(), text);
        QVERIFY(!fetched.wait(500));
        QCOMPARE(label->property("textFormat").toInt(), int(Qt::PlainText));
        click("noticeOkButton");
    }

    void confirmDialogAnswers_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("answer");
        QTest::newRow("stay connected") << "confirmCancelButton" << false;
        QTest::newRow("cancel access") << "confirmAcceptButton" << true;
    }
    void confirmDialogAnswers()
    {
        QFETCH(QString, button);
        QFETCH(bool, answer);

        std::optional<bool> answered;
        askToConfirm(dialogs(), &answered);
        QTRY_VERIFY(find(button) && find(button)->isVisible());
        QCOMPARE(find("confirmAcceptButton")->property("text").toString(), QStringLiteral("Cancel access"));
        click(button);
        QTRY_VERIFY(answered.has_value());
        QCOMPARE(*answered, answer);
    }

    // The application's loop runs here, as in the host, and ends when the window closes.
    void closingTheWindowEndsTheApp()
    {
        QSignalSpy lastWindowClosed(qGuiApp, &QGuiApplication::lastWindowClosed);
        QVERIFY(homeState()->isShown());
        QTimer::singleShot(0, m_window, [this] { m_window->close(); });
        QTimer stuck;
        stuck.setSingleShot(true);
        QObject::connect(&stuck, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
        stuck.start(5000);
        QCOMPARE(QGuiApplication::exec(), 0);
        stuck.stop();
        QCOMPARE(lastWindowClosed.size(), 1);
        // The page went with its window.
        QVERIFY(!homeState()->isShown());
    }
};

QTEST_MAIN(AgentWindowTest)
#include "agent_window_test.moc"
