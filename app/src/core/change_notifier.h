#pragma once

#include <QObject>

namespace kestrova {

// Base of every service with visible state: one `changed()` signal, whose connections are the
// listeners, called synchronously in the order they were made. A disposed service raises nothing.
class ChangeNotifier : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    void notifyListeners()
    {
        if (!m_disposed)
            emit changed();
    }
    bool isDisposed() const { return m_disposed; }

signals:
    void changed();

protected:
    void markDisposed() { m_disposed = true; }

private:
    bool m_disposed = false;
};

} // namespace kestrova
