/*
 * Opens the application's picker for the control and turns the chosen path into a file URL.
 */
#include "app/screens/circularimagewidgetstate.h"

#include "app/pictures/imagepicker.h"
#include "app/screens/appservices.h"

#include <QQuickItem>

namespace rovuder {

CircularImageWidgetState::CircularImageWidgetState(QObject *parent) : QObject(parent) {}

void CircularImageWidgetState::_showImagePicker()
{
    // The parent must be a QQuickItem, else the picker gets a null owner. An empty path emits
    // nothing.
    AppServices::of(this).picker->pick(qobject_cast<QQuickItem *>(parent()), this, [this](const QString &path) {
        if (!path.isEmpty())
            Q_EMIT imageSelected(QUrl::fromLocalFile(path));
    });
}

} // namespace rovuder
