// What one client, or many together, can take of the real service: connections, buffered bodies,
// pictures on their way out, file descriptors. Each case is a flood that used to cost the service
// memory or CPU in proportion to the attacker's effort.
#include "serviceprocess.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *boundary = "rovuder-limits-test-7f3a9c0e41";

// A field of /proc/PID/status in KiB (VmHWM: the highest resident size so far).
qint64 statusKiB(qint64 pid, const QByteArray &field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field + ":"))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// User and system CPU time of a process so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // Fields after the command name, which may hold spaces: state is the first of them.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// One TLS connection of the test's own, from a loopback address of its choice.
class Connection
{
public:
    Connection(const ServiceProcess &service, const QString &from = QStringLiteral("127.0.0.1"))
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(service.caFile());
        m_socket.setSslConfiguration(tls);
        m_socket.bind(QHostAddress(from));
        m_socket.connectToHostEncrypted(service.baseUrl().host(), quint16(service.baseUrl().port()));
        m_open = m_socket.waitForEncrypted(10000);
    }

    bool isOpen() const { return m_open; }
    QSslSocket &socket() { return m_socket; }
    void send(const QByteArray &bytes) { m_socket.write(bytes); }

    // The status line and header of the next answer; empty when none came in time.
    QByteArray head(int waitMs = 10000)
    {
        QDeadlineTimer deadline(waitMs);
        while (!deadline.hasExpired()) {
            m_data += m_socket.readAll();
            if (const qsizetype end = m_data.indexOf("\r\n\r\n"); end >= 0) {
                const QByteArray head = m_data.left(end + 2);
                m_data.remove(0, end + 4);
                return head;
            }
            if (m_socket.state() != QAbstractSocket::ConnectedState)
                break;
            m_socket.waitForReadyRead(50);
        }
        return {};
    }

    // The rest of an answer whose head came, by its length.
    QByteArray body(const QByteArray &head, int waitMs = 20000)
    {
        static const QRegularExpression length(QStringLiteral("(?i)content-length: *(\\d+)"));
        const qsizetype size = length.match(QString::fromLatin1(head)).captured(1).toLongLong();
        QDeadlineTimer deadline(waitMs);
        while (m_data.size() < size && !deadline.hasExpired() && m_socket.state() == QAbstractSocket::ConnectedState) {
            m_socket.waitForReadyRead(50);
            m_data += m_socket.readAll();
        }
        const QByteArray body = m_data.left(size);
        m_data.remove(0, body.size());
        return body;
    }

    bool closedWithin(int waitMs)
    {
        QDeadlineTimer deadline(waitMs);
        while (m_socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            m_socket.waitForReadyRead(50);
            m_socket.readAll();
        }
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }

private:
    QSslSocket m_socket;
    QByteArray m_data;
    bool m_open = false;
};

int statusOf(const QByteArray &head) { return head.startsWith("HTTP/1.1 ") ? head.mid(9, 3).toInt() : 0; }

