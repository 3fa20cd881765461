#pragma once

#include "testca.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

#include <functional>

class QSslSocket;

// The lookup service as tests script it: a real HTTPS server on 127.0.0.1 (ephemeral port,
// certificate from a CA made for the run) that records every request byte for byte.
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
        int delayMs = 0;
        bool neverAnswer = false;
        int dropAfterBytes = -1; // close the connection after this much of the reply
    };
    using Handler = std::function<Response(const Request &)>;

    explicit FakeService(bool trustedCertificate = true);

    bool isValid() const { return m_ca.isValid() && isListening(); }
    QUrl baseUrl() const;
    // Every trusted FakeService of the process shares one CA, made when first needed.
    QString caFile() const { return m_ca.caFile(); }

    // The reply for a path (e.g. "/api/get-profile"); unknown paths get 404.
    void on(const QByteArray &path, Handler handler);
    void on(const QByteArray &path, const Response &response);

    QList<Request> requests;

signals:
    void requestReceived();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void serve(QSslSocket *socket, QByteArray &buffer);
    void answer(QSslSocket *socket, const Response &response);

    const TestCa &m_ca;
    QHash<QByteArray, Handler> m_handlers;
};

FakeService::Response jsonReply(int status, const QByteArray &body);
FakeService::Response redirectTo(const QByteArray &location, int status = 302);
