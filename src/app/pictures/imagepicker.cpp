/*
 * Keeps one picker for the whole program, made on first use.
 */
#include "app/pictures/imagepicker.h"

#include <QCoreApplication>
#include <QPointer>

namespace rovuder {

namespace {
// Becomes null when the picker is deleted, and shared then makes another.
QPointer<ImagePicker> g_shared;
} // namespace

ImagePicker *ImagePicker::shared()
{
    if (!g_shared)
        g_shared = createForPlatform(QCoreApplication::instance());
    return g_shared;
}

void ImagePicker::setShared(ImagePicker *picker) { g_shared = picker; }

} // namespace rovuder
