#pragma once

#include "models/agent_update_check.h"
#include "ui/agent_dialogs.h"
#include "core/host_services.h"
#include "ui/published_properties.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>

namespace kestrova {

class AgentUpdateService;

// The update prompts: the automatic check when the window opens, the manual check of the app
// bar's button, the "Update available" dialog and the opening of its download. The automatic and
// the manual check share one guard, so that they never show two "Update available" dialogs at
// once. `checkingForUpdatesChanged()` follows every change of the button's state, whose three
// properties change together.
class UpdatePromptState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state owns the update prompts")
    Q_PROPERTY(bool checkingForUpdates READ checkingForUpdates NOTIFY checkingForUpdatesChanged)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY checkingForUpdatesChanged)
    Q_PROPERTY(QString buttonTip READ buttonTip NOTIFY checkingForUpdatesChanged)

public:
    using PageShown = std::function<bool()>;

    static inline const QString fallbackVersion = QStringLiteral("0.0.0");

    // `pageShown` answers whether the page is still on screen; a check that ends after the page
    // has gone touches nothing.
    UpdatePromptState(AgentUpdateService *updates, std::shared_ptr<AgentDialogs> dialogs, HostServices hostServices,
                      PageShown pageShown, QObject *parent = nullptr);

    // The app bar's button: a spinner instead of its icon, and disabled, while a manual check runs.
    bool checkingForUpdates() const { return m_checkingForUpdates; }
    bool buttonEnabled() const { return !m_checkingForUpdates; }
    QString buttonTip() const;
    bool updateDialogOpen() const { return m_updateDialogOpen; }

    // The running app's version from the host, or "0.0.0" when the host cannot tell.
    QCoro::Task<QString> currentAppVersion();
    // Silent unless it finds an update.
    QCoro::Task<> checkForUpdatesOnStartup();
    QCoro::Task<> checkForUpdatesManually();
    // Finishes when the dialog has closed; returns at once while another one is open.
    QCoro::Task<> showUpdateAvailableDialog(AgentUpdateInfo info);
    QCoro::Task<> openUpdateDownload(AgentUpdateInfo info);
    QCoro::Task<> showMessageDialog(QString message, QString title);

    // The "Update available" dialog's text: the versions, the file and, when known, its size and
    // publication date, one a line.
    static QString updateMessage(const AgentUpdateInfo &info);

    // The button's action, started without waiting.
    Q_INVOKABLE void checkForUpdates();
    // The download the desktop could not open, for the customer to paste into a browser.
    const QString &unopenedLink() const { return m_unopenedLink; }
    Q_INVOKABLE void copyUnopenedLink();

signals:
    void checkingForUpdatesChanged();
    // A short message for the bottom of the window.
    void transientMessage(const QString &text);
    // The download did not open: a message that stays, with its link, and offers to copy it.
    void linkNotOpened(const QString &text);

private:
    bool isShown() const { return m_pageShown(); }
    void setChecking(bool checking);
    QCoro::Task<> reportManualResult(AgentUpdateCheckResult result);

    QPointer<AgentUpdateService> m_updates;
    std::shared_ptr<AgentDialogs> m_dialogs;
    HostServices m_hostServices;
    PageShown m_pageShown;
    bool m_checkingForUpdates = false;
    bool m_updateDialogOpen = false;
    QString m_unopenedLink;
    PublishedProperties m_published{this};
};

} // namespace kestrova
