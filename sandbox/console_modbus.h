#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

namespace kestrova {

// One line of what the console shows: a name and its value, both plain text.
struct ConsoleRow {
    QString label;
    QString value;

    bool operator==(const ConsoleRow &) const = default;
};

// What an inverter's answer to one of the engineer's requests says.
struct EngineerAnswer {
    enum class Kind { registers, written, refused };
    Kind kind = Kind::refused;
    int function = 0;        // the request's function (without the refusal bit)
    int firstRegister = 0;   // of a read block, of a write, or of the refused request
    QList<quint16> values;   // a read block's values; the written value
    QByteArray frame;        // the whole frame, for reading the identity block
};

// What the engineer's console makes of the inverter's answers to its requests (which
// EngineerModbus builds): which request a frame answers, and the rows it shows for them.
class ConsoleModbus
{
public:
    static constexpr int identityBlockSize = 60;
    static constexpr int liveBlockSize = 60;

    // None for a frame that is not a well-formed answer to a read, a single write or a refusal.
    static std::optional<EngineerAnswer> parseAnswer(QByteArrayView frame);

    // Whether a tunnel.error from the agent says that the guard dropped a write.
    static bool isWriteBlocked(const QString &tunnelError);

    // The identity block (holding registers from 0) as the rows the console shows; empty when the
    // frame does not carry a valid identity.
    static QList<ConsoleRow> identityRows(QByteArrayView frame);
    // The input registers from 0, as the live values a hybrid inverter reports, with their units.
    static QList<ConsoleRow> liveValueRows(const QList<quint16> &inputRegisters);
};

} // namespace kestrova
