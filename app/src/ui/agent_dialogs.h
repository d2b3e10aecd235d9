#pragma once

#include <QCoroTask>
#include <QString>

namespace kestrova {

// The modal dialogs that the home controller opens. The window implements them in QML; tests
// answer them with a fake. Each task completes when its dialog has closed, however it closed.
class AgentDialogs
{
public:
    virtual ~AgentDialogs() = default;

    // A message with one "OK" button.
    virtual QCoro::Task<> notice(QString title, QString text) = 0;
    // A question with a text button that answers no and a filled button that answers yes.
    // Closing the dialog any other way answers no.
    virtual QCoro::Task<bool> confirm(QString title, QString text, QString cancelLabel, QString acceptLabel) = 0;
    // A download on offer: a text button that puts it off and a filled button, marked as leading
    // out of the app, that answers yes. Closing the dialog any other way answers no.
    virtual QCoro::Task<bool> offerDownload(QString title, QString text, QString laterLabel, QString downloadLabel) = 0;
    // Where to save a file, starting from `suggestedPath`: the path chosen, or "" when the
    // customer cancelled. A host without the dialog chooses nothing.
    virtual QCoro::Task<QString> chooseSaveFile(QString title, QString suggestedPath)
    {
        Q_UNUSED(title)
        Q_UNUSED(suggestedPath)
        co_return QString();
    }
};

} // namespace kestrova
