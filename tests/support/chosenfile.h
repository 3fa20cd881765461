#pragma once

#include "app/pictures/imagepicker.h"

#include <QTimer>

// Stands in for the person at the file panel: every pick answers with path.
class ChosenFile : public rovuder::ImagePicker
{
public:
    QString path;
    void pick(QQuickItem *, QObject *context, Done done) override
    {
        QTimer::singleShot(0, context, [this, done] { done(path); });
    }
};
