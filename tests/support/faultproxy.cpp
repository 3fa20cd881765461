/*
 * Relays TLS connections to a service and breaks them in a chosen way. Each accepted connection
 * becomes a Link that joins a client socket to a server socket and keeps the fault it was accepted
 * with. Client bytes are forwarded as they come and watched for the end of the handshake; server
 * bytes are cut into records, and for faults inside the answer these are held until endOfAnswer
 * places the fault. All sockets live on the worker's thread: the owner reaches them through
 * blocking queued calls, which must come from another thread, and shares the armed fault and the
 * counters as atomics.
 */
#include "faultproxy.h"

#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

// A TLS record: type (1 byte), version (2), payload length (2), payload.
constexpr int recordHeader = 5;
constexpr char alertRecord = 21;
// In TLS 1.3 the encrypted end of the client's handshake has this type too, so that record already
// sets handshakeOver.
constexpr char applicationData = 23;

// Cuts a byte stream into whole TLS records.
class RecordSplitter
{
public:
    // Returns the records completed so far, headers included; a partial one waits in m_pending for
    // the next call.
    QList<QByteArray> feed(const QByteArray &bytes)
    {
        m_pending += bytes;
        QList<QByteArray> records;
        while (m_pending.size() >= recordHeader) {
            // The length is big-endian: bytes 0x01 0x90 give 400, a record of 405 with its header.
            // Without uchar, a signed char of 0x90 would turn negative.
            const int length = (uchar(m_pending[3]) << 8) | uchar(m_pending[4]);
            if (m_pending.size() < recordHeader + length)
                break;
            records << m_pending.left(recordHeader + length);
            m_pending.remove(0, recordHeader + length);
        }
        return records;
    }

private:
    QByteArray m_pending;
};

// close_notify: an alert record in TLS 1.2; in TLS 1.3 it is encrypted like data, and only its size
// (2 bytes of alert, 1 of inner type, a 16-byte tag) tells it from a session ticket or a reply.
bool isClosingAlert(const QByteArray &record)
{
    // The TLS 1.3 alert has a payload of 2 + 1 + 16 = 19 bytes, under 32. A record with 15 bytes
    // of data reaches 32 and counts as part of the answer.
    return record[0] == alertRecord || (record[0] == applicationData && record.size() - recordHeader < 32);
}

// These faults depend on where the answer ends, so its records must be held back; the others never
// need to know.
bool holdsAnswer(FaultProxy::Fault fault)
{
    using F = FaultProxy::Fault;
    return fault == F::DropMidAnswer || fault == F::TruncateAnswer || fault == F::StallMidAnswer
        || fault == F::CorruptAnswer;
}

} // namespace

class FaultProxyWorker : public QTcpServer
{
public:
    FaultProxyWorker(FaultProxy *owner, QString host, quint16 port)
        : m_owner(owner), m_host(std::move(host)), m_port(port)
    {}

