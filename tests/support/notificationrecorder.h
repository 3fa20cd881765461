/*
 * Declares a QObject whose public slots are the methods that D-Bus clients call; each Notify()
 * call adds to a list that tests read directly.
 */
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QVariantMap>

// A notification server on the session bus (its own connection) that records what it is sent.
class NotificationRecorder : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        QString appName;
        QString summary;
        QString body;
        QVariantMap hints;
    };

    NotificationRecorder();
    ~NotificationRecorder() override;
    bool isRegistered() const { return m_registered; }
    QList<Notification> received;

public Q_SLOTS:
    // replacesId is not used: an update of an earlier notification is appended as a further entry.
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout);
    QStringList GetCapabilities();
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion);
    void CloseNotification(uint id);

Q_SIGNALS:
    // Sent after the append, so a directly connected slot finds the new entry last in received.
    void notified();

private:
    QDBusConnection m_bus;
    bool m_registered = false;
};
