/*
 * Runs the update check as coroutines: fetch the host's version, ask the update service, then show
 * a dialog and perhaps open the download. This object can be destroyed while one of them is
 * suspended, so each that uses members after a wait takes a QPointer to itself first and tests it
 * before touching them. The startup and manual paths meet in showUpdateAvailableDialog(), where
 * m_updateDialogOpen lets one dialog through at a time. m_checkingForUpdates belongs to the manual
 * path alone.
 */
#include "ui/update_prompt_state.h"

#include <QClipboard>
#include <QGuiApplication>

#include "services/update_service.h"
#include "ui/screen_formatters.h"

#include <QStringList>

namespace kestrova {

UpdatePromptState::UpdatePromptState(AgentUpdateService *updates, std::shared_ptr<AgentDialogs> dialogs,
                                     HostServices hostServices, PageShown pageShown, QObject *parent)
    : QObject(parent),
      m_updates(updates),
      m_dialogs(std::move(dialogs)),
      m_hostServices(std::move(hostServices)),
      m_pageShown(std::move(pageShown))
{
    m_published.markPublished();
}

QString UpdatePromptState::buttonTip() const
{
    return m_checkingForUpdates ? QStringLiteral("Checking for updates") : QStringLiteral("Check for updates");
}

void UpdatePromptState::checkForUpdates()
{
    // The returned task is dropped: a QCoro task starts at once and runs on without its handle.
    checkForUpdatesManually();
}

void UpdatePromptState::setChecking(bool checking)
{
    m_checkingForUpdates = checking;
    if (isShown())
        m_published.publish();
}

// Any failure of the host counts as an unknown version: then any published version is newer.
QCoro::Task<QString> UpdatePromptState::currentAppVersion()
{
    // The copy lives in the coroutine's frame and keeps the service alive through the wait, even
    // if this object goes.
    const std::shared_ptr<ApplicationInfoService> applicationInfo = m_hostServices.applicationInfo;
    if (!applicationInfo)
        co_return fallbackVersion;
    try {
        co_return co_await applicationInfo->version();
    } catch (...) {
        co_return fallbackVersion;
    }
}

QCoro::Task<> UpdatePromptState::checkForUpdatesOnStartup()
{
    const QPointer self(this);
    const QString version = co_await currentAppVersion();
    // The order matters: m_updates is itself a member, so it may be read only once self is known
    // to be alive.
    if (!self || !m_updates)
        co_return;
    // Not due, up to date or failed: the customer did not ask, so nothing is said.
    const AgentUpdateCheckResult result = co_await m_updates->checkForUpdate(version);
    if (!self || !isShown() || !result.info())
        co_return;
    co_await showUpdateAvailableDialog(*result.info());
}

QCoro::Task<> UpdatePromptState::checkForUpdatesManually()
{
    // A second press while a check runs ends here, before it changes any state.
    if (m_checkingForUpdates)
        co_return;
    setChecking(true);
    const QPointer self(this);
    const QString version = co_await currentAppVersion();
    if (!self || !m_updates)
        co_return;
    const AgentUpdateCheckResult result = co_await m_updates->checkForUpdate(version, true);
    if (!self || !isShown())
        co_return;
    // Done before the report, so that the button does not stay busy for as long as a dialog is
    // open.
    setChecking(false);
    co_await reportManualResult(result);
}

// The result is taken by value because a reference could dangle once the coroutine suspends.
QCoro::Task<> UpdatePromptState::reportManualResult(AgentUpdateCheckResult result)
{
    switch (result.status()) {
    case AgentUpdateCheckStatus::updateAvailable:
        co_await showUpdateAvailableDialog(*result.info());
        break;
    case AgentUpdateCheckStatus::upToDate:
        co_await showMessageDialog(QStringLiteral("Kestrova Agent is up to date."), QStringLiteral("No update available"));
        break;
    case AgentUpdateCheckStatus::unavailable:
    case AgentUpdateCheckStatus::failed:
        co_await showMessageDialog(
            result.message().value_or(QStringLiteral("Could not check for updates. Try again shortly.")),
            QStringLiteral("Update check failed"));
        break;
    case AgentUpdateCheckStatus::skipped:
        break;
    }
}

QCoro::Task<> UpdatePromptState::showUpdateAvailableDialog(AgentUpdateInfo info)
{
    if (m_updateDialogOpen)
        co_return;
    // No wait lies between the test and this line, so a second caller on the same thread cannot
    // slip in between.
    m_updateDialogOpen = true;
    const QPointer self(this);
    bool download = false;
    try {
        download = co_await m_dialogs->offerDownload(QStringLiteral("Update available"), updateMessage(info),
                                                     QStringLiteral("Later"), QStringLiteral("Download"));
    } catch (...) {
        // A failed dialog must release the guard too, or no later update could be offered. The
        // exception then goes on to the awaiting caller.
        if (self)
            m_updateDialogOpen = false;
        throw;
    }
    if (!self)
        co_return;
    m_updateDialogOpen = false;
    // The dialog has closed by now: the browser opens over the app, not under a modal dialog.
    if (download)
        co_await openUpdateDownload(info);
}

QCoro::Task<> UpdatePromptState::openUpdateDownload(AgentUpdateInfo info)
{
    const QPointer self(this);
    const std::shared_ptr<UrlOpenerService> opener = m_hostServices.urlOpener;
    bool opened = false;
    if (opener) {
        try {
            opened = co_await opener->openUrl(info.downloadUrl);
        } catch (...) {
            opened = false;
        }
    }
    // A missing opener, a refusal and an exception all arrive here as false. The link is stored
    // before the signal, so a receiver can already copy it.
    if (!opened && self && isShown()) {
        m_unopenedLink = info.downloadUrl.toString();
        emit linkNotOpened(QStringLiteral("Could not open ") + m_unopenedLink);
    }
}

void UpdatePromptState::copyUnopenedLink()
{
    // The clipboard needs a GUI application, which a plain core application does not provide.
    if (m_unopenedLink.isEmpty() || !qGuiApp)
        return;
    QGuiApplication::clipboard()->setText(m_unopenedLink);
    emit transientMessage(QStringLiteral("Link copied"));
}

QCoro::Task<> UpdatePromptState::showMessageDialog(QString message, QString title)
{
    co_await m_dialogs->notice(title, message);
}

QString UpdatePromptState::updateMessage(const AgentUpdateInfo &info)
{
    QStringList lines{
        QStringLiteral("Version ") + info.latestVersion + QStringLiteral(" is available."),
        QStringLiteral("Installed version: ") + info.currentVersion,
        // The file name, not the URL: it is what the customer will find among their downloads.
        QStringLiteral("Download: ") + info.fileName,
    };
    // Size and date are each optional: the text has three lines with neither and five with both.
    if (info.size)
        lines.append(QStringLiteral("Size: ") + formatBytes(*info.size));
    if (info.publishedAt)
        lines.append(QStringLiteral("Published: ") + formatDate(*info.publishedAt));
    return lines.join(QLatin1Char('\n'));
}

} // namespace kestrova
