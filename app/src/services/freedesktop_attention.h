#pragma once

#include "core/host_services.h"

namespace kestrova {

// The window's urgency hint, and notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). A notification is sent without waiting for
// an answer: a desktop without the service, or without a bus, simply shows none.
class FreedesktopAttention : public AttentionService
{
public:
    void alert(QWindow *window) override;
    void notify(const QString &summary, const QString &body) override;
};

} // namespace kestrova
