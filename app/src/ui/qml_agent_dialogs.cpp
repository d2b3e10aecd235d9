/*
 * Turns dialog requests into awaitable answers: each request takes a number, stores a OneShot
 * under it, emits a signal carrying that number and waits until the page reports it closed. Yes/no
 * and save-file dialogs have separate hashes but share one counter, so no number is in both.
 */
#include "ui/qml_agent_dialogs.h"

#include <QCoreApplication>

namespace kestrova {

QmlAgentDialogs::~QmlAgentDialogs()
{
    // Once the application object is gone, waiting answers are left unresolved.
    if (!QCoreApplication::instance())
        return;
    for (const OneShot<bool> &answer : std::as_const(m_open))
        answer.resolve(false);
    for (const OneShot<QString> &path : std::as_const(m_openSaveFiles))
        path.resolve(QString());
}

QCoro::Task<> QmlAgentDialogs::notice(QString title, QString text)
{
    co_await openDialog([&](int dialogId) { emit noticeRequested(dialogId, title, text); });
}

QCoro::Task<bool> QmlAgentDialogs::confirm(QString title, QString text, QString cancelLabel, QString acceptLabel)
{
    co_return co_await openDialog(
        [&](int dialogId) { emit confirmRequested(dialogId, title, text, cancelLabel, acceptLabel); });
}

QCoro::Task<bool> QmlAgentDialogs::offerDownload(QString title, QString text, QString laterLabel,
                                                 QString downloadLabel)
{
    co_return co_await openDialog(
        [&](int dialogId) { emit downloadOfferRequested(dialogId, title, text, laterLabel, downloadLabel); });
}

QCoro::Task<QString> QmlAgentDialogs::chooseSaveFile(QString title, QString suggestedPath)
{
    const int dialogId = m_nextDialogId++;
    const OneShot<QString> path;
    // Stored before the signal goes out, since a page that answers from within it must already
    // find the entry.
    m_openSaveFiles.insert(dialogId, path);
    emit saveFileRequested(dialogId, title, suggestedPath);
    co_return co_await path;
}

void QmlAgentDialogs::finishSaveFile(int dialogId, const QString &path)
{
    if (const auto open = m_openSaveFiles.constFind(dialogId); open != m_openSaveFiles.constEnd()) {
        const OneShot<QString> waiting = *open;
        m_openSaveFiles.erase(open);
        waiting.resolve(path);
    }
}

void QmlAgentDialogs::finish(int dialogId, bool answer)
{
    if (const auto open = m_open.constFind(dialogId); open != m_open.constEnd()) {
        // The copy outlives the erased entry, and the entry is gone before the answer is resolved,
        // so a second report of the same number is ignored.
        const OneShot<bool> waiting = *open;
        m_open.erase(open);
        waiting.resolve(answer);
    }
}

QCoro::Task<bool> QmlAgentDialogs::openDialog(std::function<void(int dialogId)> request)
{
    const int dialogId = m_nextDialogId++;
    const OneShot<bool> answer;
    m_open.insert(dialogId, answer);
    request(dialogId);
    co_return co_await answer;
}

} // namespace kestrova
