/*
 * Opens the shared image picker for the parent item and emits the chosen path as a file URL; an
 * empty path emits nothing.
 */
#include "circularimagewidgetstate.h"

#include "imagepicker.h"

#include <QQuickItem>

namespace rovuder {

CircularImageWidgetState::CircularImageWidgetState(QObject *parent) : QObject(parent) {}

void CircularImageWidgetState::_showImagePicker()
{
    ImagePicker::shared()->pick(qobject_cast<QQuickItem *>(parent()), this, [this](const QString &path) {
        if (!path.isEmpty())
            emit imageSelected(QUrl::fromLocalFile(path));
    });
}

} // namespace rovuder
