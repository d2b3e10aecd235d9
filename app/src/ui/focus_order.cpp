#include "ui/focus_order.h"

namespace kestrova {

void FocusOrder::placeBefore(QQuickItem *item, QQuickItem *next) const
{
    if (item && next && item != next && item->parentItem() == next->parentItem())
        item->stackBefore(next);
}

namespace {

QQuickItem *findItem(QQuickItem *root, const QString &objectName)
{
    for (QQuickItem *child : root->childItems()) {
        if (child->objectName() == objectName)
            return child;
        if (QQuickItem *found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

} // namespace

void FocusOrder::focusNamed(QQuickItem *root, const QString &objectName) const
{
    if (!root)
        return;
    QQuickItem *target = objectName.isEmpty() ? nullptr : findItem(root, objectName);
    (target ? target : root)->forceActiveFocus();
}

} // namespace kestrova
