#pragma once

#include "app/pictures/imagepicker.h"
#include "core/callerguard.h"

#include <QHash>
#include <QPointer>
#include <QUrl>

namespace rovuder {

// The toolkit's file dialog (QtQuick.Dialogs, ImageFileDialog.qml), native where the platform has
// one: macOS's open panel, the desktop's own dialog on Linux, the toolkit's own elsewhere.
class DialogImagePicker : public ImagePicker
{
    Q_OBJECT
public:
    using ImagePicker::ImagePicker;

    void pick(QQuickItem *owner, QObject *context, Done done) override;

private Q_SLOTS:
    void dialogFinished(const QUrl &file);

private:
    struct Waiting {
        CallerGuard caller;
        Done done;
    };
    QHash<QObject *, Waiting> m_waiting;
};

} // namespace rovuder