    void releaseStalls()
    {
        // Empties the list before closing; the links taken out stay alive until the loop is done.
        for (const auto &link : std::exchange(m_stalled, {}))
            closeBoth(*link);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto link = std::make_shared<Link>();
        ++m_owner->m_accepted;
        // Read once per connection, so arming another fault later does not change this one.
        link->fault = FaultProxy::Fault(m_owner->m_fault.load());
        link->client = new QTcpSocket(this);
        if (!link->client->setSocketDescriptor(descriptor)) {
            delete link->client;
            return;
        }
        if (link->fault != FaultProxy::Fault::Pass)
            ++m_owner->m_faulted;
        QTcpSocket *client = link->client;
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        // The slots share ownership of the link, so it lives as long as a socket may still signal.
        // The sockets delete themselves on disconnect, which is why the link holds them by
        // QPointer.
        connect(client, &QTcpSocket::readyRead, this, [this, link] { fromClient(link); });
        connect(client, &QTcpSocket::disconnected, this, [link] {
            if (!link->stalled && link->server)
                link->server->disconnectFromHost();
        });
        // These two faults return before the service is contacted, so their links have no server
        // socket.
        switch (link->fault) {
        case FaultProxy::Fault::DropOnAccept:
            closeBoth(*link);
            applied();
            return;
        case FaultProxy::Fault::StallOnAccept:
            link->stalled = true;
            m_stalled << link;
            applied();
            return;
        default: break;
        }
        link->server = new QTcpSocket(this);
        QTcpSocket *server = link->server;
        connect(server, &QTcpSocket::disconnected, server, &QObject::deleteLater);
        // Sends what the client wrote while the connect was under way, its hello as a rule, and
        // empties the store.
        connect(server, &QTcpSocket::connected, this,
                [link] { link->server->write(std::exchange(link->toServer, {})); });
        connect(server, &QTcpSocket::readyRead, this, [this, link] { fromServer(link); });
        connect(server, &QTcpSocket::disconnected, this, [this, link] { serverClosed(link); });
        // A failed connect raises no disconnected signal, so the client is told from here. A
        // remote close is left to disconnected, which follows it.
        connect(server, &QTcpSocket::errorOccurred, this, [this, link](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                serverClosed(link);
        });
        server->connectToHost(m_host, m_port);
    }

private:
    struct Link {
        FaultProxy::Fault fault = FaultProxy::Fault::Pass;
        QPointer<QTcpSocket> client, server;
        RecordSplitter clientRecords, serverRecords;
        QByteArray toServer;        // the client's bytes until the service has answered the connect
        bool handshakeOver = false; // the client has sent application data
        QList<QByteArray> answer;   // held until the service's close_notify
        bool answerDone = false;    // the fault has been placed in the answer
        bool stalled = false;
        bool closed = false;
    };

    void fromClient(const std::shared_ptr<Link> &at)
    {
        Link &link = *at;
        // Read even on a stalled or closed link, so the bytes are thrown away instead of piling
        // up.
        const QByteArray bytes = link.client->readAll();
        if (link.stalled || link.closed)
            return;
        if (link.fault == FaultProxy::Fault::DropOnClientBytes) {
            closeBoth(link);
            applied();
            return;
        }
        // The splitter only observes: the raw bytes are forwarded below unchanged. Once
        // application data has been seen, splitting stops.
        if (!link.handshakeOver) {
            for (const QByteArray &record : link.clientRecords.feed(bytes))
                link.handshakeOver = link.handshakeOver || record[0] == applicationData;
        }
        if (link.server && link.server->state() == QAbstractSocket::ConnectedState)
            link.server->write(bytes);
        else
            link.toServer += bytes;
    }

    void fromServer(const std::shared_ptr<Link> &at)
    {
        Link &link = *at;
        const QByteArray bytes = link.server->readAll();
        if (link.stalled || link.closed)
            return;
        // Even without a fault the client gets whole records: a partial one waits until its rest
        // has come.
        for (const QByteArray &record : link.serverRecords.feed(bytes)) {
            if (!holdsAnswer(link.fault) || !link.handshakeOver || link.answerDone) {
                toClient(link, record);
            } else if (isClosingAlert(record)) {
                endOfAnswer(at, record);
                // The fault may have just closed or stalled the link, and records left in this
                // batch must not follow it. After CorruptAnswer the loop goes on and passes them
                // through.
                if (link.stalled || link.closed)
                    return;
            } else {
                link.answer << record;
            }
        }
    }

    void serverClosed(const std::shared_ptr<Link> &at)
    {
        Link &link = *at;
        if (link.stalled || link.closed)
            return;
        // A service that closes without close_notify: its answer ends here.
        if (holdsAnswer(link.fault) && link.handshakeOver && !link.answerDone && !link.answer.isEmpty())
            endOfAnswer(at, {});
        // Checked again because endOfAnswer may have just stalled the link, whose client must stay
        // connected.
        if (!link.stalled && link.client)
            link.client->disconnectFromHost();
    }

