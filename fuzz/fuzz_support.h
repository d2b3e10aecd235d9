#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoreApplication>
#include <QList>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kestrova::fuzz {

// A broken property is a finding: libFuzzer keeps the input that led here.
inline void require(bool holds, const char *property)
{
    if (holds)
        return;
    std::fprintf(stderr, "Property broken: %s\n", property);
    std::abort();
}

// Qt's file, event-loop and timer code expects an application object.
inline void ensureCoreApplication()
{
    static int argc = 1;
    static char name[] = "kestrova-fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    Q_UNUSED(application);
}

// Cuts `stream` into consecutive pieces, as TCP might deliver it: mostly a few bytes at a time,
// now and then a long piece. The same seed always gives the same cuts.
inline QList<QByteArray> cutInPieces(QByteArrayView stream, std::uint32_t seed)
{
    std::minstd_rand random(seed | 1u);
    QList<QByteArray> pieces;
    qsizetype position = 0;
    while (position < stream.size()) {
        const qsizetype longest = random() % 8 == 0 ? 4200 : 16;
        const qsizetype length = qMin(qsizetype(1 + random() % longest), stream.size() - position);
        pieces.append(stream.sliced(position, length).toByteArray());
        position += length;
    }
    return pieces;
}

} // namespace kestrova::fuzz
