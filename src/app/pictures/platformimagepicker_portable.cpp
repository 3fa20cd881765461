#include "app/pictures/dialogimagepicker.h"

namespace rovuder {

// The toolkit's dialog is the platform's own open panel on macOS and Windows.
ImagePicker *ImagePicker::createForPlatform(QObject *parent) { return new DialogImagePicker(parent); }

} // namespace rovuder
