/*
 * Keyboard support for QML pages: reorders siblings for Tab, scrolls an item into view, and
 * scrolls by key. The flickable is handled as a plain QQuickItem through its named properties, and
 * both scrolling methods go through scrollTo, which keeps the content within its bounds.
 */
#include "ui/focus_order.h"

#include <algorithm>

namespace kestrova {

void FocusOrder::placeBefore(QQuickItem *item, QQuickItem *next) const
{
    if (item && next && item != next && item->parentItem() == next->parentItem())
        item->stackBefore(next);
}

namespace {

constexpr qreal revealMargin = 8; // the focus ring and a little air
constexpr qreal lineStep = 40;
constexpr qreal pageFraction = 0.9;

// Moves the flickable's content to `contentY`, kept within its extent.
void scrollTo(QQuickItem *flickable, qreal contentY)
{
    const qreal originY = flickable->property("originY").toReal();
    // Content shorter than the view makes this negative; the max with 0 below keeps clamp's upper
    // bound from falling under its lower one, which would be undefined behaviour.
    const qreal extent = flickable->property("contentHeight").toReal() - flickable->height();
    flickable->setProperty("contentY", std::clamp(contentY, originY, originY + std::max<qreal>(0, extent)));
}

} // namespace

void FocusOrder::reveal(QQuickItem *flickable, QQuickItem *item) const
{
    const auto *content = flickable ? flickable->property("contentItem").value<QQuickItem *>() : nullptr;
    if (!content || !item || !content->isAncestorOf(item))
        return;
    const QRectF shown = item->mapRectToItem(flickable, item->boundingRect());
    const qreal contentY = flickable->property("contentY").toReal();
    // An item too tall for the view is aligned by its top: in a view 100 high, an item from 50 to
    // 250 scrolls by min(158, 42) = 42.
    if (shown.top() - revealMargin < 0)
        scrollTo(flickable, contentY + shown.top() - revealMargin);
    else if (shown.bottom() + revealMargin > flickable->height())
        scrollTo(flickable, contentY + std::min(shown.bottom() + revealMargin - flickable->height(),
                                                shown.top() - revealMargin));
}

bool FocusOrder::scrollByKey(QQuickItem *flickable, int key) const
{
    if (!flickable)
        return false;
    const qreal page = flickable->height() * pageFraction;
    const qreal step = key == Qt::Key_Up ? -lineStep
                       : key == Qt::Key_Down ? lineStep
                       : key == Qt::Key_PageUp ? -page
                       : key == Qt::Key_PageDown ? page
                                                 : 0;
    if (step == 0)
        return false;
    scrollTo(flickable, flickable->property("contentY").toReal() + step);
    return true;
}

} // namespace kestrova
