#include "ui/focus_order.h"


namespace kestrova {

void FocusOrder::placeBefore(QQuickItem *item, QQuickItem *next) const
{
    if (item && next && item != next && item->parentItem() == next->parentItem())
        item->stackBefore(next);
}

} // namespace kestrova
