// The window as the user meets it: the app root loaded offscreen with the production frame
// scheduler and QML dialogs, services with fake probes and a broker that is never dialled.

#include "agent_window_fixture.h"
#include "fake_broker.h"
#include "fake_update_feed.h"
#include "layout_check.h"
#include "ui/agent_app.h"
#include "ui/qml_agent_dialogs.h"
#include "window_driver_checks.h"

#include <QAccessible>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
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

// A URL interceptor of the embedding program's own: it changes nothing and counts what it sees.
class CountingInterceptor : public QQmlAbstractUrlInterceptor
{
public:
    QUrl intercept(const QUrl &url, DataType) override
    {
        ++seen;
        return url;
    }
    int seen = 0;
};

} // namespace

class AgentWindowTest : public QObject
{
    Q_OBJECT

private:
    FakeBroker m_broker;
    FakeUpdateFeed m_updateFeed;
    QTemporaryDir m_storage;
    CountingInterceptor m_interceptor; // outlives the engine that holds it
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_root; // deleted before its engine
    QQuickWindow *m_window = nullptr;
    std::optional<WindowDriver> m_driver;
    QString m_clipboard;
    // How far the page's clock runs ahead of the real one: a test moves it on for the customer
    // to have read what is on screen.
    qint64 m_clockAhead = 0;

    AgentHomePageState *homeState() const
    {
        return qobject_cast<AgentHomePageState *>(m_window->property("homeState").value<QObject *>());
    }
    QmlAgentDialogs *dialogs() const
    {
        return qobject_cast<QmlAgentDialogs *>(m_window->property("dialogs").value<QObject *>());
    }
    template<typename T = QQuickItem>
    T *find(const QString &objectName) const
    {
        return qobject_cast<T *>(m_driver->object(objectName));
    }
    QAccessibleInterface *accessible(const QString &objectName) const
    {
        QObject *object = find<QObject>(objectName);
        return object ? QAccessible::queryAccessibleInterface(object) : nullptr;
    }
    void sendRequest(const char *sessionId, const char *engineer)
    {
        m_broker.send(Json{{"type", "session.request"}, {"sessionId", sessionId}, {"engineerName", engineer},
                           {"mode", "control"}});
    }
    QString focusedName() const
    {
        return m_window->activeFocusItem() ? m_window->activeFocusItem()->objectName() : QString();
    }
    // Space and Enter on whatever a view that has just opened gave focus to, once it is drawn.
    void pressKeysOnOpenedView(const QString &view)
    {
        QTRY_VERIFY(m_driver->isShown(view));
        KESTROVA_DRIVE(*m_driver, waitForFrame());
        // Neither such a control nor an item around one, from which keys or Tab would reach it.
        QQuickItem *focused = m_window->activeFocusItem();
        QVERIFY(focused);
        for (const char *name : {"grantWriteAccessCheck", "grantAccessButton", "sessionWriteAccessCheck", "endSessionButton"}) {
            QQuickItem *control = find(QString::fromLatin1(name));
            QVERIFY2(!control || (control != focused && !focused->isAncestorOf(control)), name);
        }
        for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter})
            QTest::keyClick(m_window, key);
        QTest::qWait(50);
    }
    // Goes to `step` as the customer would have, the page redrawn.
    void goTo(WizardStep step)
    {
        homeState()->setWizardStep(step);
        homeState()->setWizardStep(WizardStep::Welcome);
        homeState()->chooseStep(step);
        QTRY_COMPARE(homeState()->wizardStep(), step);
    }
    // From the setup step to an authenticated connection (with an access code when given).
    void connect(std::optional<QString> accessCode = std::nullopt)
    {
        m_broker.setAutoAccessCode(accessCode);
        goTo(WizardStep::Setup);
        QTRY_VERIFY(m_driver->isShown("connectButton"));
        KESTROVA_DRIVE(*m_driver, click("connectButton"));
        QTRY_VERIFY(homeState()->broker()->isAuthenticated());
        if (accessCode)
            QTRY_VERIFY(homeState()->broker()->accessCode().has_value());
    }

