#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

// Type sizes in points as multiples of the platform's font, so that the window follows the
// system's text size instead of fixed pixels.
class AgentType : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double body READ body CONSTANT)
    Q_PROPERTY(double small READ small CONSTANT)
    Q_PROPERTY(double title READ title CONSTANT)
    Q_PROPERTY(double titleLarge READ titleLarge CONSTANT)
    Q_PROPERTY(double headlineSmall READ headlineSmall CONSTANT)
    Q_PROPERTY(double headlineMedium READ headlineMedium CONSTANT)
    Q_PROPERTY(double icon READ icon CONSTANT)

public:
    explicit AgentType(QObject *parent = nullptr);

    double body() const { return m_body; }
    double small() const { return m_body * 0.85; }
    double title() const { return m_body * 1.2; }
    double titleLarge() const { return m_body * 1.45; }
    double headlineSmall() const { return m_body * 1.7; }
    double headlineMedium() const { return m_body * 2.1; }
    double icon() const { return m_body * 2.6; }

private:
    double m_body;
};

} // namespace kestrova