    // closing is the service's close_notify, or empty if it closed without one. Only CorruptAnswer
    // forwards it, so the cut answers end without a proper TLS close.
    void endOfAnswer(const std::shared_ptr<Link> &at, const QByteArray &closing)
    {
        Link &link = *at;
        link.answerDone = true;
        if (link.answer.isEmpty()) {
            // Nothing to place the fault in: the service only closed.
            closeBoth(link);
            applied();
            return;
        }
        QByteArray last = link.answer.takeLast();
        const QByteArray before = link.answer.join();
        // For a last record of 105 bytes this is 5 + 100 / 2 = 55: the client gets the header and
        // 50 bytes of a payload announced as 100, and cannot decrypt the record.
        const qsizetype middle = recordHeader + (last.size() - recordHeader) / 2;
        switch (link.fault) {
        case FaultProxy::Fault::DropMidAnswer:
            toClient(link, before + last.left(middle));
            closeBoth(link);
            break;
        case FaultProxy::Fault::TruncateAnswer:
            // The cut falls between records, so what arrives can be decrypted. If the answer was a
            // single record, nothing of it is sent.
            toClient(link, before);
            closeBoth(link);
            break;
        case FaultProxy::Fault::StallMidAnswer:
            toClient(link, before + last.left(middle));
            link.stalled = true;
            // Listed so that releaseStalls can find it; until then bytes from either side are
            // discarded.
            m_stalled << at;
            break;
        case FaultProxy::Fault::CorruptAnswer:
            // The record header stays intact, so the client reads a whole record whose integrity
            // check then fails.
            last[middle] = char(last[middle] ^ 0x10);
            toClient(link, before + last + closing);
            break;
        default: break;
        }
        applied();
    }

    static void toClient(Link &link, const QByteArray &bytes)
    {
        if (link.client)
            link.client->write(bytes);
    }

    void closeBoth(Link &link)
    {
        // Set before the sockets are touched, because abort can signal disconnected at once and
        // serverClosed must then do nothing. The client side closes gently, so bytes already
        // written still go out.
        link.closed = true;
        link.stalled = false;
        if (link.client)
            link.client->disconnectFromHost();
        if (link.server)
            link.server->abort();
    }

    void applied() { ++m_owner->m_applied; }

    FaultProxy *m_owner;
    QString m_host;
    quint16 m_port;
    QList<std::shared_ptr<Link>> m_stalled;
};

FaultProxy::FaultProxy(const QString &targetHost, quint16 targetPort, QObject *parent) : QObject(parent)
{
    m_thread.setObjectName(QStringLiteral("fault proxy"));
    m_thread.start();
    // Made without a parent, since moveToThread refuses an object that has one.
    m_worker = new FaultProxyWorker(this, targetHost, targetPort);
    m_worker->moveToThread(&m_thread);
    // The server has to listen on the thread that handles its connections. Blocking means the port
    // is known when the constructor returns; if listening fails it stays 0 and isListening tells
    // so.
    QMetaObject::invokeMethod(
        m_worker,
        [this] {
            if (m_worker->listen(QHostAddress::LocalHost, 0))
                m_port = m_worker->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

FaultProxy::~FaultProxy()
{
    // Its sockets go with it, on its own thread.
    QMetaObject::invokeMethod(
        m_worker, [this] { delete m_worker; }, Qt::BlockingQueuedConnection);
    // Only after the worker is deleted: the blocking call above needs the thread's event loop
    // still running.
    m_thread.quit();
    m_thread.wait();
}

// Does not wait for the worker: a connection it has not yet picked up gets the new fault too.
void FaultProxy::arm(Fault fault) { m_fault.store(int(fault)); }

void FaultProxy::releaseStalls()
{
    QMetaObject::invokeMethod(
        m_worker, [this] { m_worker->releaseStalls(); }, Qt::BlockingQueuedConnection);
}
