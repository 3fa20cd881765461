#include "app/screens/circularimagewidgetstate.h"

#include "app/pictures/imagepicker.h"

#include <QQuickItem>

namespace rovuder {

CircularImageWidgetState::CircularImageWidgetState(QObject *parent) : QObject(parent) {}

void CircularImageWidgetState::_showImagePicker()
{
    ImagePicker::shared()->pick(qobject_cast<QQuickItem *>(parent()), this, [this](const QString &path) {
        if (!path.isEmpty())
            Q_EMIT imageSelected(QUrl::fromLocalFile(path));
    });
}

} // namespace rovuder
