#pragma once

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace kestrova {

// An icon or picture of the app's own files (SVG), read at the size it is drawn in device pixels,
// so that it stays sharp at any scale, and drawn in `color` when one is given (the shape in that
// colour) or as it is. The file is read with the one image reader its suffix names: Qt Quick's
// Image first loads every image reader the system has (GIF, ICO, JPEG, ...) to learn the formats,
// which delays the first frame for nothing.
class PaintedIcon : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit PaintedIcon(QQuickItem *parent = nullptr);

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

signals:
    void sourceChanged();
    void colorChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    // Runs on the render thread while the UI thread waits: it reads and emits nothing of QML's.
    QSGNode *updatePaintNode(QSGNode *oldNode, UpdatePaintNodeData *) override;

private:
    void restyle();
    QImage render(QSize pixels) const;

    QUrl m_source;
    QString m_file; // the source as a path Qt's file reading takes
    QColor m_color;
    // The picture drawn last, read again only when the file, the colour or the size changes (a
    // file that could not be read is not tried again at the same size).
    QImage m_image;
    QSize m_imagePixels;
    bool m_textureStale = true;
};

} // namespace kestrova
