#include "app/pictures/dialogimagepicker.h"

#include "core/logline.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace rovuder {

namespace {
// Qt 6.4 crashes opening a FileDialog whose own implementation cannot load (it needs
// Qt.labs.folderlistmodel where no native dialog serves): the module is looked for first.
QString missingDialogModule(QQmlEngine *engine)
{
    QQmlComponent probe(engine);
    probe.setData("import Qt.labs.folderlistmodel\nimport QtQml\nQtObject {}", QUrl());
    return probe.isError() ? probe.errorString().trimmed() : QString();
}
} // namespace

void DialogImagePicker::pick(QQuickItem *owner, QObject *context, Done done)
{
    QQmlEngine *engine = owner ? qmlEngine(owner) : nullptr;
    if (!engine)
        return;
    const auto fail = [this, context, done](const QString &why) {
        logLine(QStringLiteral("The file dialog could not be opened: ") + why);
        QTimer::singleShot(0, context ? context : this, [done] { done(QString()); });
    };
    if (const QString missing = missingDialogModule(engine); !missing.isEmpty())
        return fail(missing);
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Rovuder/ImageFileDialog.qml")));
    QObject *dialog = component.createWithInitialProperties(
        {{QStringLiteral("parentWindow"), QVariant::fromValue(static_cast<QWindow *>(owner->window()))}});
    if (!dialog)
        return fail(component.errorString().trimmed());
    dialog->setParent(this);
    m_waiting.insert(dialog, {CallerGuard(context), std::move(done)});
    // The dialog's own signals are only known to QML: a string connection.
    connect(dialog, SIGNAL(finished(QUrl)), this, SLOT(dialogFinished(QUrl)));
    QMetaObject::invokeMethod(dialog, "open");
}

void DialogImagePicker::dialogFinished(const QUrl &file)
{
    QObject *dialog = sender();
    const Waiting waiting = m_waiting.take(dialog);
    dialog->deleteLater();
    if (!waiting.done || waiting.caller.gone())
        return;
    waiting.done(file.isLocalFile() ? file.toLocalFile() : QString());
}

} // namespace rovuder
