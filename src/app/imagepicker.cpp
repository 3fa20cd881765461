/*
 * Holds the one picker shared by the process, built on first use unless setShared() supplied one.
 */
#include "imagepicker.h"

#include "dialogimagepicker.h"
#include "portalimagepicker.h"

#include <QCoreApplication>
#include <QPointer>

namespace rovuder {

namespace {
// Becomes null when the picker is destroyed, so shared() then builds another.
QPointer<ImagePicker> g_shared;
} // namespace

ImagePicker *ImagePicker::shared()
{
    if (!g_shared) {
        auto *dialog = new DialogImagePicker(QCoreApplication::instance());
        g_shared = new PortalImagePicker(dialog, QCoreApplication::instance());
    }
    return g_shared;
}

void ImagePicker::setShared(ImagePicker *picker) { g_shared = picker; }

} // namespace rovuder
