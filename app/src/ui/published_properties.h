#pragma once

#include <QList>
#include <QMetaProperty>
#include <QObject>
#include <QVariant>

namespace kestrova {

// What the screens last read of an object's properties, so that a refresh tells them only what
// changed: `publish()` reads every property that has a notify signal and emits the signal of each
// one whose value differs from the last published, once per signal however many of its
// properties changed, after all of them are read. A refresh that changes nothing emits nothing,
// and a binding re-evaluates only when its own value has changed.
//
// The getters stay live (the controls' actions read them at the moment they act); this keeps
// only the values the screens were last told about.
class PublishedProperties
{
public:
    explicit PublishedProperties(QObject *owner);

    // Takes the values as they are now as read by the screens, without a signal: the owner calls
    // it once it is fully made, before anything binds to it.
    void markPublished();
    void publish();

private:
    struct Published {
        QMetaProperty property;
        QVariant value;
    };

    QObject *m_owner;
    QList<Published> m_properties;
};

} // namespace kestrova
