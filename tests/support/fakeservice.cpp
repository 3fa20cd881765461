/*
 * Serves HTTPS on the loopback address so that tests can script each reply by path and inspect the
 * requests that came in. Bytes gather per connection until serve() can cut out a whole request,
 * which is recorded and announced before its handler is looked up. answer() then withholds, holds,
 * delays or sends the reply; held ones wait in a shared list for release(). send() marks the
 * socket with the path, and the closing of that socket is what emits replySent.
 */
#include "fakeservice.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

// The first match wins, and an absent header gives the same empty result as a blank one;
// hasHeader() tells them apart.
QByteArray FakeService::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

bool FakeService::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

namespace {
// On a connection: the path whose reply went out on it, until replySent has told so.
constexpr const char *repliedPath = "fakeServiceRepliedPath";

// Each authority is created on first use and then shared by every service in the process; the
// second exists only if a test asks for it.
const TestCa &certificateAuthority(bool trusted)
{
    static const TestCa shared(true);
    if (trusted)
        return shared;
    static const TestCa stranger(false);
    return stranger;
}
} // namespace

FakeService::FakeService(bool trustedCertificate) : m_ca(certificateAuthority(trustedCertificate))
{
    // Port 0 lets the system choose a free port, which baseUrl() then reads back.
    listen(QHostAddress::LocalHost, 0);
}

QUrl FakeService::baseUrl() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(serverPort())); }

// A second handler for the same path replaces the first.
void FakeService::on(const QByteArray &path, Handler handler) { m_handlers.insert(path, std::move(handler)); }

void FakeService::on(const QByteArray &path, const Response &response)
{
    on(path, [response](const Request &) { return response; });
}

void FakeService::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    // Certificate and key must be in place before startServerEncryption() begins the handshake.
    socket->setLocalCertificate(m_ca.serverCertificate());
    socket->setPrivateKey(m_ca.serverKey());
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // Owned by the readyRead connection, so a request split over several reads is kept until it is
    // whole.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        serve(socket, *buffer);
    });
    // Both disconnected and errorOccurred may fire for one connection. Clearing the property
    // before emitting makes sure a reply is reported once.
    const auto over = [this, socket] {
        const QVariant replied = socket->property(repliedPath);
        if (replied.isValid()) {
            socket->setProperty(repliedPath, QVariant());
            Q_EMIT replySent(replied.toByteArray());
        }
        socket->deleteLater();
    };
    connect(socket, &QSslSocket::disconnected, this, over);
    connect(socket, &QSslSocket::errorOccurred, this, over);
    socket->startServerEncryption();
}

FakeService::~FakeService()
{
    // Sockets closed by their destruction must not report to a service that is half gone.
    for (QSslSocket *socket : findChildren<QSslSocket *>(Qt::FindDirectChildrenOnly))
        socket->disconnect(this);
}

void FakeService::serve(QSslSocket *socket, QByteArray &buffer)
{
    // One read may bring several requests; the loop serves each whole one and leaves the rest in
    // the buffer for the next readyRead.
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> start = lines.first().trimmed().split(' ');
        request.method = start.value(0);
        request.path = start.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        // Without the header the conversion gives 0, so the request ends at its blank line.
        const qsizetype length = request.header("content-length").toLongLong();
        // The 4 is the blank line's CR LF CR LF: a head of 100 bytes with a body of 20 needs 124.
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);

        requests.append(request);
        Q_EMIT requestReceived(request.path);
        // Looked up after the signal, so a slot called directly by it can still set the handler
        // for this very request.
        const auto handler = m_handlers.constFind(request.path);
        answer(socket, request.path,
               handler != m_handlers.constEnd() ? (*handler)(request) : jsonReply(404, "{\"success\":\"0\"}"));
    }
}

void FakeService::answer(QSslSocket *socket, const QByteArray &path, const Response &response)
{
    if (response.neverAnswer)
        return;
    // A held reply ignores its delay: release() passes it straight to send().
    if (response.held) {
        m_held.append({socket, path, response});
        return;
    }
    if (response.delayMs > 0) {
        // With the socket as context, the timer is dropped if the connection is destroyed first.
        QTimer::singleShot(response.delayMs, socket, [this, socket, path, response] { send(socket, path, response); });
        return;
    }
    send(socket, path, response);
}

void FakeService::send(QSslSocket *socket, const QByteArray &path, const Response &response)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
    for (const auto &h : response.headers)
        bytes += h.first + ": " + h.second + "\r\n";
    bytes += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    bytes += response.body;
    // Set before any write, because abort() below can signal the disconnection at once and that
    // handler reads it.
    socket->setProperty(repliedPath, path);
    // Counts from the status line on, headers included; 0 cuts the connection with nothing sent,
    // and a negative value sends the whole reply.
    if (response.dropAfterBytes >= 0) {
        socket->write(bytes.left(response.dropAfterBytes));
        // abort() discards whatever is still buffered, so the partial reply is pushed out first.
        socket->flush();
        socket->abort();
        return;
    }
    // The client closes the connection once it has read the reply; that close is what
    // replySent reports.
    socket->write(bytes);
}

int FakeService::release(const QByteArray &path)
{
    int sent = 0;
    // Takes the whole list first, so replies put back for other paths are not visited again in
    // this loop.
    const QList<Held> held = std::exchange(m_held, {});
    for (const Held &h : held) {
        if (!path.isEmpty() && h.path != path) {
            m_held.append(h);
            continue;
        }
        // Replies whose client has gone are dropped from the list and not counted.
        if (h.socket && h.socket->state() == QAbstractSocket::ConnectedState) {
            send(h.socket, h.path, h.response);
            ++sent;
        }
    }
    return sent;
}

int FakeService::heldReplies(const QByteArray &path) const
{
    // Counts what release() would send now: entries with a closed connection may still be in the
    // list but are left out.
    return int(std::count_if(m_held.cbegin(), m_held.cend(), [&](const Held &h) {
        return h.socket && h.socket->state() == QAbstractSocket::ConnectedState && (path.isEmpty() || h.path == path);
    }));
}

// Returns copies in order of arrival; the path must match exactly, including any query.
QList<FakeService::Request> FakeService::requestsTo(const QByteArray &path) const
{
    QList<Request> out;
    for (const Request &r : requests) {
        if (r.path == path)
            out.append(r);
    }
    return out;
}

FakeService::Response jsonReply(int status, const QByteArray &body)
{
    FakeService::Response r;
    r.status = status;
    r.body = body;
    return r;
}

FakeService::Response redirectTo(const QByteArray &location, int status)
{
    FakeService::Response r;
    r.status = status;
    r.headers = {{"Location", location}};
    r.body = {};
    return r;
}
