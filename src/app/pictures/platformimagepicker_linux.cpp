#include "app/pictures/dialogimagepicker.h"
#include "app/pictures/portalimagepicker.h"

namespace rovuder {

ImagePicker *ImagePicker::createForPlatform(QObject *parent)
{
    auto *dialog = new DialogImagePicker;
    auto *portal = new PortalImagePicker(dialog, parent);
    // The dialog belongs to the portal picker: whoever owns the one owns both.
    dialog->setParent(portal);
    return portal;
}

} // namespace rovuder
