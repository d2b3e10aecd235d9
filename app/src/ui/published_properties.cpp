/*
 * Polls an owner's properties through Qt's meta-object system; markPublished() builds the list
 * that publish() later walks, so publishing before it emits nothing.
 */
#include "ui/published_properties.h"

#include <QMetaMethod>

namespace kestrova {

PublishedProperties::PublishedProperties(QObject *owner) : m_owner(owner) {}

void PublishedProperties::markPublished()
{
    m_properties.clear();
    const QMetaObject *type = m_owner->metaObject();
    // Starting at QObject's own property count leaves out objectName, which has the lowest index.
    for (int i = QObject::staticMetaObject.propertyCount(); i < type->propertyCount(); ++i) {
        const QMetaProperty property = type->property(i);
        if (property.hasNotifySignal())
            m_properties.append({property, property.read(m_owner)});
    }
}

void PublishedProperties::publish()
{
    QList<QMetaMethod> changes;
    for (Published &published : m_properties) {
        QVariant value = published.property.read(m_owner);
        if (value == published.value)
            continue;
        // Stored before any signal goes out, so a slot that calls publish() again finds no
        // difference here.
        published.value = std::move(value);
        const QMetaMethod signal = published.property.notifySignal();
        if (!changes.contains(signal))
            changes.append(signal);
    }
    for (const QMetaMethod &signal : std::as_const(changes))
        signal.invoke(m_owner, Qt::DirectConnection);
}

} // namespace kestrova
