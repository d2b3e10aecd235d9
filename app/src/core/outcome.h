#pragma once

#include <QString>
#include <optional>
#include <utility>

namespace kestrova {

// The value of an operation that may fail, or the failure's text. Failures travel as values so
// that no exception crosses a coroutine's wait.
template<typename T>
class Outcome
{
public:
    Outcome() = default; // neither a value nor an error yet
    Outcome(T value) : m_value(std::move(value)) {}
    static Outcome failure(QString error) { return Outcome(std::move(error), 0); }

    bool ok() const { return m_value.has_value(); }
    const T &value() const { return *m_value; }
    // The value moved out, for an outcome that is not read again.
    T takeValue() { return std::move(*m_value); }
    const QString &error() const { return m_error; }

private:
    Outcome(QString error, int) : m_error(std::move(error)) {}
    std::optional<T> m_value;
    QString m_error;
};

} // namespace kestrova
