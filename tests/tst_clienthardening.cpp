// What a hostile or broken service does to the client: deep and huge replies, stalls, trust.
#include "app/screens/searchbarcardstate.h"
#include "core/backgroundtask.h"
#include "core/logline.h"
#include "core/replyvalue.h"
#include "qmlharness.h"
#include "servicefixture.h"
#include "stdoutcapture.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <utility>

using namespace rovuder;

namespace {

// Our background pool cut to one thread and kept busy until release(): work queued meanwhile
// runs afterwards in the pool's order, one task at a time. Put back as it was when it goes.
struct HeldPool {
    QThreadPool *pool = backgroundPool();
    bool idle = false; // nothing of earlier tests was still running
    int threads = 0;
    std::promise<void> held;
    bool released = false;

    HeldPool()
    {
        idle = pool->waitForDone(20000);
        threads = pool->maxThreadCount();
        pool->setMaxThreadCount(1);
        pool->start([until = held.get_future().share()] { until.wait(); });
    }
    void release()
    {
        if (!std::exchange(released, true))
            held.set_value();
    }
    ~HeldPool()
    {
        release();
        pool->waitForDone();
        pool->setMaxThreadCount(threads);
    }
};

QByteArray nested(int depth)
{
    return "{\"success\":\"0\",\"message\":" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
}

// A TLS server on 127.0.0.1 of the test CA's: each connection a socket whose answer the
// subclass scripts; it notes when the client has gone.
class TlsPeer : public QTcpServer
{
public:
    explicit TlsPeer(const TestCa &ca) : m_ca(ca) { listen(QHostAddress::LocalHost, 0); }
    // Its sockets go while it is whole: their last signal (disconnected) reaches a TlsPeer.
    ~TlsPeer() override { qDeleteAll(findChildren<QSslSocket *>()); }
    bool clientGone = false;

protected:
    virtual void answer(QSslSocket *socket) = 0;

    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(m_ca.serverCertificate());
        socket->setPrivateKey(m_ca.serverKey());
        answer(socket);
        connect(socket, &QSslSocket::disconnected, socket, [this, socket] {
            clientGone = true;
            socket->deleteLater();
        });
        socket->startServerEncryption();
    }

private:
    const TestCa &m_ca;
};

// A TLS peer that answers every request with a body of unbounded length, streamed as fast as the
// client reads, without Content-Length; it counts what it sent.
class StreamingService : public TlsPeer
{
public:
    StreamingService(const TestCa &ca, bool announceLength) : TlsPeer(ca), m_announce(announceLength) {}
    qint64 sent = 0;

protected:
    void answer(QSslSocket *socket) override
    {
        connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
            if (!socket->readAll().contains("\r\n\r\n") || socket->property("answering").toBool())
                return;
            socket->setProperty("answering", true);
            socket->write(m_announce ? QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                  "Content-Length: 4294967296\r\n\r\n")
                                     : QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                                  "Connection: close\r\n\r\n"));
            pump(socket);
        });
        connect(socket, &QSslSocket::encryptedBytesWritten, socket, [this, socket] {
            if (socket->encryptedBytesToWrite() < 256 * 1024)
                pump(socket);
        });
    }

private:
    void pump(QSslSocket *socket)
    {
        static const QByteArray chunk(64 * 1024, ' ');
        if (!socket->property("answering").toBool() || sent > qint64(64) * 1024 * 1024)
            return;
        socket->write(chunk);
        sent += chunk.size();
    }

    bool m_announce;
};

// A TLS peer that answers with a reply of announced length, one byte per interval, and stops
// for good after stopAfter bytes of the body.
class TricklingService : public TlsPeer
{
public:
    TricklingService(const TestCa &ca, QByteArray body, int intervalMs, int stopAfter)
        : TlsPeer(ca), m_body(std::move(body)), m_interval(intervalMs), m_stopAfter(stopAfter)
    {}

protected:
    void answer(QSslSocket *socket) override
    {
        auto *timer = new QTimer(socket);
        timer->setInterval(m_interval);
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, timer] {
            if (!socket->readAll().contains("\r\n\r\n") || timer->isActive())
                return;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(m_body.size()) + "\r\n\r\n");
            timer->start();
        });
        connect(timer, &QTimer::timeout, socket, [this, socket, timer] {
            const int at = socket->property("at").toInt();
            if (at >= m_body.size() || at >= m_stopAfter)
                return timer->stop();
            socket->write(m_body.mid(at, 1));
            socket->setProperty("at", at + 1);
        });
    }

private:
    QByteArray m_body;
    int m_interval;
    int m_stopAfter;
};

} // namespace

class TestClientHardening : public ServiceTest
{
    Q_OBJECT

    ServiceResponse await(const std::function<void(ServiceClient::Done)> &start, int timeoutMs = 20000)
    {
        std::optional<ServiceResponse> response;
        start([&](const ServiceResponse &r) { response = r; });
        if (!QTest::qWaitFor([&] { return response.has_value(); }, timeoutMs))
            return {false, -1, {}, QStringLiteral("no completion")};
        return *response;
    }

private Q_SLOTS:
    void init() { startService(); }
    void cleanup() { stopService(); }

