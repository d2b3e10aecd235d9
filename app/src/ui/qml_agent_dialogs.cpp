#include "ui/qml_agent_dialogs.h"

#include <QCoreApplication>

namespace kestrova {

QmlAgentDialogs::~QmlAgentDialogs()
{
    if (!QCoreApplication::instance())
        return;
    for (const OneShot<bool> &answer : std::as_const(m_open))
        answer.resolve(false);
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

void QmlAgentDialogs::finish(int dialogId, bool answer)
{
    if (const auto open = m_open.constFind(dialogId); open != m_open.constEnd()) {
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
