#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>

#include <functional>

namespace rovuder {

class ServiceClient;

// The profile's name updates, sent one at a time in the order they were typed, so that a slow
// early reply can never leave the service with an older text than the field's last. Belongs to
// the client, not to a screen: what was typed before leaving the screen still goes out and logs.
class NameUpdateQueue : public QObject
{
    Q_OBJECT
public:
    // The queue of client, made on first use.
    static NameUpdateQueue *of(ServiceClient *client);

    // Sends name after those before it; its outcome is logged.
    void enqueue(const QString &name);
    // Runs then now when nothing is being sent, else once every update queued so far has been
    // answered (unless context is gone by then).
    void whenIdle(QObject *context, std::function<void()> then);

private:
    explicit NameUpdateQueue(ServiceClient *client);
    void sendNext();

    ServiceClient *m_client;
    struct Idle {
        QPointer<QObject> context;
        std::function<void()> then;
    };

    QQueue<QString> m_waiting;
    QList<Idle> m_idle;
    bool m_sending = false;
};

} // namespace rovuder
