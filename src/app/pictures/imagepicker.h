#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QQuickItem;

namespace rovuder {

// The platform's file-open panel for one picture. An interface, so that tests stand in for the
// person who chooses.
class ImagePicker : public QObject
{
    Q_OBJECT
public:
    // The chosen file's path; empty when the panel was closed without a choice or failed.
    using Done = std::function<void(const QString &path)>;

    using QObject::QObject;

    // Opens the panel over owner's window and returns at once; done follows once the user has
    // chosen, unless context is gone by then.
    virtual void pick(QQuickItem *owner, QObject *context, Done done) = 0;

    // The backend this build uses (platformimagepicker_*.cpp): on Linux the desktop portal where
    // one runs, else the toolkit's dialog.
    static ImagePicker *createForPlatform(QObject *parent);
};

} // namespace rovuder
