#pragma once

#include "core/change_notifier.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

// The text of one input field, owned by the home controller so that it outlives every rebuild
// of the screen that shows it. `changed()` follows every edit; a disposed holder keeps its text
// but tells nobody.
class TextHolder : public ChangeNotifier
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the text of its fields")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)

public:
    explicit TextHolder(QString text = {}, QObject *parent = nullptr);

    const QString &text() const { return m_text; }
    void setText(const QString &text);
    void clear() { setText({}); }
    void dispose() { markDisposed(); }

private:
    QString m_text;
};

} // namespace kestrova
