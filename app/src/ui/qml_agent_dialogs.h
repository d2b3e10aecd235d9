#pragma once

#include "core/one_shot.h"
#include "ui/agent_dialogs.h"

#include <QHash>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace kestrova {

// The dialogs of the window: each request becomes a signal that the QML page answers by opening
// the dialog, and the page calls `finish` with the dialog's number once it has closed.
class QmlAgentDialogs : public QObject, public AgentDialogs
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app creates the window's dialogs")
public:
    using QObject::QObject;
    // A dialog still open when the window goes counts as closed with the answer no.
    ~QmlAgentDialogs() override;

    QCoro::Task<> notice(QString title, QString text) override;
    QCoro::Task<bool> confirm(QString title, QString text, QString cancelLabel, QString acceptLabel) override;
    QCoro::Task<bool> offerDownload(QString title, QString text, QString laterLabel, QString downloadLabel) override;
    QCoro::Task<QString> chooseSaveFile(QString title, QString suggestedPath) override;

    // The dialog `dialogId` has closed; `answer` is true only when its accept button closed it.
    Q_INVOKABLE void finish(int dialogId, bool answer);
    // The save-file dialog `dialogId` has closed with `path` ("" when cancelled).
    Q_INVOKABLE void finishSaveFile(int dialogId, const QString &path);

signals:
    void noticeRequested(int dialogId, const QString &title, const QString &text);
    void confirmRequested(int dialogId, const QString &title, const QString &text, const QString &cancelLabel,
                          const QString &acceptLabel);
    void downloadOfferRequested(int dialogId, const QString &title, const QString &text, const QString &laterLabel,
                                const QString &downloadLabel);
    void saveFileRequested(int dialogId, const QString &title, const QString &suggestedPath);

private:
    QCoro::Task<bool> openDialog(std::function<void(int dialogId)> request);

    int m_nextDialogId = 1;
    QHash<int, OneShot<bool>> m_open;
    QHash<int, OneShot<QString>> m_openSaveFiles;
};

} // namespace kestrova
