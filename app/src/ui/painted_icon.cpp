/*
 * Draws one image file as a scene graph texture, tinted if a colour is set. setSource and setColor
 * drop the cached image and ask for a repaint; updatePaintNode then decodes the file at the item's
 * device-pixel size, and makes a texture only when the image or the node is new.
 */
#include "ui/painted_icon.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QtQml/qqmlcontext.h>
#include <QtQml/qqmlfile.h>
#include <cmath>

namespace kestrova {

PaintedIcon::PaintedIcon(QQuickItem *parent) : QQuickItem(parent)
{
    // Without this flag the scene graph does not call updatePaintNode.
    setFlag(ItemHasContents);
}

void PaintedIcon::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    // A path in QML is relative to the QML file that names it.
    const QQmlContext *context = qmlContext(this);
    m_file = QQmlFile::urlToLocalFileOrQrc(context ? context->resolvedUrl(source) : source);
    restyle();
    emit sourceChanged();
}

void PaintedIcon::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    restyle();
    emit colorChanged();
}

void PaintedIcon::restyle()
{
    m_image = QImage();
    // An empty size never matches the non-empty one being painted, so the next paint renders again
    // even at an unchanged size.
    m_imagePixels = QSize();
    update();
}

// A size given after the file (as QML sets them) must still draw the whole icon.
void PaintedIcon::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        update();
}

QSGNode *PaintedIcon::updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *)
{
    auto *node = static_cast<QSGImageNode *>(oldNode);
    const qreal ratio = window()->effectiveDevicePixelRatio();
    // Rounded up so that a fractional size is fully covered: 20.5 wide at a ratio of 1.5 is 30.75,
    // so 31 pixels.
    const QSize pixels(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
    if (!pixels.isEmpty() && m_imagePixels != pixels) {
        m_image = render(pixels);
        m_imagePixels = pixels;
        m_textureStale = true;
    }
    if (pixels.isEmpty() || m_image.isNull()) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        // A new node has no texture even when the cached image still fits, as when the item
        // shrinks to nothing and returns to its old size.
        m_textureStale = true;
    }
    if (std::exchange(m_textureStale, false))
        node->setTexture(window()->createTextureFromImage(m_image));
    node->setRect(boundingRect());
    return node;
}

// Read at exactly the pixels it covers; in a colour, only the shape's coverage is kept.
QImage PaintedIcon::render(QSize pixels) const
{
    if (m_file.isEmpty())
        return {};
    QImageReader reader(m_file, QFileInfo(m_file).suffix().toLatin1());
    reader.setScaledSize(pixels);
    QImage image = reader.read();
    if (image.isNull() || !m_color.isValid())
        return image;
    // SourceIn scales the fill by the alpha already in the image, so the format needs an alpha
    // channel: opaque pixels take the full colour, clear ones stay clear.
    image = std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter tint(&image);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(image.rect(), m_color);
    return image;
}

} // namespace kestrova
