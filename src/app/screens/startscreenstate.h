#pragma once

#include <QObject>
#include <QQmlEngine>

namespace rovuder {

struct ServiceResponse;

// The start screen's checks. It shows nothing itself.
class StartScreenState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The version gate has had its answer (or its failure) and ended.
    Q_PROPERTY(bool versionChecked READ isVersionChecked NOTIFY versionCheckedChanged)
public:
    explicit StartScreenState(QObject *parent = nullptr);

    // The connectivity check of the start screen; not waited for.
    Q_INVOKABLE void startConnectivityCheck();
    // The version gate; not waited for, once per run (per QML engine).
    Q_INVOKABLE void checkversionvalidation();
    bool isVersionChecked() const { return m_versionChecked; }
    // The check-version reply: versionRefused when the service says "0", otherwise nothing.
    void judgeVersionReply(const ServiceResponse &r);

Q_SIGNALS:
    // The screen's connectivity check found no way out: the connectivity dialog.
    void internetNotConnected();
    // The service no longer accepts this version: the blocking version dialog, with this text.
    void versionRefused(const QString &message);
    void versionCheckedChanged();

private:
    void endVersionCheck();
    bool m_versionChecked = false;
};

} // namespace rovuder
