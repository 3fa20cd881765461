#pragma once

#include "testca.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>

#include <functional>

class QSslSocket;

// The lookup service as tests script it: a real HTTPS server on 127.0.0.1 (ephemeral port,
// certificate from a CA made for the run) that records every request byte for byte. A reply can be
// held until the test releases it, so tests wait on events, never on the clock.
class FakeService : public QTcpServer
{
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers; // in the order sent
        QByteArray body;
        QByteArray header(const QByteArray &name) const; // first of that name, case-insensitive
        bool hasHeader(const QByteArray &name) const;
    };
    struct Response {
        int status = 200;
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        QByteArray body = "{}";
        int delayMs = 0;   // for the screens tour's pictures; tests hold replies instead
        bool held = false; // kept until release()
        bool neverAnswer = false;
        int dropAfterBytes = -1; // close the connection after this much of the reply
    };
    using Handler = std::function<Response(const Request &)>;

    explicit FakeService(bool trustedCertificate = true);
    ~FakeService() override;

    bool isValid() const { return m_ca.isValid() && isListening(); }
    QUrl baseUrl() const;
    // Every trusted FakeService of the process shares one CA, made when first needed.
    QString caFile() const { return m_ca.caFile(); }

    // The reply for a path (e.g. "/api/get-profile"); unknown paths get 404.
    void on(const QByteArray &path, Handler handler);
    void on(const QByteArray &path, const Response &response);

    // Sends the held replies to requests for path (every held reply when path is empty), in the
    // order the requests came; returns how many went out (a client that left gets none).
    int release(const QByteArray &path = {});
    int heldReplies(const QByteArray &path = {}) const;

    QList<Request> requests;
    // Those of one path, in the order they came (the screens ask for several things at once).
    QList<Request> requestsTo(const QByteArray &path) const;

Q_SIGNALS:
    void requestReceived(const QByteArray &path);
    // A reply went out and its exchange is over: the client closed the connection after reading
    // it (it asks for Connection: close), or the reply was cut as scripted. So the client's
    // handling of the reply is already on its way when this arrives.
    void replySent(const QByteArray &path);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Held {
        QPointer<QSslSocket> socket;
        QByteArray path;
        Response response;
    };

    void serve(QSslSocket *socket, QByteArray &buffer);
    void answer(QSslSocket *socket, const QByteArray &path, const Response &response);
    void send(QSslSocket *socket, const QByteArray &path, const Response &response);

    const TestCa &m_ca;
    QHash<QByteArray, Handler> m_handlers;
    QList<Held> m_held;
};

FakeService::Response jsonReply(int status, const QByteArray &body);
FakeService::Response redirectTo(const QByteArray &location, int status = 302);