QByteArray get(const QByteArray &path, const QByteArray &method = "GET")
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QByteArray uploadHeader(const QByteArray &authorization, qint64 bodySize, bool expectContinue,
                        const QByteArray &path = "/api/update-profile")
{
    const QByteArray type = path == "/api/update-profile" ? "multipart/form-data; boundary=" + QByteArray(boundary)
                                                          : "application/x-www-form-urlencoded";
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type
        + "\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n"
        + (authorization.isEmpty() ? QByteArray() : "Authorization: " + authorization + "\r\n")
        + (expectContinue ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

QByteArray multipartBody(const QByteArray &png)
{
    return "--" + QByteArray(boundary)
        + "\r\nContent-Disposition: form-data; name=\"profile_image\"; "
          "filename=\"noise.png\"\r\nContent-Type: image/png\r\n\r\n"
        + png + "\r\n--" + boundary + "--\r\n";
}

// A PNG of noise: it does not compress, so its file is as large as its pixels.
QByteArray noisePng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    auto *random = QRandomGenerator::global();
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
        random->fillRange(row, width);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.convertToFormat(QImage::Format_RGB888).save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TestServiceLimits : public QObject
{
    Q_OBJECT

    // Default caps, except as many picture readers at once as the flood below sends, and one worker
    // for lookups so that anything queued before them shows.
    ServiceProcess m_open{{"--max-pictures-sent-at-once", "40", "--request-timeout-ms", "30000", "--workers", "1"}};
    // Small caps, to reach each of them with a few connections.
    ServiceProcess m_tight{{"--max-connections", "6", "--max-connections-per-address", "3", "--max-refused-connections",
                            "2", "--max-uploads-at-once", "2", "--retry-after-seconds", "7"}};
    QString m_token, m_tightToken;
    QByteArray m_noise; // a picture of about 9 MB

private Q_SLOTS:
    void initTestCase()
    {
        // The sanitizer's quarantine would count every freed buffer in the service's peak size.
        qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":quarantine_size_mb=1");
        m_token = m_open.createUser(QStringLiteral("Flo Example"));
        m_tightToken = m_tight.createUser(QStringLiteral("Tig Example"));
        QVERIFY(!m_token.isEmpty() && !m_tightToken.isEmpty());
        QVERIFY2(m_open.start(), qPrintable(m_open.lastOutput()));
        QVERIFY2(m_tight.start(), qPrintable(m_tight.lastOutput()));
        m_noise = noisePng(1750, 1750);
        QVERIFY(m_noise.size() > 8'000'000);
    }

    // 401 as soon as the header is complete: no "100 Continue", and no waiting for a body that
    // would only be thrown away.
    void tokenIsCheckedBeforeTheBody_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("authorization"); // TOKEN stands for a valid one
        QTest::addColumn<bool>("expectContinue");
        QTest::addColumn<int>("status");
        QTest::newRow("upload without a token, asking first") << QByteArray("/api/update-profile") << QString() << true << 401;
        QTest::newRow("upload without a token") << QByteArray("/api/update-profile") << QString() << false << 401;
        QTest::newRow("upload, unknown token") << QByteArray("/api/update-profile")
                                               << QStringLiteral("Token %1").arg(QString(43, 'x')) << true << 401;
        QTest::newRow("upload, another scheme") << QByteArray("/api/update-profile") << QStringLiteral("Bearer TOKEN") << false << 401;
        QTest::newRow("name without a token") << QByteArray("/api/update-customer-name") << QString() << false << 401;
        QTest::newRow("upload with the token, asking first") << QByteArray("/api/update-profile") << QStringLiteral("Token TOKEN") << true << 100;
        // clang-format on
    }
    void tokenIsCheckedBeforeTheBody()
    {
        QFETCH(QByteArray, path);
        QFETCH(QString, authorization);
        QFETCH(bool, expectContinue);
        QFETCH(int, status);
        Connection c(m_open);
        QVERIFY(c.isOpen());
        // Within each operation's body limit.
        const qint64 size = path == "/api/update-profile" ? 5'000'000 : 60'000;
        c.send(uploadHeader(authorization.replace("TOKEN", m_token).toLatin1(), size, expectContinue, path));
        const QByteArray head = c.head(8000);
        QCOMPARE(statusOf(head), status);
        if (status == 401)
            QVERIFY2(head.contains("WWW-Authenticate: Token"), head.constData());
    }

    // Forty clients without an account each send a 10 MB upload: none of it is kept.
    void uploadsWithoutATokenAreNotBuffered()
    {
        const qint64 pid = m_open.pid();
        const qint64 before = statusKiB(pid, "VmHWM");
        const QByteArray body(10'000'000, 'x');
        std::vector<std::unique_ptr<Connection>> flood;
        for (int i = 0; i < 40; ++i) {
            flood.push_back(std::make_unique<Connection>(m_open));
            QVERIFY(flood.back()->isOpen());
        }
        // The handshakes' last words have left before the bodies are queued behind them.
        QTRY_VERIFY(
            std::all_of(flood.begin(), flood.end(), [](auto &c) { return c->socket().encryptedBytesToWrite() == 0; }));
        for (auto &c : flood)
            c->send(uploadHeader({}, body.size(), false) + body);
        // All send at once, until each has sent everything or the service has closed on it.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(flood.begin(), flood.end(),
                                             [](auto &c) {
                                                 return c->socket().bytesToWrite() + c->socket().encryptedBytesToWrite()
                                                     == 0
                                                     || c->socket().state() != QAbstractSocket::ConnectedState;
                                             }),
                                 120000);
        for (auto &c : flood)
            QCOMPARE(statusOf(c->head(5000)), 401);
        const qint64 grown = statusKiB(pid, "VmHWM") - before;
        qInfo("peak resident size grew by %lld KiB under 40 unauthenticated 10 MB uploads", grown);
        QVERIFY2(grown < 48 * 1024, qPrintable(QString::number(grown)));
    }

    // Readers that stop reading hold a connection and a file, not a copy of the picture; past the
    // cap, one more is told to come back later.
    void stalledPictureReadersHoldNoCopy()
    {
        const QByteArray &png = m_noise;
        Connection upload(m_open);
        QVERIFY(upload.isOpen());
        upload.send(uploadHeader("Token " + m_token.toLatin1(), multipartBody(png).size(), false) + multipartBody(png));
        const QByteArray uploaded = upload.head(60000);
        QCOMPARE(statusOf(uploaded), 200);
        const QJsonObject reply = QJsonDocument::fromJson(upload.body(uploaded)).object();
        const QByteArray path = QUrl(reply["data"].toObject()["profile_image"].toString()).path().toLatin1();
        QVERIFY(path.startsWith("/media/"));

        const qint64 pid = m_open.pid();
        const qint64 before = statusKiB(pid, "VmRSS");
        std::vector<std::unique_ptr<Connection>> readers;
        for (int i = 0; i < 40; ++i) {
            readers.push_back(std::make_unique<Connection>(m_open));
            QVERIFY(readers.back()->isOpen());
            readers.back()->socket().setReadBufferSize(16 * 1024);
            readers.back()->send(get(path));
            QCOMPARE(statusOf(readers.back()->head()), 200);
        }
        QTest::qWait(1500); // what the service would still queue, it has queued by now
        const qint64 grown = statusKiB(pid, "VmRSS") - before;
        qInfo("resident size grew by %lld KiB under 40 stalled readers of a %lld-byte picture", grown,
              qint64(png.size()));
        QVERIFY2(grown < 64 * 1024, qPrintable(QString::number(grown)));

        Connection oneTooMany(m_open);
        oneTooMany.send(get(path));
        const QByteArray refused = oneTooMany.head();
        QCOMPARE(statusOf(refused), 503);
        QVERIFY(refused.contains("Retry-After: 5"));

        readers.clear();
        // Once they are gone, the picture is served whole again; HEAD tells its size alone.
        QByteArray head;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     Connection reader(m_open);
                                     reader.send(get(path));
                                     head = reader.head();
                                     return statusOf(head) == 200 && reader.body(head, 60000) == png;
                                 }()),
                                 20000);
        Connection headOnly(m_open);
        headOnly.send(get(path, "HEAD") + get("/api/list-country-codes"));
        const QByteArray headAnswer = headOnly.head();
        QCOMPARE(statusOf(headAnswer), 200);
        QVERIFY(headAnswer.contains("Content-Length: " + QByteArray::number(png.size())));
        // The next answer follows at once: HEAD sent no body.
        QCOMPARE(statusOf(headOnly.head()), 200);
    }

    // Pictures are decoded apart from the lookups: a phone check sent while one is decoded is
    // answered before it.
    void lookupsDoNotWaitBehindAPicture()
    {
        // Small to send, slow to decode: 25 million pixels of one colour.
        QImage plain(5000, 5000, QImage::Format_RGB888);
        plain.fill(QColor("#2196F3"));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(plain.save(&buffer, "PNG"));
        const QByteArray body = multipartBody(png);

        Connection lookup(m_open);
        std::vector<std::unique_ptr<Connection>> uploads;
        for (int i = 0; i < 3; ++i)
            uploads.push_back(std::make_unique<Connection>(m_open));
        for (auto &upload : uploads)
            upload->send(uploadHeader("Token " + m_token.toLatin1(), body.size(), false) + body);
        QTRY_VERIFY(std::all_of(uploads.begin(), uploads.end(), [](auto &c) {
            return c->socket().bytesToWrite() + c->socket().encryptedBytesToWrite() == 0;
        }));
        // Nothing the service sends tells when it has read and queued them: time for that.
        QTest::qWait(300);
        const QByteArray form = "country_code=GB&phone_number=2079460123";
        lookup.send("POST /api/check-phone-number HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\nContent-Length: "
                    + QByteArray::number(form.size()) + "\r\n\r\n" + form);
        QCOMPARE(statusOf(lookup.head()), 200);
        auto answered = [](auto &c) {
            c->socket().waitForReadyRead(0);
            return c->socket().bytesAvailable() > 0;
        };
        QVERIFY2(!std::all_of(uploads.begin(), uploads.end(), answered), "the lookup waited for every picture");
        for (auto &upload : uploads)
            QCOMPARE(statusOf(upload->head(60000)), 200);
    }

    void connectionsPerAddressAndInAll()
    {
        std::vector<std::unique_ptr<Connection>> held;
        auto served = [&](const QString &from) {
            held.push_back(std::make_unique<Connection>(m_tight, from));
            held.back()->send(get("/api/list-country-codes"));
            const QByteArray head = held.back()->head();
            held.back()->body(head);
            return statusOf(head);
        };
        auto refusal = [&](const QString &from) {
            Connection c(m_tight, from);
            c.send(get("/api/list-country-codes"));
            const QByteArray head = c.head();
            return statusOf(head) == 503 && head.contains("Retry-After: 7") && c.closedWithin(5000);
        };
        for (int i = 0; i < 3; ++i)
            QCOMPARE(served("127.0.0.2"), 200);
        QVERIFY2(refusal("127.0.0.2"), "a fourth connection of one address was served");
        for (int i = 0; i < 3; ++i)
            QCOMPARE(served("127.0.0.3"), 200);
        QVERIFY2(refusal("127.0.0.4"), "a seventh connection was served");

        // Over the caps, only a few are still answered; the rest are closed unread.
        Connection quiet1(m_tight, "127.0.0.5"), quiet2(m_tight, "127.0.0.6");
        QVERIFY(quiet1.isOpen() && quiet2.isOpen());
        Connection dropped(m_tight, "127.0.0.7");
        dropped.send(get("/api/list-country-codes"));
        QCOMPARE(statusOf(dropped.head(3000)), 0);
        QVERIFY(!dropped.isOpen() || dropped.closedWithin(3000));

        // A closed connection gives its place back.
        held.erase(held.begin());
        QTest::qWait(1000); // for the service to see it closed
        QCOMPARE(served("127.0.0.2"), 200);
    }

    void uploadsInMemoryAtOnce()
    {
        const QByteArray token = "Token " + m_tightToken.toLatin1();
        std::vector<std::unique_ptr<Connection>> uploading;
        for (int i = 0; i < 2; ++i) {
            uploading.push_back(std::make_unique<Connection>(m_tight));
            uploading.back()->send(uploadHeader(token, 1'000'000, true));
            QCOMPARE(statusOf(uploading.back()->head()), 100);
            uploading.back()->send(QByteArray(1000, 'x')); // and then nothing more for now
        }
        {
            Connection third(m_tight);
            third.send(uploadHeader(token, 1'000'000, true));
            const QByteArray head = third.head();
            QCOMPARE(statusOf(head), 503);
            QVERIFY(head.contains("Retry-After: 7"));
        }
        uploading.clear();
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     Connection next(m_tight);
                                     next.send(uploadHeader(token, 1'000'000, true));
                                     return statusOf(next.head()) == 100;
                                 }()),
                                 10000);
    }

    // A connection that ends in a fault is logged; one that ends the everyday way (the client just
    // leaves) is not.
    void aConnectionsFaultIsLoggedItsEverydayEndIsNot()
    {
        const auto faults = [&] { return m_open.logLines().filter(QStringLiteral("ended during")); };
        const qsizetype before = faults().size();
        const auto connection = [&] {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(m_open.baseUrl().host(), quint16(m_open.baseUrl().port()));
            return socket;
        };
        const auto speakPlainHttp = [&] {
            auto plain = connection();
            QVERIFY(plain->waitForConnected(5000));
            plain->write("GET /api/list-country-codes HTTP/1.1\r\nHost: a\r\n\r\n");
            QVERIFY(plain->waitForDisconnected(10000));
        };
        speakPlainHttp();
        QTRY_COMPARE(faults().size(), before + 1);
        QVERIFY2(faults().last().startsWith(QStringLiteral("rovuder-service: connection from 127.0.0.1 ended during "
                                                           "the TLS handshake: ")),
                 qPrintable(faults().last()));
        {
            auto silent = connection();
            QVERIFY(silent->waitForConnected(5000));
            silent->disconnectFromHost();
        }
        speakPlainHttp();
        QTRY_COMPARE(faults().size(), before + 2);
    }

    // Out of descriptors, the service waits for some to come back instead of spinning on accept().
    void descriptorShortageDoesNotSpin()
    {
        const qint64 pid = m_open.pid();
        struct rlimit original;
        QCOMPARE(::prlimit(pid_t(pid), RLIMIT_NOFILE, nullptr, &original), 0);
        struct rlimit low = original;
        low.rlim_cur = 64;
        QCOMPARE(::prlimit(pid_t(pid), RLIMIT_NOFILE, &low, nullptr), 0);
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 80; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(m_open.baseUrl().host(), quint16(m_open.baseUrl().port()));
            QVERIFY(idle.back()->waitForConnected(5000)); // the kernel's queue takes it
        }
        QTRY_COMPARE(m_open.logLines().filter(QStringLiteral("cannot accept connections")).size(), 1);
        const double start = cpuSeconds(pid);
        QTest::qWait(2000); // the span over which its CPU is measured
        const double used = (cpuSeconds(pid) - start) / 2.0;
        QCOMPARE(::prlimit(pid_t(pid), RLIMIT_NOFILE, &original, nullptr), 0);
        qInfo("service CPU while out of descriptors: %.1f %%", used * 100);
        QVERIFY2(used < 0.2, qPrintable(QString::number(used)));
        QCOMPARE(m_open.logLines().filter(QStringLiteral("cannot accept connections")).size(), 1);

        idle.clear();
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     Connection c(m_open);
                                     c.send(get("/api/list-country-codes"));
                                     return statusOf(c.head()) == 200;
                                 }()),
                                 20000);
    }
};

QTEST_GUILESS_MAIN(TestServiceLimits)
#include "tst_servicelimits.moc"
