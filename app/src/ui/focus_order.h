#pragma once

#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

// Where the keyboard goes. Tab moves through items in the order of their parent's children,
// whatever a layout draws where. When a layout changes which of two siblings it draws first, the
// screens reorder them here so that the keyboard keeps reading order. (Qt Quick offers this
// reordering to C++ only.)
class FocusOrder : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit FocusOrder(QObject *parent = nullptr) : QObject(parent) {}

    // Puts `item` right before its sibling `next`; focus and geometry are left as they are.
    Q_INVOKABLE void placeBefore(QQuickItem *item, QQuickItem *next) const;
    // Scrolls `flickable` just enough that `item`, when it lies inside it, is in view with its
    // focus ring: what Tab reaches is never left under the edge of a scroll area.
    Q_INVOKABLE void reveal(QQuickItem *flickable, QQuickItem *item) const;
    // Scrolls `flickable` for a key that no control took: the arrows by a line, Page Up and Page
    // Down by most of a page. Answers whether the key scrolls.
    Q_INVOKABLE bool scrollByKey(QQuickItem *flickable, int key) const;
};

} // namespace kestrova
