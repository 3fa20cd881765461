#include "fakeservice.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <memory>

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
    listen(QHostAddress::LocalHost, 0);
}

QUrl FakeService::baseUrl() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(serverPort()));
}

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
    socket->setLocalCertificate(m_ca.serverCertificate());
    socket->setPrivateKey(m_ca.serverKey());
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        serve(socket, *buffer);
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::errorOccurred, socket, [socket] { socket->deleteLater(); });
    socket->startServerEncryption();
}

void FakeService::serve(QSslSocket *socket, QByteArray &buffer)
{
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
        const qsizetype length = request.header("content-length").toLongLong();
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        buffer.remove(0, headEnd + 4 + length);

        requests.append(request);
        emit requestReceived();
        const auto handler = m_handlers.constFind(request.path);
        answer(socket, handler != m_handlers.constEnd() ? (*handler)(request) : jsonReply(404, "{\"success\":\"0\"}"));
    }
}

void FakeService::answer(QSslSocket *socket, const Response &response)
{
    if (response.neverAnswer)
        return;
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) + " Status\r\n";
    for (const auto &h : response.headers)
        bytes += h.first + ": " + h.second + "\r\n";
    bytes += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    bytes += response.body;
    QPointer<QSslSocket> guard(socket);
    auto send = [guard, bytes, drop = response.dropAfterBytes] {
        if (!guard)
            return;
        if (drop >= 0) {
            guard->write(bytes.left(drop));
            guard->flush();
            guard->abort();
            return;
        }
        guard->write(bytes);
        guard->disconnectFromHost();
    };
    if (response.delayMs > 0)
        QTimer::singleShot(response.delayMs, this, send);
    else
        send();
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
