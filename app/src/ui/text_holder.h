#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

// The text of one input field, owned by the home controller so that it outlives every rebuild
// of the screen that shows it. `textChanged()` follows every edit that changes the text; a
// disposed holder keeps its text but tells nobody.
class TextHolder : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the text of its fields")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)

public:
    explicit TextHolder(QString text = {}, QObject *parent = nullptr);

    const QString &text() const { return m_text; }
    void setText(const QString &text);
    void clear() { setText({}); }
    void dispose() { m_disposed = true; }

signals:
    void textChanged();

private:
    QString m_text;
    bool m_disposed = false;
};

} // namespace kestrova
