#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace kestrova {

// The moves of the wizard that one step's controls make: back, the step's way on, and the way out
// of remote access. The home controller makes them; a screen reaches them through this object
// beside the state it reads, never through the whole page. A move a step does not offer does
// nothing.
class StepMoves : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home page's state makes each step's moves")

public:
    struct Moves {
        std::function<void()> back;
        std::function<void()> forward;
        std::function<void()> cancel;
    };

    explicit StepMoves(Moves moves, QObject *parent = nullptr) : QObject(parent), m_moves(std::move(moves)) {}

    Q_INVOKABLE void back() const { run(m_moves.back); }
    Q_INVOKABLE void forward() const { run(m_moves.forward); }
    Q_INVOKABLE void cancel() const { run(m_moves.cancel); }

private:
    static void run(const std::function<void()> &move)
    {
        if (move)
            move();
    }

    Moves m_moves;
};

} // namespace kestrova
