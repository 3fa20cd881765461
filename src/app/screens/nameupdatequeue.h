#pragma once

#include "core/callerguard.h"

#include <QList>
#include <QObject>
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

    // Sends name after those before it; its outcome is logged. Returns its place in line.
    quint64 enqueue(const QString &name);
    // Runs then now when the update at place upTo (and so every one before it) has been answered,
    // else once it has (unless context is gone by then). 0 waits for none.
    void whenAnswered(quint64 upTo, QObject *context, std::function<void()> then);

private:
    explicit NameUpdateQueue(ServiceClient *client);
    void sendNext();

    ServiceClient *m_client;
    struct Waiter {
        quint64 upTo = 0;
        CallerGuard caller;
        std::function<void()> then;
    };

    QQueue<QString> m_waiting;
    QList<Waiter> m_waiters;
    quint64 m_enqueued = 0;
    quint64 m_answered = 0;
    bool m_sending = false;
};

} // namespace rovuder