    void nestingIsBounded_data()
    {
        // clang-format off
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("as deep as allowed") << maxReplyDepth - 1 << true; // the envelope is one more level
        QTest::newRow("one deeper") << maxReplyDepth << false;
        QTest::newRow("100,000 deep") << 100000 << false;
        // clang-format on
    }
    void nestingIsBounded()
    {
        QFETCH(int, depth);
        QFETCH(bool, accepted);
        const DecodedReply decoded = decodeReplyObject(QString::fromLatin1(nested(depth)));
        QCOMPARE(decoded.value.has_value(), accepted);
        if (accepted)
            QCOMPARE(textForm((*decoded.value)["message"]).size(), qsizetype(2 * depth));
        else
            QVERIFY(decoded.error.contains(QString::number(maxReplyDepth)));
    }

    // The dialling codes answered with a reply nested 100,000 deep: a log line, not a crash.
    void deepDiallingCodesAreLoggedAsNotJson()
    {
        service->on("/api/list-country-codes", jsonReply(200, nested(100000)));
        StdoutCapture log;
        ServicesScope scope(services());
        SearchbarCardState card;
        scope.adopt(&card);
        card.setPhoneMode(true);
        card.classBegin();
        card.componentComplete();
        QTRY_VERIFY_WITH_TIMEOUT(!card.loadingCodes(), 20000);
        QCOMPARE(log.lines(),
                 QStringList{QStringLiteral("Error fetching country codes: the reply is nested more "
                                            "than %1 levels deep")
                                 .arg(maxReplyDepth)});
        QVERIFY(card.dialCodes().isEmpty());
    }

    void hugeRepliesAreAbandoned_data()
    {
        // clang-format off
        QTest::addColumn<bool>("announced");
        QTest::newRow("announced by Content-Length") << true;
        QTest::newRow("streamed without a length") << false;
        // clang-format on
    }
    void hugeRepliesAreAbandoned()
    {
        QFETCH(bool, announced);
        static const TestCa ca;
        StreamingService peer(ca, announced);
        ServiceClient streamingClient(
            {QUrl(QStringLiteral("https://127.0.0.1:%1").arg(peer.serverPort())), ca.caFile()}, tokens);
        const ServiceResponse r = await([&](auto done) { streamingClient.listCountryCodes(this, done); });
        QVERIFY(!r.ok);
        QVERIFY2(r.error.contains(QString::number(ServiceClient::maxReplyBytes)), qPrintable(r.error));
        QVERIFY(peer.sent <= ServiceClient::maxReplyBytes + 4 * 1024 * 1024);
        QTRY_VERIFY_WITH_TIMEOUT(peer.clientGone, 10000); // the connection is closed, not left draining
    }

