#include "app/pictures/dialogimagepicker.h"
#include "app/pictures/portalimagepicker.h"

namespace rovuder {

ImagePicker *ImagePicker::createForPlatform(QObject *parent)
{
    return new PortalImagePicker(new DialogImagePicker(parent), parent);
}

} // namespace rovuder
