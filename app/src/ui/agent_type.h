#pragma once

#include <QFont>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

// The window's one type scale and the spacing that goes with it, in logical pixels. Every screen
// takes its sizes from here: body text at 14, nothing smaller than the caption's 12, and one weight
// for every title and heading.
class AgentType : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Text sizes, smallest first.
    Q_PROPERTY(int caption READ caption CONSTANT)
    Q_PROPERTY(int body READ body CONSTANT)
    Q_PROPERTY(int title READ title CONSTANT)
    Q_PROPERTY(int titleLarge READ titleLarge CONSTANT)
    Q_PROPERTY(int headlineSmall READ headlineSmall CONSTANT)
    Q_PROPERTY(int headlineMedium READ headlineMedium CONSTANT)
    // Medium, as in Material's title styles: a font without a medium face draws its regular one,
    // and the window opens without loading a second face.
    Q_PROPERTY(int titleWeight READ titleWeight CONSTANT)
    // The longest line of running text: longer lines are hard to follow back to their start.
    Q_PROPERTY(int lineWidth READ lineWidth CONSTANT)
    // Icons: beside text and in buttons, and the large one of a step's header.
    Q_PROPERTY(int icon READ icon CONSTANT)
    Q_PROPERTY(int iconLarge READ iconLarge CONSTANT)
    // Space between the sections of a card or a step, and between the items of one section.
    Q_PROPERTY(int sectionSpacing READ sectionSpacing CONSTANT)
    Q_PROPERTY(int itemSpacing READ itemSpacing CONSTANT)
    // Corners: cards, dialogs and the focus ring; text fields.
    Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)
    Q_PROPERTY(int fieldRadius READ fieldRadius CONSTANT)

public:
    using QObject::QObject;

    static constexpr int caption() { return 12; }
    static constexpr int body() { return 14; }
    static constexpr int title() { return 16; }
    static constexpr int titleLarge() { return 20; }
    static constexpr int headlineSmall() { return 24; }
    static constexpr int headlineMedium() { return 28; }
    static constexpr int titleWeight() { return QFont::Medium; }
    static constexpr int lineWidth() { return 640; }
    static constexpr int icon() { return 20; }
    static constexpr int iconLarge() { return 40; }
    static constexpr int sectionSpacing() { return 16; }
    static constexpr int itemSpacing() { return 8; }
    static constexpr int cardRadius() { return 8; }
    static constexpr int fieldRadius() { return 4; }
};

} // namespace kestrova