    // Operations stand alone: calls the service never answers hold up nothing else.
    void stalledCallsHoldUpNothing()
    {
        FakeService::Response never;
        never.neverAnswer = true;
        service->on("/api/get-profile", never);
        service->on("/api/check-phone-number", jsonReply(200, R"({"success":"1","prepared_data":{}})"));
        int pending = 0;
        for (int i = 0; i < 8; ++i) {
            ++pending;
            client->fetchProfileData(this, [&](const ProfileResult &) { --pending; });
        }
        QTRY_COMPARE_WITH_TIMEOUT(service->requests.size(), 8, 20000);
        const ServiceResponse r = await([&](auto done) { client->checkPhoneNumber("GB", "2079460000", this, done); });
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.status, 200);
        QCOMPARE(pending, 8); // still waiting, well within their time limit
    }

    // The time limit is on silence, not on the whole call: a reply that keeps coming, however
    // slowly, is received whole; one that stops half-way fails with the limit's error.
    void theTimeLimitIsOnSilence_data()
    {
        // clang-format off
        QTest::addColumn<int>("stopAfter");
        QTest::newRow("a byte every 150 ms") << 1000;
        QTest::newRow("stops half-way") << 8;
        // clang-format on
    }
    void theTimeLimitIsOnSilence()
    {
        QFETCH(int, stopAfter);
        const std::chrono::milliseconds limit(1000);
        const QByteArray body = R"({"success":"1","data":[]})";
        static const TestCa ca;
        TricklingService peer(ca, body, 150, stopAfter);
        ServiceClient slowClient(
            {QUrl(QStringLiteral("https://127.0.0.1:%1").arg(peer.serverPort())), ca.caFile(), limit}, tokens);
        const ServiceResponse r = await([&](auto done) { slowClient.listCountryCodes(this, done); });
        if (stopAfter >= body.size()) {
            QVERIFY2(r.ok, qPrintable(r.error));
            QCOMPARE(r.body.toUtf8(), body);
        } else {
            QVERIFY(!r.ok);
            QCOMPARE(r.error, ServiceClient::inactivityError(limit));
            QTRY_VERIFY(peer.clientGone);
        }
    }

    void extraCaComesOnTopOfTheSystemRoots_data()
    {
        // clang-format off
        QTest::addColumn<bool>("readable");
        QTest::newRow("CA file") << true;
        QTest::newRow("unreadable CA file") << false;
        // clang-format on
    }
    void extraCaComesOnTopOfTheSystemRoots()
    {
        QFETCH(bool, readable);
        const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        QVERIFY2(!system.isEmpty(), "the machine has no system roots (ca-certificates)");
        const QString file = readable ? service->caFile() : QStringLiteral("/nonexistent/rovuder-ca.pem");
        ServiceClient withCa({service->baseUrl(), file}, tokens);
        const QList<QSslCertificate> trusted = withCa.tlsConfiguration().get().caCertificates();
        for (const QSslCertificate &root : system)
            QVERIFY(trusted.contains(root));
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(service->caFile());
        QCOMPARE(trusted.contains(extra.first()), readable);
        QCOMPARE(trusted.size(), system.size() + (readable ? 1 : 0));
        if (readable) // and the extra CA really works
            QCOMPARE(await([&](auto done) { withCa.listCountryCodes(this, done); }).status, 404);
    }

    // The roots are read on a pool thread: calls made at once wait for them, then go out.
    void callsWaitForTheRootsBeingRead()
    {
        ServiceClient withCa({service->baseUrl(), service->caFile()}, tokens);
        std::vector<ServiceResponse> got;
        for (int i = 0; i < 3; ++i)
            withCa.listCountryCodes(this, [&](const ServiceResponse &r) { got.push_back(r); });
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), std::size_t(3), 20000);
        for (const ServiceResponse &r : got)
            QVERIFY2(r.ok && r.status == 404, qPrintable(r.error));

        // A client gone before its roots arrive calls nothing back, and nothing touches it.
        bool called = false;
        auto *gone = new ServiceClient({service->baseUrl(), service->caFile()}, tokens);
        gone->listCountryCodes(this, [&](const ServiceResponse &) { called = true; });
        delete gone;
        QVERIFY(backgroundPool()->waitForDone(20000));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }

    // Every call waits for the roots: their reading goes ahead of our other queued work (the
    // banner's decodings), however much of it there is.
    void theRootsGoAheadOfQueuedWork()
    {
        HeldPool held;
        QVERIFY(held.idle);
        QThreadPool *pool = held.pool;
        std::shared_future<QSslConfiguration> roots;
        std::promise<void> rootsSet;
        std::atomic_bool readyBeforeOtherWork = false;
        pool->start([&, set = rootsSet.get_future().share()] {
            set.wait();
            readyBeforeOtherWork = roots.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        ServiceClient withCa({service->baseUrl(), service->caFile()}, tokens);
        roots = withCa.tlsConfiguration();
        rootsSet.set_value();
        held.release();
        QVERIFY(pool->waitForDone(60000));
        QVERIFY(readyBeforeOtherWork);
    }

    // A test (or a client swapped for another) may make clients by the dozen: the roots of one
    // gone before its read began are not read, and whoever holds its configuration still gets one.
    void aGoneClientsRootsAreNotRead()
    {
        HeldPool held;
        QVERIFY(held.idle);
        QThreadPool *pool = held.pool;
        auto *gone = new ServiceClient({service->baseUrl(), service->caFile()}, tokens);
        const std::shared_future<QSslConfiguration> roots = gone->tlsConfiguration();
        delete gone;
        held.release();
        QVERIFY(pool->waitForDone(60000));
        QCOMPARE(roots.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(service->caFile());
        QVERIFY(!extra.isEmpty());
        QVERIFY(!roots.get().caCertificates().contains(extra.first()));
    }

    void logLinesCannotBeForged_data()
    {
        // clang-format off
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("logged");
        QTest::newRow("line feed") << "a\nforged line" << "a\\x0Aforged line";
        QTest::newRow("carriage return") << "a\rb" << "a\\x0Db";
        QTest::newRow("escape sequence") << "\x1b[2Jcleared" << "\\x1B[2Jcleared";
        QTest::newRow("C1 control") << QString("a") + QChar(0x9B) + "31m" << "a\\x9B31m";
        QTest::newRow("DEL and NUL") << QString("a") + QChar(0x7F) + QChar(0) + "b" << "a\\x7F\\x00b";
        QTest::newRow("plain text outside ASCII") << "Zoë — ok" << "Zoë — ok";
        // clang-format on
    }
    void logLinesCannotBeForged()
    {
        QFETCH(QString, text);
        QFETCH(QString, logged);
        StdoutCapture log;
        logLine(QStringLiteral("Error: ") + text);
        QCOMPARE(log.lines(), QStringList{QStringLiteral("Error: ") + logged});
    }
};

QTEST_MAIN(TestClientHardening)
#include "tst_clienthardening.moc"