private slots:
    void initTestCase()
    {
        // As with a screen reader running: the controls expose their accessible state.
        QAccessible::setActive(true);
        QVERIFY(m_broker.listen());
    }
    void init()
    {
        // A binding loop leaves a size or a text to whichever binding ran last.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Binding loop")));
        AgentSettings settings;
        settings.brokerUrl = m_broker.url().toString();
        AgentHomeServiceFactories factories;
        factories.discovery = [](const AgentSettings &s) {
            // One inverter, at 192.168.77.20, on the one detected subnet; every probe is a fake.
            return new NetworkDiscoveryService(
                s,
                [](QString host, int, Milliseconds) -> QCoro::Task<bool> {
                    co_return host == QStringLiteral("192.168.77.20");
                },
                [](QString, int, Milliseconds) -> QCoro::Task<std::optional<AgentDeviceIdentity>> {
                    co_return AgentDeviceIdentity{QStringLiteral("GivEnergy Hybrid <i>Gen 3</i>"),
                                                  QStringLiteral("SA1234"), 2, QStringLiteral("D0.449")};
                },
                []() -> QCoro::Task<QList<NetworkInterfaceInfo>> {
                    co_return QList<NetworkInterfaceInfo>{{QStringLiteral("en0"), {QStringLiteral("192.168.77.10")}}};
                });
        };
        factories.clipboard = [this](const QString &text) { m_clipboard = text; };
        m_clockAhead = 0;
        factories.clock = [this] { return QDateTime::currentDateTime().addMSecs(m_clockAhead); };
        factories.recorder = [this](const AgentSettings &s) { return SessionRecorder::forAgent(s, m_storage.path()); };
        factories.broker = [this](BrokerAgentClient::DevicesProvider devices, const AgentSettings &s,
                                  std::unique_ptr<SessionRecorder> recorder) {
            const QString directory = m_storage.path();
            return new BrokerAgentClient(std::move(devices), s, {}, {},
                                         std::make_shared<AgentIdentityService>([directory] { return directory; }),
                                         std::move(recorder));
        };
        factories.updates = [this](const AgentSettings &s) { return m_updateFeed.makeService(s); };
        m_engine = std::make_unique<QQmlEngine>();
        m_interceptor.seen = 0;
        m_engine->addUrlInterceptor(&m_interceptor);
        m_root = startKestrovaAgentApp(*m_engine, {}, settings, factories);
        m_window = m_root.get();
        QVERIFY(m_window);
        m_driver.emplace(m_window, testDriverTimeout);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // Keys go to the focused control of the active window.
        m_window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window));
    }
    void cleanup()
    {
        if (m_broker.isAgentConnected()) {
            homeState()->broker()->disconnectFromBroker(false, false);
            m_broker.waitForAgentDisconnected();
        }
        m_driver.reset();
        m_root.reset();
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

    // The app's pictures are drawn in the first frames: the mark as it is, an icon in its colour.
    void iconsDrawTheirShapeInTheirColour()
    {
        KESTROVA_DRIVE(*m_driver, waitForFrame());
        const QImage shot = m_window->grabWindow();
        const auto pixelAt = [&](const char *name, QPointF offset) {
            QQuickItem *item = find(QString::fromLatin1(name));
            const QPointF point = item->mapToScene(QPointF(item->width() / 2, item->height() / 2) + offset);
            return shot.pixelColor(point.toPoint());
        };
        // The mark: a teal dot in a light ring.
        QCOMPARE(pixelAt("welcomeIcon", {0, 0}).name(), QStringLiteral("#006c67"));
        QCOMPARE(pixelAt("welcomeIcon", {16, 0}).name(), QStringLiteral("#f7f8f6"));
        // The event log's icon: its strokes in the icon colour, nothing of it in another.
        QQuickItem *icon = nullptr;
        for (QQuickItem *child : find("eventLogButton")->findChildren<QQuickItem *>()) {
            if (child->inherits("kestrova::PaintedIcon"))
                icon = child;
        }
        QVERIFY(icon);
        const QColor iconColour = icon->property("color").value<QColor>();
        const QRect area = icon->mapRectToScene(icon->boundingRect()).toRect();
        int drawn = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x)
                drawn += shot.pixelColor(x, y) == iconColour;
        }
        QVERIFY2(drawn > 20, qPrintable(QString::number(drawn)));
    }

    // The app is made without a file selector, yet leaves an interceptor of its embedder be.
    void ownUrlInterceptorStaysAndTheFileSelectorGoes()
    {
        QCOMPARE(m_engine->urlInterceptors(), QList<QQmlAbstractUrlInterceptor *>{&m_interceptor});
        QVERIFY(m_interceptor.seen > 0);
    }

    void startSetupMovesToTheScanStep()
    {
        KESTROVA_DRIVE(*m_driver, click("startSetupButton"));
        QTRY_VERIFY(find("scanStep"));
        QVERIFY(!find("welcomeStep"));
        QCOMPARE(homeState()->wizardStep(), WizardStep::Scan);
        // Nothing found yet: Continue waits for a scan; the welcome pill leads back.
        QTRY_VERIFY(find("welcomePill")->isEnabled());
        QCOMPARE(find("scanContinueButton")->property("text").toString(), QStringLiteral("Continue after scan"));
        QVERIFY(!find("scanContinueButton")->isEnabled());

        KESTROVA_DRIVE(*m_driver, click("welcomePill"));
        QTRY_VERIFY(find("welcomeStep"));
        QCOMPARE(homeState()->furthestReachedStep(), WizardStep::Scan);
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
        KESTROVA_DRIVE(*m_driver, click("noticeOkButton"));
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
        KESTROVA_DRIVE(*m_driver, click("noticeOkButton"));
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
        KESTROVA_DRIVE(*m_driver, click(button));
        QTRY_VERIFY(answered.has_value());
        QCOMPARE(*answered, answer);
    }

    void scanFindsAnInverterAndContinues()
    {
        KESTROVA_DRIVE(*m_driver, click("startSetupButton"));
        QTRY_VERIFY(m_driver->isShown("scanButton"));
        QCOMPARE(m_driver->text("noDevicesText"), QStringLiteral("No inverters discovered yet"));
        QVERIFY(!find("clearDevicesButton")->isEnabled());
        // The detected interface shows before any scan.
        QTRY_COMPARE(m_driver->text("interfacesLine"), QStringLiteral("Detected interfaces: 192.168.77.x"));

        KESTROVA_DRIVE(*m_driver, click("scanButton"));
        QTRY_VERIFY(m_driver->isShown("deviceRow0"));
        QTRY_VERIFY(find("scanContinueButton")->isEnabled());
        QCOMPARE(m_driver->text("scanContinueButton"), QStringLiteral("Continue"));
        QVERIFY(!m_driver->isShown("noDevicesText"));
        QCOMPARE(m_driver->text("lastScannedLine"), QStringLiteral("Last scanned: 192.168.77.x"));
        // The device's name is its own text, markup and all.
        QQuickItem *title = find("deviceTitle");
        QCOMPARE(title->property("text").toString(), QStringLiteral("Hybrid <i>Gen 3</i> \u00B7 SA1234 \u00B7 D0.449"));
        QCOMPARE(title->property("textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(m_driver->text("deviceEndpoint"), QStringLiteral("192.168.77.20:8899"));

        KESTROVA_DRIVE(*m_driver, click("scanContinueButton"));
        QTRY_VERIFY(m_driver->isShown("setupCodeStep"));
        QCOMPARE(homeState()->wizardStep(), WizardStep::Setup);
    }

    void subnetFieldValidatesAndEnterScansEverything()
    {
        KESTROVA_DRIVE(*m_driver, click("startSetupButton"));
        QTRY_VERIFY(m_driver->isShown("advancedToggle"));
        QVERIFY(!m_driver->isShown("subnetField"));
        KESTROVA_DRIVE(*m_driver, click("advancedToggle"));
        QTRY_VERIFY(m_driver->isShown("subnetField"));
        QVERIFY(!find("scanSubnetButton")->isEnabled());

        KESTROVA_DRIVE(*m_driver, type("subnetField", "8.8.8"));
        QTRY_VERIFY(m_driver->isShown("subnetValidationMessage"));
        QCOMPARE(m_driver->text("subnetValidationMessage"),
                 QStringLiteral("Use a private IPv4 subnet such as 192.168.1, 10.0.0, or 172.16.0."));
        QVERIFY(find("scanSubnetButton")->isEnabled());

        for (int i = 0; i < 5; ++i)
            QTest::keyClick(m_window, Qt::Key_Backspace);
        KESTROVA_DRIVE(*m_driver, typeIntoFocus("   "));
        QTRY_VERIFY(!m_driver->isShown("subnetValidationMessage"));
        QVERIFY(!find("scanSubnetButton")->isEnabled());
        // Enter on a blank field scans every detected subnet.
        QTest::keyClick(m_window, Qt::Key_Return);
        QTRY_COMPARE(homeState()->discovery()->lastScannedSubnets(), QStringList{QStringLiteral("192.168.77")});
    }

    void narrowLayoutPutsContinueAboveBack()
    {
        KESTROVA_DRIVE(*m_driver, click("startSetupButton"));
        QTRY_VERIFY(m_driver->isShown("scanContinueButton"));
        QQuickItem *back = find("scanBackButton");
        QQuickItem *forward = find("scanContinueButton");
        QTRY_COMPARE(back->mapToScene({}).y(), forward->mapToScene({}).y());
        QVERIFY(back->mapToScene({}).x() < forward->mapToScene({}).x());

        m_window->resize(420, 800);
        QTRY_VERIFY(forward->mapToScene({}).y() < back->mapToScene({}).y());
        QCOMPARE(forward->width(), back->width());
        QCOMPARE(forward->mapToScene({}).x(), back->mapToScene({}).x());
    }

    // No visible text anywhere on the scan and setup steps is smaller than the caption size, 12
    // pixels: the scan's status lines, the field labels and the agent key line included.
    void noTextIsSmallerThanTheCaption()
    {
        const auto smallest = [this] {
            QString found;
            int smallestSize = 1000;
            const QList<QQuickItem *> items = m_window->contentItem()->findChildren<QQuickItem *>();
            for (QQuickItem *item : items) {
                const QVariant font = item->property("font");
                const QString text = item->property("text").toString();
                if (!item->isVisible() || font.metaType() != QMetaType::fromType<QFont>() || text.isEmpty())
                    continue;
                const int size = QFontInfo(font.value<QFont>()).pixelSize();
                if (size < smallestSize) {
                    smallestSize = size;
                    found = QStringLiteral("%1 px: %2").arg(size).arg(text);
                }
            }
            return std::pair{smallestSize, found};
        };
        goTo(WizardStep::Scan);
        QTRY_VERIFY(m_driver->isShown("scanButton") && find("scanButton")->isEnabled());
        KESTROVA_DRIVE(*m_driver, click("scanButton"));
        QTRY_VERIFY(m_driver->isShown("lastScannedLine"));
        QTRY_VERIFY(m_driver->isShown("deviceRow0"));
        auto [scanSize, scanText] = smallest();
        QVERIFY2(scanSize >= 12, qPrintable(scanText));
        connect();
        goTo(WizardStep::Setup);
        QTRY_VERIFY(m_driver->isShown("agentKeyText"));
        auto [setupSize, setupText] = smallest();
        QVERIFY2(setupSize >= 12, qPrintable(setupText));
    }

    // Tab reads the narrow column as it is drawn, Continue before Back, and the row again once wide.
    void tabOrderFollowsTheNarrowColumn()
    {
        goTo(WizardStep::Setup);
        QTRY_COMPARE(focusedName(), QStringLiteral("setupCodeField"));
        m_window->resize(420, 800);
        QTRY_VERIFY(find("connectButton")->mapToScene({}).y() < find("setupBackButton")->mapToScene({}).y());
        QTest::keyClick(m_window, Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("connectButton"));
        QTest::keyClick(m_window, Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("setupBackButton"));

        m_window->resize(1100, 800);
        QTRY_COMPARE(find("connectButton")->mapToScene({}).y(), find("setupBackButton")->mapToScene({}).y());
        // The focused button keeps its focus while the actions change shape.
        QCOMPARE(focusedName(), QStringLiteral("setupBackButton"));
        QTest::keyClick(m_window, Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("connectButton"));
    }

    // The first field takes focus; Tab goes on in reading order; Shift+Tab goes back.
    void tabOrderThroughTheSetupStep()
    {
        goTo(WizardStep::Setup);
        QTRY_COMPARE(focusedName(), QStringLiteral("setupCodeField"));
        // The actions take their final width when the step is first laid out.
        QTRY_COMPARE(find("connectButton")->mapToScene({}).y(), find("setupBackButton")->mapToScene({}).y());
        QTest::keyClick(m_window, Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("setupBackButton"));
        QTest::keyClick(m_window, Qt::Key_Tab);
        QCOMPARE(focusedName(), QStringLiteral("connectButton"));
        QTest::keyClick(m_window, Qt::Key_Backtab);
        QTest::keyClick(m_window, Qt::Key_Backtab);
        QTest::keyClick(m_window, Qt::Key_Backtab);
        QCOMPARE(focusedName(), QStringLiteral("brokerUrlField"));
        // Enter on a focused button presses it.
        QTest::keyClick(m_window, Qt::Key_Tab);
        QTest::keyClick(m_window, Qt::Key_Tab);
        QTest::keyClick(m_window, Qt::Key_Return);
        QTRY_COMPARE(homeState()->wizardStep(), WizardStep::Scan);
    }

    // In a window too short for its step, Tab brings each control it reaches into view, and the
    // keys that no control takes scroll the step.
    void scrollAreaFollowsFocusAndKeys()
    {
        m_window->resize(420, 480);
        goTo(WizardStep::Setup);
        QTRY_COMPARE(focusedName(), QStringLiteral("setupCodeField"));
        auto *flickable = find("wizardBody")->property("contentItem").value<QQuickItem *>();
        QVERIFY(flickable);
        QTRY_VERIFY(flickable->property("contentHeight").toReal() > flickable->height());
        auto *content = flickable->property("contentItem").value<QQuickItem *>();

        QStringList reached;
        for (int i = 0; i < 12; ++i) {
            QTest::keyClick(m_window, Qt::Key_Tab);
            QQuickItem *focused = m_window->activeFocusItem();
            if (!focused || !content->isAncestorOf(focused))
                continue;
            reached.append(focused->objectName());
            const QRectF shown = focused->mapRectToItem(flickable, focused->boundingRect());
            QVERIFY2(shown.top() >= 0 && shown.bottom() <= flickable->height(), qPrintable(focused->objectName()));
        }
        QVERIFY(reached.contains(u"connectButton"));

        // From the top, on a pill: Page Down and Down scroll, Page Up goes back.
        while (focusedName() != u"welcomePill")
            QTest::keyClick(m_window, Qt::Key_Tab);
        flickable->setProperty("contentY", 0.0);
        QTest::keyClick(m_window, Qt::Key_PageDown);
        const qreal paged = flickable->property("contentY").toReal();
        QVERIFY(paged > 0);
        QTest::keyClick(m_window, Qt::Key_PageUp);
        QCOMPARE(flickable->property("contentY").toReal(), 0.0);
        QTest::keyClick(m_window, Qt::Key_Down);
        QVERIFY(flickable->property("contentY").toReal() > 0);
    }

    void eventLogShowsTheNewestLive()
    {
        connect();
        // Each line its own: one said back to back would be one line with its count.
        for (int i = 0; i < 250; ++i)
            m_broker.send(Json{{"type", "test.event." + std::to_string(i)}});
        m_broker.send(Json{{"type", "test.last"}});
        QTRY_VERIFY(!homeState()->broker()->logs().isEmpty()
                    && homeState()->broker()->logs().first().message.contains(u"test.last"));

        KESTROVA_DRIVE(*m_driver, click("eventLogButton"));
        QTRY_VERIFY(m_driver->isShown("eventLogList"));
        QQuickItem *list = find("eventLogList");
        // The dialog is named for screen readers.
        auto *dialogItem = find<QObject>("eventLogDialog")->property("contentItem").value<QQuickItem *>()->parentItem();
        QAccessibleInterface *dialogAccessible = QAccessible::queryAccessibleInterface(dialogItem);
        QVERIFY(dialogAccessible);
        QCOMPARE(dialogAccessible->role(), QAccessible::Dialog);
        QCOMPARE(dialogAccessible->text(QAccessible::Name), QStringLiteral("Event log"));
        QCOMPARE(list->property("count").toInt(), 200);
        const auto firstMessage = [&] {
            QQuickItem *first = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, first), Q_ARG(int, 0));
            for (QQuickItem *item : first ? first->findChildren<QQuickItem *>() : QList<QQuickItem *>{})
                if (item->objectName() == u"eventLogMessage")
                    return item->property("text").toString();
            return QString();
        };
        // The list makes its delegates when it is next laid out, which may follow its count.
        QTRY_COMPARE(firstMessage(), QStringLiteral("Ignored broker message type \"test.last\""));

        // A line logged while the dialog is open appears at the top.
        m_broker.send(Json{{"type", "test.while.open"}});
        QTRY_COMPARE(firstMessage(), QStringLiteral("Ignored broker message type \"test.while.open\""));
        QCOMPARE(list->property("count").toInt(), 200);

        // Its content area is 680 by 420 where that fits, and as large as fits in a small window,
        // holding the list inside the dialog.
        QObject *dialog = find<QObject>("eventLogDialog");
        QCOMPARE(dialog->property("contentWidth").toReal(), 680);
        QCOMPARE(dialog->property("contentHeight").toReal(), 420);
        QCOMPARE(LayoutCheck::problems(m_window), QStringList());
        const QSize size = m_window->size();
        m_window->resize(420, 400);
        QTRY_VERIFY(dialog->property("height").toReal() <= 400 - 48);
        KESTROVA_DRIVE(*m_driver, waitForFrame());
        QVERIFY(dialog->property("width").toReal() <= 420 - 48);
        QCOMPARE(LayoutCheck::problems(m_window).join(u'\n'), QString());
        m_window->resize(size);

        QTest::keyClick(m_window, Qt::Key_Escape);
        QTRY_VERIFY(!find<QObject>("eventLogDialog"));
        QVERIFY(!homeState()->eventLog()->isOpen());
    }

    // A broker error is its own text on the setup step: markup neither formats nor fetches.
    void brokerErrorWithMarkupShowsAsLiteralText()
    {
        QTcpServer imageHost;
        QVERIFY(imageHost.listen(QHostAddress::LocalHost));
        QSignalSpy fetched(&imageHost, &QTcpServer::newConnection);
        const QString text = QStringLiteral("Setup code not accepted: <b>no</b><img src=\"http://127.0.0.1:%1/x.png\">")
                                 .arg(imageHost.serverPort());
        connect();
        m_broker.send(Json{{"type", "broker.error"}, {"message", text.toStdString()}});
        // A refused code shows under its field, not at the card's foot.
        QTRY_VERIFY(m_driver->isShown("setupCodeErrorText"));
        QVERIFY(!m_driver->isShown("setupErrorText"));
        QCOMPARE(m_driver->text("setupCodeErrorText"), text);
        QCOMPARE(find("setupCodeErrorText")->property("textFormat").toInt(), int(Qt::PlainText));
        // Announced as an alert.
        QCOMPARE(accessible("setupCodeErrorText")->role(), QAccessible::AlertMessage);
        QCOMPARE(accessible("setupCodeErrorText")->text(QAccessible::Name), text);
        QTRY_VERIFY(m_driver->isShown("noticeText"));
        QCOMPARE(m_driver->text("noticeText"), text);
        QVERIFY(!fetched.wait(300));
        KESTROVA_DRIVE(*m_driver, click("noticeOkButton"));
    }

    void fromAccessCodeToActiveSession()
    {
        connect(QStringLiteral("ab12 cd34-ef56"));
        QTRY_VERIFY(m_driver->isShown("awaitingEngineerView"));
        QCOMPARE(m_driver->text("accessCodeText"), QStringLiteral("AB12-CD34-EF56"));
        QVERIFY(m_driver->text("expiresText").startsWith(u"Expires 00:"));
        // While the code waits for an engineer the pills are locked.
        for (const char *pill : {"welcomePill", "scanPill", "setupPill"})
            QVERIFY2(!find(pill)->isEnabled(), pill);

        KESTROVA_DRIVE(*m_driver, click("copyAccessCodeButton"));
        QCOMPARE(m_clipboard, QStringLiteral("AB12-CD34-EF56"));
        QTRY_VERIFY(m_driver->isShown("transientMessageText"));
        QCOMPARE(m_driver->text("transientMessageText"), QStringLiteral("Access code copied"));

        m_broker.send(Json{{"type", "session.request"}, {"sessionId", "s-1"}, {"engineerName", "Ada <b>L</b>"},
                           {"mode", "read_only"}, {"deviceId", "192.168.77.20:8899"}});
        QTRY_VERIFY(m_driver->isShown("accessRequestView"));
        QCOMPARE(m_driver->text("remoteAccessHeading"), QStringLiteral("Engineer access request"));
        QVERIFY(m_driver->text("engineerLabel").startsWith(u"Ada <b>L</b>"));
        QVERIFY(m_driver->text("requestLine").startsWith(u"Read-only diagnostics requested at "));
        QCOMPARE(m_driver->text("requestedDeviceLine"),
                 QStringLiteral("Requested device: 192.168.77.20:8899 (not among the devices found)"));
        QVERIFY(!find("grantWriteAccessCheck")->property("checked").toBool());
        // The sentence follows the tick, on screen and for a screen reader alike.
        const QString readOnly = QStringLiteral(
            "Ada <b>L</b> will be able to read your inverter's data (192.168.77.20:8899), but not change its settings.");
        QCOMPARE(m_driver->text("grantSentence"), readOnly);
        QCOMPARE(accessible("grantSentence")->text(QAccessible::Name), readOnly);
        // The view opens with focus on nothing that grants: Space and Enter change nothing.
        pressKeysOnOpenedView("accessRequestView");
        QVERIFY(!find("grantWriteAccessCheck")->property("checked").toBool());
        QVERIFY(homeState()->broker()->pendingRequest().has_value());
        KESTROVA_DRIVE(*m_driver, click("grantWriteAccessCheck"));
        QTRY_VERIFY(find("grantWriteAccessCheck")->property("checked").toBool());
        const QString control =
            QStringLiteral("Ada <b>L</b> will be able to change your inverter's settings (192.168.77.20:8899).");
        QTRY_COMPARE(m_driver->text("grantSentence"), control);
        QCOMPARE(accessible("grantSentence")->text(QAccessible::Name), control);

        m_clockAhead += 1000; // the customer has read the request
        KESTROVA_DRIVE(*m_driver, click("grantAccessButton"));
        QVERIFY(m_broker.waitForMessage(QStringLiteral("session.approved")));
        QCOMPARE(kestrova::textOf(m_broker.receivedOfType(QStringLiteral("session.approved")).first()["mode"]).value_or(QString()),
                 QStringLiteral("control"));
        QTRY_VERIFY(m_driver->isShown("activeSessionView"));
        QCOMPARE(m_driver->text("remoteAccessHeading"), QStringLiteral("Remote session active"));
        QVERIFY(m_driver->text("sessionLine").startsWith(u"Control access since "));
        QCOMPARE(m_driver->text("tunnelLine"), QStringLiteral("Approved, waiting for tunnel"));
        QCOMPARE(m_driver->text("countersLine"), QStringLiteral("Engineer 0 B  |  Device 0 B"));
        QVERIFY(find("sessionWriteAccessCheck")->property("checked").toBool());
        // Nor on anything that widens or ends access.
        pressKeysOnOpenedView("activeSessionView");
        QVERIFY(find("sessionWriteAccessCheck")->property("checked").toBool());
        QVERIFY(homeState()->broker()->activeSession().has_value());

        // Unticking asks the client, and nothing of the customer; the box follows the session's mode.
        KESTROVA_DRIVE(*m_driver, click("sessionWriteAccessCheck"));
        QVERIFY(m_broker.waitForMessage(QStringLiteral("session.updated")));
        QTRY_VERIFY(!find("sessionWriteAccessCheck")->property("checked").toBool());
        QVERIFY(!m_driver->isShown("confirmDialog"));
        const qsizetype updates = m_broker.receivedOfType(QStringLiteral("session.updated")).size();

        // Ticking it again asks first, naming who and where; only "Allow changes" widens access.
        KESTROVA_DRIVE(*m_driver, click("sessionWriteAccessCheck"));
        KESTROVA_DRIVE(*m_driver, waitForShown(QStringLiteral("confirmDialog")));
        QVERIFY(m_driver->text("confirmText").startsWith(u"Ada <b>L</b> via Kestrova will be able to change your inverter's settings (192.168.77.20:8899)."));
        QVERIFY(!find("sessionWriteAccessCheck")->property("checked").toBool());
        QCOMPARE(m_broker.receivedOfType(QStringLiteral("session.updated")).size(), updates);
        KESTROVA_DRIVE(*m_driver, click("confirmAcceptButton"));
        QVERIFY(m_broker.waitForMessage(QStringLiteral("session.updated"), int(updates) + 1));
        QTRY_VERIFY(find("sessionWriteAccessCheck")->property("checked").toBool());
    }

    // A failed connection offers "Try again", which connects once more with the code the customer
    // typed; nothing retries by itself.
    void tryAgainAfterAFailedConnection()
    {
        m_broker.clearReceived();
        m_broker.setAutoAccessCode(std::nullopt);
        goTo(WizardStep::Setup);
        homeState()->setupCodeController()->setText(QStringLiteral("ABCD-1234-EFGH"));
        KESTROVA_DRIVE(*m_driver, click("connectButton"));
        QVERIFY(m_broker.waitForMessage(QStringLiteral("agent.hello")));
        QTRY_VERIFY(homeState()->broker()->isAuthenticated());
        m_broker.closeConnection(1002, QStringLiteral("protocol error"));
        KESTROVA_DRIVE(*m_driver, waitForShown(QStringLiteral("connectionFailedView")));
        QVERIFY(m_driver->isShown("backToSetupCodeButton"));
        const int connections = m_broker.connectionCount();

        KESTROVA_DRIVE(*m_driver, click("tryAgainButton"));
        QVERIFY(m_broker.waitForMessage(QStringLiteral("agent.hello"), 2));
        QCOMPARE(m_broker.connectionCount(), connections + 1);
        const Json hello = m_broker.receivedOfType(QStringLiteral("agent.hello")).last();
        QCOMPARE(kestrova::textOf(hello["setupCode"]).value_or(QString()), QStringLiteral("ABCD-1234-EFGH"));
        QTRY_VERIFY(homeState()->broker()->isAuthenticated());
        QTRY_VERIFY(!m_driver->isShown("connectionFailedView"));
    }

    // A request that replaces another one frame before a key press on the focused "Grant access"
    // is not granted by that press: the button answers a request only once it has been on screen
    // for a moment. Deny is never held back.
    void grantIgnoresKeysMeantForTheRequestBefore()
    {
        m_broker.clearReceived();
        connect(QStringLiteral("ab12cd34ef56"));
        sendRequest("s-1", "Ada");
        QTRY_VERIFY(m_driver->text("engineerLabel").startsWith(u"Ada"));
        m_clockAhead += 1000;
        while (focusedName() != u"grantAccessButton")
            QTest::keyClick(m_window, Qt::Key_Tab);

        sendRequest("s-2", "Bob");
        QTRY_VERIFY(m_driver->text("engineerLabel").startsWith(u"Bob"));
        QCOMPARE(focusedName(), QStringLiteral("grantAccessButton"));
        for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter})
            QTest::keyClick(m_window, key);
        const std::optional<AgentSessionRequest> pending = homeState()->broker()->pendingRequest();
        QVERIFY(pending.has_value());
        QCOMPARE(pending->sessionId(), QStringLiteral("s-2"));
        QVERIFY(!homeState()->broker()->activeSession().has_value());

        // Read for long enough: the same key grants Bob's request, and only it.
        m_clockAhead += 1000;
        QTest::keyClick(m_window, Qt::Key_Space);
        QVERIFY(m_broker.waitForMessage(QStringLiteral("session.approved")));
        const QList<Json> approved = m_broker.receivedOfType(QStringLiteral("session.approved"));
        QCOMPARE(approved.size(), 1);
        QCOMPARE(kestrova::textOf(approved.first()["sessionId"]).value_or(QString()), QStringLiteral("s-2"));
    }

    // What a screen reader hears of the wizard: where each pill's step stands, and whether the
    // scan's advanced section is open.
    void screenReaderHearsStepStatesAndAdvanced()
    {
        KESTROVA_DRIVE(*m_driver, click("startSetupButton"));
        QTRY_VERIFY(m_driver->isShown("advancedToggle"));
        const auto description = [this](const char *name) {
            QAccessibleInterface *interface = accessible(QString::fromLatin1(name));
            return interface ? interface->text(QAccessible::Description) : QStringLiteral("<none>");
        };
        QTRY_COMPARE(description("welcomePill"), QStringLiteral("Done"));
        QCOMPARE(description("scanPill"), QStringLiteral("Current step"));
        QCOMPARE(description("setupPill"), QStringLiteral("Locked"));
        QCOMPARE(accessible("scanPill")->text(QAccessible::Name), QStringLiteral("Scan"));

        // (Its role stays a button: Qt Quick Controls 6.4 fixes a button's role.)
        QCOMPARE(description("advancedToggle"), QStringLiteral("Collapsed"));
        KESTROVA_DRIVE(*m_driver, click("advancedToggle"));
        QTRY_COMPARE(description("advancedToggle"), QStringLiteral("Expanded"));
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
