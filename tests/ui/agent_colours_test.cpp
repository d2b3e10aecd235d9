// The window's colours: every text colour of the light and the dark scheme keeps at least 4.5:1
// (WCAG 2) against each background it is drawn on, and the scheme follows the desktop's
// preference, light until the desktop answers.
#include "ui/agent_colour_scheme.h"
#ifdef KESTROVA_PORTAL_COLOUR_SCHEME
#include "services/portal_colour_scheme.h"
#include <QDBusVariant>
#endif

#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>
#include <cmath>

// Measures contrast on the real QML colour object and drives the scheme's desktop preference
// through a fake service. initTestCase loads the QML module once and keeps the engine's colour
// object and scheme singleton, which the contrast rows share: each row sets the scheme first, then
// reads two colours by name. The preference tests build their own scheme, so the mode left by a
// contrast row cannot reach them. The portal rows, built only with that feature, check the value
// parsing alone.
void qml_register_types_Kestrova_Agent();

using namespace kestrova;

namespace {

// Stands in for the desktop: answers when the test says so, never touching a bus.
class FakeColourScheme : public ColourSchemeService
{
public:
    // Stores the callback without calling it, so a test can look at the scheme before any answer.
    void follow(std::function<void(bool prefersDark)> prefersDark) override { m_prefersDark = std::move(prefersDark); }
    void answer(bool dark)
    {
        // Calling an empty std::function throws, so an answer before follow() does nothing.
        if (m_prefersDark)
            m_prefersDark(dark);
    }
    bool followed() const { return bool(m_prefersDark); }

private:
    std::function<void(bool)> m_prefersDark;
};

// WCAG relative luminance, from 0 for black to 1 for white, as the three weights add up to 1.
// Alpha is ignored.
double relativeLuminance(const QColor &colour)
{
    const auto linear = [](double value) {
        // Undoes the sRGB gamma: mid grey 0.502 becomes about 0.216.
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // Taking the lighter colour on top makes the argument order irrelevant. White on black gives
    // 1.05 / 0.05 = 21, equal colours give 1, and #808080 on white gives about 3.95, below the
    // limit.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

class AgentColoursTest : public QObject
{
    Q_OBJECT

private:
    QQmlEngine *m_engine = nullptr;
    AgentColourScheme *m_scheme = nullptr;
    QObject *m_colours = nullptr;

    // The name must match a QML property exactly: an unknown one yields an invalid QColor, not an
    // error.
    QColor colour(const char *name) const { return m_colours->property(name).value<QColor>(); }

private slots:
    void initTestCase()
    {
        // The volatile variable keeps this reference from being optimised away, so the linker has
        // to keep the module's type registration.
        volatile auto keepTypeRegistration = &qml_register_types_Kestrova_Agent;
        Q_UNUSED(keepTypeRegistration);
        m_engine = new QQmlEngine(this);
        m_engine->addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(m_engine);
        component.setData("import QtQml\nimport Kestrova.Agent\nQtObject { readonly property QtObject colours: AgentColours }",
                          QUrl(QStringLiteral("qrc:/colours_test.qml")));
        QObject *holder = component.create();
        // create() returns null when the import or the QML fails; a failure here stops the whole
        // run before any test function.
        QVERIFY2(holder, qPrintable(component.errorString()));
        holder->setParent(this);
        m_colours = holder->property("colours").value<QObject *>();
        QVERIFY(m_colours);
        // The module's types exist once a component has imported it.
        m_scheme = m_engine->singletonInstance<AgentColourScheme *>(
            qmlTypeId("Kestrova.Agent", 1, 0, "AgentColourScheme"));
        QVERIFY(m_scheme);
    }

    // Each text colour on each background the screens draw it on.
    void textKeepsItsContrast_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("background");
        const QList<std::pair<const char *, const char *>> pairs = {
            {"textOnSurface", "card"}, {"textOnSurface", "pageBackground"},
            {"textOnSurface", "surfaceContainerHighest"},
            {"textOnSurfaceVariant", "card"}, {"textOnSurfaceVariant", "pageBackground"},
            {"textOnSurfaceVariant", "surfaceContainerHighest"},
            {"primary", "card"}, {"primary", "pageBackground"},
            {"error", "card"}, {"error", "pageBackground"},
            {"warning", "card"},
            {"textOnPrimary", "primary"}, {"textOnError", "error"},
            {"textOnPrimaryContainer", "primaryContainer"}, {"textOnSurface", "primaryContainer"},
            {"textOnInverseSurface", "inverseSurface"},
        };
        // 16 pairs in two schemes make 32 rows, with tags such as "dark error on card".
        for (const bool dark : {false, true})
            for (const auto &[text, background] : pairs)
                QTest::addRow("%s %s on %s", dark ? "dark" : "light", text, background) << dark << QByteArray(text)
                                                                                         << QByteArray(background);
    }
    void textKeepsItsContrast()
    {
        QFETCH(bool, dark);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, background);
        m_scheme->setDark(dark);
        // Proves that the QML side has switched too; otherwise a dark row could measure light
        // colours.
        QCOMPARE(m_colours->property("dark").toBool(), dark);
        const double ratio = contrast(colour(text.constData()), colour(background.constData()));
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 : 1").arg(ratio, 0, 'f', 2)));
    }

    void followsTheDesktopPreference()
    {
        AgentColourScheme scheme;
        FakeColourScheme desktop;
        scheme.follow(desktop);
        QVERIFY(desktop.followed());
        // No answer yet: light.
        QVERIFY(!scheme.dark());
        // Watches from after follow(), so only changes caused by the answers count.
        QSignalSpy changed(&scheme, &AgentColourScheme::darkChanged);
        desktop.answer(true);
        QVERIFY(scheme.dark());
        desktop.answer(true);
        desktop.answer(false);
        QVERIFY(!scheme.dark());
        // true, true, false gives two signals: the repeated true changes nothing.
        QCOMPARE(changed.count(), 2);
    }

    // The desktop's service may answer after the window has gone.
    void anAnswerAfterTheSchemeHasGoneIsDropped()
    {
        // Declared outside the inner block so that it outlives the scheme and still holds its
        // callback.
        FakeColourScheme desktop;
        {
            AgentColourScheme scheme;
            scheme.follow(desktop);
        }
        // There is no value to compare: the call just has to return without using the destroyed
        // scheme.
        desktop.answer(true);
    }

#ifdef KESTROVA_PORTAL_COLOUR_SCHEME
    // What the portal sends is read strictly: only the number 1 means dark.
    void portalValue_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("dark");
        QTest::addRow("prefer dark") << QVariant::fromValue(1u) << true;
        QTest::addRow("no preference") << QVariant::fromValue(0u) << false;
        QTest::addRow("prefer light") << QVariant::fromValue(2u) << false;
        // The number sits inside a second variant, which has to be unwrapped before it is
        // compared.
        QTest::addRow("wrapped once more (Read)") << QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u))) << true;
        // Same value as the first row but held as int, so the type decides as well.
        QTest::addRow("signed number") << QVariant::fromValue(1) << false;
        QTest::addRow("text") << QVariant(QStringLiteral("1")) << false;
        QTest::addRow("nothing") << QVariant() << false;
    }
    void portalValue()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, dark);
        QCOMPARE(PortalColourScheme::prefersDark(value), dark);
    }
#endif
};

QTEST_MAIN(AgentColoursTest)
#include "agent_colours_test.moc"
