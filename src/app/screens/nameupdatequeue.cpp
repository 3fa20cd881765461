/*
 * Sends name updates through the client one at a time and lets callers wait for a given update to
 * be answered. Places count up from 1 and replies come in the same order, so the single number
 * m_answered tells which updates are done.
 */
#include "app/screens/nameupdatequeue.h"

#include "core/logline.h"
#include "core/serviceclient.h"

#include <utility>

namespace rovuder {

// Being the client's child is what lets of() find the queue again, and it ends with the client.
NameUpdateQueue::NameUpdateQueue(ServiceClient *client) : QObject(client), m_client(client) {}

NameUpdateQueue *NameUpdateQueue::of(ServiceClient *client)
{
    if (auto *queue = client->findChild<NameUpdateQueue *>(QString(), Qt::FindDirectChildrenOnly))
        return queue;
    return new NameUpdateQueue(client);
}

quint64 NameUpdateQueue::enqueue(const QString &name)
{
    const quint64 place = ++m_enqueued;
    m_waiting.enqueue(name);
    if (!m_sending)
        sendNext();
    return place;
}

void NameUpdateQueue::whenAnswered(quint64 upTo, QObject *context, std::function<void()> then)
{
    // With two names queued, places 1 and 2, a wait for 1 ends after the first reply while the
    // second is still out.
    if (upTo <= m_answered)
        return then();
    m_waiters.append({upTo, CallerGuard(context), std::move(then)});
}

void NameUpdateQueue::sendNext()
{
    if (m_waiting.isEmpty()) {
        m_sending = false;
        return;
    }
    m_sending = true;
    m_client->updateCustomerName(m_waiting.dequeue(), this, [this](const ServiceResponse &r) {
        if (!r.ok) {
            logLine(QStringLiteral("Error: ") + r.error);
        } else {
            logLine(QStringLiteral("Response status code: %1").arg(r.status));
            logLine(QStringLiteral("Response body: ") + r.body);
            if (r.status == 200)
                logLine(QStringLiteral("name updated successfully"));
        }
        // Failed updates count as answered too; otherwise their waiters would stay in the list.
        ++m_answered;
        // Due waiters leave the list before any of them runs, since then() may call whenAnswered()
        // and append to m_waiters.
        QList<Waiter> due;
        for (auto it = m_waiters.begin(); it != m_waiters.end();) {
            if (it->upTo <= m_answered) {
                due.append(std::move(*it));
                it = m_waiters.erase(it);
            } else {
                ++it;
            }
        }
        for (const Waiter &waiter : due) {
            if (!waiter.caller.gone())
                waiter.then();
        }
        // m_sending is still true while the waiters run, so a name they enqueue only joins the
        // line and is sent from here in its turn.
        sendNext();
    });
}

} // namespace rovuder
