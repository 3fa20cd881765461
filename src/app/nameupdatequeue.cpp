/*
 * Sends names through the client one by one. enqueue starts a send only when none is running; each
 * reply then calls sendNext, which takes the next name or, with none left, clears m_sending and
 * runs the idle callbacks.
 */
#include "nameupdatequeue.h"

#include "logline.h"
#include "serviceclient.h"

#include <utility>

namespace rovuder {

NameUpdateQueue::NameUpdateQueue(ServiceClient *client) : QObject(client), m_client(client) {}

NameUpdateQueue *NameUpdateQueue::of(ServiceClient *client)
{
    if (auto *queue = client->findChild<NameUpdateQueue *>(QString(), Qt::FindDirectChildrenOnly))
        return queue;
    return new NameUpdateQueue(client);
}

void NameUpdateQueue::enqueue(const QString &name)
{
    m_waiting.enqueue(name);
    if (!m_sending)
        sendNext();
}

void NameUpdateQueue::whenIdle(QObject *context, std::function<void()> then)
{
    if (!m_sending)
        return then();
    m_idle.append({context, std::move(then)});
}

void NameUpdateQueue::sendNext()
{
    if (m_waiting.isEmpty()) {
        m_sending = false;
        // The list is emptied before the callbacks run, since one of them may call enqueue or
        // whenIdle and so change m_idle during the walk.
        for (const Idle &idle : std::exchange(m_idle, {})) {
            if (idle.context)
                idle.then();
        }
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
        // Reached after an error too: otherwise m_sending would stay true and the names behind
        // would never go out.
        sendNext();
    });
}

} // namespace rovuder
