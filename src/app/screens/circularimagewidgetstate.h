#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QUrl>

namespace rovuder {

// The round picture's companion. It keeps nothing: the picture follows the owner's address. It
// opens the picker and hands every chosen file on, once per pick.
class CircularImageWidgetState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
public:
    explicit CircularImageWidgetState(QObject *parent = nullptr);

    // Opens the picker over the control (the item that holds this object) and returns at once.
    Q_INVOKABLE void _showImagePicker();

Q_SIGNALS:
    // A file the user picked, where it lies.
    void imageSelected(const QUrl &file);
};

} // namespace rovuder
