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

// Strict UTF-8 by a plain reading of RFC 3629: shortest forms only, no surrogates, nothing past
// U+10FFFF.
inline bool isStrictUtf8(QByteArrayView bytes)
{
    for (qsizetype i = 0; i < bytes.size();) {
        const quint8 lead = quint8(bytes[i]);
        int extra = 0;
        char32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= bytes.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            const quint8 next = quint8(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = codePoint << 6 | (next & 0x3F);
        }
        const char32_t shortest[] = {0, 0x80, 0x800, 0x10000};
        if (codePoint < shortest[extra] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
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
