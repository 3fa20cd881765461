// Two instances of the real service on one PostgreSQL database behind a real HAProxy, configured
// from deploy/haproxy/rovuder.cfg with the test's addresses and shorter health-check intervals.
#include "core/serviceclient.h"
#include "mailpeers.h"
#include "scriptedtokenstore.h"
#include "serviceprocess.h"
#include "temppreferences.h"
#include "testdatabase.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtCore/qfloat16.h>

#include <memory>

using namespace rovuder;
using Outcome = ScriptedTokenStore::Outcome;

namespace {

// The deploy file checks every 2 s; here every 250 ms, with its fall and rise.
constexpr int checkIntervalMs = 250;
constexpr int fall = 2;
constexpr int rise = 2;
// What a busy machine (sanitizers, two cores) may add to a health-check window: HAProxy's timers
// are exact, the test's polling of its stats is not.
constexpr qint64 windowSlackMs = 8000;
constexpr int loadClients = 4;

constexpr const char *listedNumber = "2079460018";
constexpr const char *listedName = "Acme Example Ltd (fictional)";
constexpr const char *loadUser = "Load Example";

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QString haproxyBinary()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("haproxy"));
    return onPath.isEmpty()
        ? QStandardPaths::findExecutable(QStringLiteral("haproxy"), {"/usr/sbin", "/usr/local/sbin"})
        : onPath;
}

// The same server's database as another role, in the form of testdb::withDatabase.
std::string withUser(const std::string &setting, const std::string &user)
{
    if (setting.starts_with("postgresql://") || setting.starts_with("postgres://"))
        return setting + (setting.find('?') == std::string::npos ? "?" : "&") + "user=" + user;
    return setting + " user=" + user;
}

// The picture's address in a reply's data (empty when there is none).
QUrl pictureIn(const Json &data)
{
    const auto image = data.is_object() ? data.find("profile_image") : data.end();
    return image != data.end() && image->is_string() ? QUrl(QString::fromStdString(image->get<std::string>())) : QUrl();
}

QUrl pictureAddress(const QString &body)
{
    const Json reply = decodeReplyObject(body).value.value_or(Json());
    return reply.is_object() && reply.contains("data") ? pictureIn(reply["data"]) : QUrl();
}

QSslConfiguration trusting(const QString &caFile)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    return tls;
}

int logCount(ServiceProcess &instance, const QRegularExpression &line)
{
    int n = 0;
    for (const QString &l : instance.logLines())
        n += line.match(l).hasMatch();
    return n;
}

// How many requests of the load an instance's own log shows it answered.
int loadAnswered(ServiceProcess &instance)
{
    static const QRegularExpression line(
        QStringLiteral("^127\\.0\\.0\\.1 (POST /api/check-phone-number|GET /api/get-profile) 200 "));
    return logCount(instance, line);
}

// One request at a time, each on a new TLS connection through the balancer: HAProxy logs every
// connection with the client's port and the instance it went to, so each request's instance is known.
class LoadClient : public QObject
{
public:
    struct Attempt {
        quint16 port = 0; // the client's, as HAProxy logs it
        qint64 started = 0;
        qint64 ended = 0;
        bool ok = false;
        QString detail;
    };

    LoadClient(quint16 balancerPort, QSslConfiguration tls, QList<QPair<QByteArray, QByteArray>> requests,
               const QElapsedTimer &clock)
        : m_balancerPort(balancerPort), m_tls(std::move(tls)), m_requests(std::move(requests)), m_clock(clock)
    {}

    void run()
    {
        m_running = true;
        next();
    }
    void stop() { m_running = false; }
    bool idle() const { return !m_socket; }
    const QList<Attempt> &attempts() const { return m_attempts; }

private:
    void next()
    {
        if (!m_running)
            return;
        m_current = Attempt{};
        m_current.started = m_clock.elapsed();
        m_data.clear();
        m_socket = new QSslSocket(this);
        QSslSocket *socket = m_socket;
        socket->setSslConfiguration(m_tls);
        const QByteArray request = m_requests[m_attempts.size() % m_requests.size()].first;
        const QByteArray mark = m_requests[m_attempts.size() % m_requests.size()].second;
        connect(socket, &QSslSocket::connected, this, [this, socket] { m_current.port = socket->localPort(); });
        connect(socket, &QSslSocket::encrypted, this, [socket, request] { socket->write(request); });
        connect(socket, &QSslSocket::readyRead, this, [this, socket, mark] {
            m_data += socket->readAll();
            if (replyComplete())
                finish(socket, mark, {});
        });
        connect(socket, &QSslSocket::disconnected, this, [this, socket, mark] { finish(socket, mark, {}); });
        connect(socket, &QSslSocket::errorOccurred, this, [this, socket, mark](QAbstractSocket::SocketError e) {
            if (e == QAbstractSocket::RemoteHostClosedError)
                return; // the reply's end: disconnected follows
            const QString why = socket->errorString();
            // After a failed connection or handshake no disconnected may follow.
            QTimer::singleShot(0, this, [this, socket, mark, why] {
                if (socket->state() == QAbstractSocket::UnconnectedState)
                    finish(socket, mark, why);
            });
        });
        QTimer::singleShot(20000, socket, [this, socket, mark] { finish(socket, mark, QStringLiteral("no reply")); });
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_balancerPort);
    }

    // The whole reply is in: the service waits for the TLS close that Qt does not send back, so
    // the client closes the connection itself, as a browser or curl would.
    bool replyComplete() const
    {
        static const QRegularExpression length(QStringLiteral("(?i)\r\ncontent-length: *(\\d+)\r\n"));
        const qsizetype end = m_data.indexOf("\r\n\r\n");
        const auto m = end < 0 ? QRegularExpressionMatch() : length.match(QString::fromLatin1(m_data.left(end + 2)));
        return m.hasMatch() && m_data.size() >= end + 4 + m.captured(1).toLongLong();
    }

    void finish(QSslSocket *socket, const QByteArray &mark, const QString &problem)
    {
        if (socket != m_socket)
            return;
        m_socket = nullptr;
        socket->disconnect(this);
        m_data += socket->readAll();
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket->deleteLater();
        } else {
            connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(5000, socket, &QSslSocket::abort);
            socket->disconnectFromHost();
        }
        m_current.ended = m_clock.elapsed();
        m_current.ok = problem.isEmpty() && m_data.startsWith("HTTP/1.1 200 ") && m_data.contains(mark);
        m_current.detail = problem.isEmpty() ? QString::fromUtf8(m_data.left(200)) : problem;
        m_attempts << m_current;
        QTimer::singleShot(0, this, [this] { next(); });
    }

    quint16 m_balancerPort;
    QSslConfiguration m_tls;
    QList<QPair<QByteArray, QByteArray>> m_requests; // request, what a good reply holds
    const QElapsedTimer &m_clock;
    bool m_running = false;
    QSslSocket *m_socket = nullptr;
    Attempt m_current;
    QByteArray m_data;
    QList<Attempt> m_attempts;
};

struct ServerState {
    QString status;      // UP, DOWN, UP 1/2 (going down), ...
    QString checkStatus; // L7OK after a good answer to GET /healthz
};

// HAProxy in the foreground: its connection log on standard output, its state on a stats socket.
class Balancer
{
public:
    ~Balancer() { stop(); }

    bool start(const QString &config, const QString &statsSocket)
    {
        m_socket = statsSocket;
        m_process.setProgram(haproxyBinary());
        m_process.setArguments({"-db", "-f", config});
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        // Ready once both servers are listed and each has answered a health check.
        return QTest::qWaitFor(
            [&] {
                const auto states = servers();
                return m_process.state() == QProcess::Running && states.size() == 2
                    && std::all_of(states.begin(), states.end(),
                                   [](const ServerState &s) { return s.status == "UP" && s.checkStatus == "L7OK"; });
            },
            30000);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QString output()
    {
        logLines();
        return m_log + QString::fromUtf8(m_process.readAllStandardError());
    }

    QStringList logLines()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The backend's servers by name, from "show stat".
    QHash<QString, ServerState> servers() const
    {
        QLocalSocket socket;
        socket.connectToServer(m_socket);
        if (!socket.waitForConnected(2000))
            return {};
        socket.write("show stat\n");
        QByteArray data;
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired() && socket.state() == QLocalSocket::ConnectedState) {
            socket.waitForReadyRead(100);
            data += socket.readAll();
        }
        data += socket.readAll();
        const QStringList lines = QString::fromUtf8(data).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (lines.isEmpty() || !lines.first().startsWith(QLatin1String("# ")))
            return {};
        const QStringList columns = lines.first().mid(2).split(QLatin1Char(','));
        const qsizetype status = columns.indexOf(QStringLiteral("status"));
        const qsizetype check = columns.indexOf(QStringLiteral("check_status"));
        QHash<QString, ServerState> result;
        for (const QString &line : lines.mid(1)) {
            const QStringList f = line.split(QLatin1Char(','));
            if (f.size() > std::max(status, check) && f[0] == QLatin1String("rovuder-instances")
                && f[1] != QLatin1String("BACKEND"))
                result.insert(f[1], {f[status], f[check]});
        }
        return result;
    }

private:
    QProcess m_process;
    QString m_socket;
    QString m_log;
};

} // namespace

class TestLoadBalancer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_work;
    // Where the instances' e-mail checks go: a domain whose mail server accepts "ann" only.
    DnsResponder m_dns;
    SmtpPeer m_smtp;
    QTemporaryDir m_files;
    TempPreferences m_prefs;
    ScriptedTokenStore m_tokens{m_prefs.store()};
    QElapsedTimer m_clock;
    std::string m_role; // instance a's own database role, when the server let the test make one
    quint16 m_balancerPort = 0;
    std::unique_ptr<ServiceProcess> m_a, m_b;
    Balancer m_balancer;
    QString m_loadToken;
    QSslConfiguration m_tls;

    ServerState state(const QString &server) const { return m_balancer.servers().value(server); }

    bool isUp(const QString &server) const
    {
        const ServerState s = state(server);
        return s.status == "UP" && s.checkStatus == "L7OK";
    }

    // The deploy file with this test's values; empty (and the reason in why) when a line it
    // expects is missing.
    QString balancerConfig(quint16 portA, quint16 portB, QString *why)
    {
        QFile file(QStringLiteral(HAPROXY_CONFIG));
        if (!file.open(QIODevice::ReadOnly)) {
            *why = file.fileName() + ": " + file.errorString();
            return {};
        }
        QString config = QString::fromUtf8(file.readAll());
        const QString servers =
            QStringLiteral("    server a 127.0.0.1:%1\n    server b 127.0.0.1:%2\n").arg(portA).arg(portB);
        // clang-format off
        const QList<QPair<QString, QString>> edits{
            // Its log on standard output, and no chroot or other user: it runs as the test does.
            {R"(^ *log /dev/log local0$)", "    log stdout format raw local0"},
            {R"(^ *(chroot|user|group) .*\n)", ""},
            {R"(stats socket \S+)", "stats socket " + m_work.filePath("stats.sock")},
            {R"(bind :443$)", QStringLiteral("bind 127.0.0.1:%1").arg(m_balancerPort)},
            {R"(ca-file \S+)", "ca-file " + m_a->caFile()},
            // The name the test's certificate carries, in the checks' Host, SNI and verification.
            {R"(lookup\.example\.org)", "localhost"},
            {R"(inter 2s fall 2 rise 2)",
             QStringLiteral("inter %1ms fall %2 rise %3").arg(checkIntervalMs).arg(fall).arg(rise)},
            {R"((^ *server \S+ \S+\n)+)", servers},
        };
        // clang-format on
        for (const auto &[pattern, replacement] : edits) {
            const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
            if (!config.contains(re)) {
                *why = file.fileName() + " has nothing matching " + pattern;
                return {};
            }
            config.replace(re, replacement);
        }
        return config;
    }

    // Each attempt with the instance HAProxy sent it to ("" when it has not logged it).
    QList<QPair<LoadClient::Attempt, QString>> routed(const QList<LoadClient::Attempt> &attempts)
    {
        // %ci:%cp [%t] %ft %b/%s ...: option tcplog's format, one line when a connection ends.
        static const QRegularExpression line(
            QStringLiteral("^127\\.0\\.0\\.1:(\\d+) \\[[^\\]]*\\] rovuder rovuder-instances/(\\S+) "));
        QHash<quint16, QStringList> byPort;
        for (const QString &l : m_balancer.logLines()) {
            const auto m = line.match(l);
            if (m.hasMatch())
                byPort[quint16(m.captured(1).toUInt())] << m.captured(2);
        }
        QList<LoadClient::Attempt> ordered = attempts;
        std::sort(ordered.begin(), ordered.end(), [](const auto &x, const auto &y) { return x.ended < y.ended; });
        QList<QPair<LoadClient::Attempt, QString>> result;
        for (const LoadClient::Attempt &a : ordered) {
            QStringList &servers = byPort[a.port];
            result.append({a, a.port && !servers.isEmpty() ? servers.takeFirst() : QString()});
        }
        return result;
    }

    ServiceResponse await(const std::function<void(ServiceClient::Done)> &start)
    {
        std::optional<ServiceResponse> response;
        start([&](const ServiceResponse &r) { response = r; });
        if (!QTest::qWaitFor([&] { return response.has_value(); }, 30000))
            return {false, -1, {}, QStringLiteral("no completion")};
        return *response;
    }

    Json profileOn(ServiceClient &client)
    {
        std::optional<ProfileResult> result;
        client.fetchProfileData(this, [&](const ProfileResult &r) { result = r; });
        return QTest::qWaitFor([&] { return result.has_value(); }, 30000) ? result->reply["data"] : Json();
    }

    struct Download {
        int status = 0;
        QByteArray contentType;
        QByteArray body;
    };

    Download download(const QUrl &url)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(url);
        request.setSslConfiguration(m_tls);
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 30000))
            return {};
        return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll()};
    }

    static QUrl on(const ServiceProcess &instance, const QString &path)
    {
        QUrl url = instance.baseUrl();
        url.setPath(path);
        return url;
    }

    QString imageFile(const QString &name, const char *format, const QColor &color)
    {
        QImage image(48, 32, QImage::Format_RGB32);
        image.fill(color);
        const QString path = m_files.filePath(name);
        return image.save(path, format) ? path : QString();
    }

    QList<QPair<QByteArray, QByteArray>> loadRequests() const
    {
        const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(m_balancerPort) + "\r\n";
        const QByteArray form = QByteArray("country_code=GB&phone_number=") + listedNumber;
        return {
            {"POST /api/check-phone-number HTTP/1.1\r\n" + host
                 + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                 + QByteArray::number(form.size()) + "\r\nConnection: close\r\n\r\n" + form,
             QByteArray("\"name\":\"") + listedName + "\""},
            {"GET /api/get-profile HTTP/1.1\r\n" + host + "Authorization: Token " + m_loadToken.toUtf8()
                 + "\r\nConnection: close\r\n\r\n",
             QByteArray("\"customer_name\":\"") + loadUser + "\""},
        };
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (haproxyBinary().isEmpty())
            QSKIP("haproxy is not installed (scripts/install-deps installs it)");
        if (testdb::postgresServer().empty())
            QSKIP("no PostgreSQL server: ROVUDER_TEST_POSTGRESQL is not set");
        QVERIFY(m_work.isValid() && m_files.isValid());
        m_clock.start();

        const std::string database = testdb::freshDatabase("loadbalancer");
        // Instance a reaches the database as a role of its own, which a test takes away from it.
        std::string databaseA = database;
        const std::string role = "loadbalancer_" + std::to_string(QCoreApplication::applicationPid());
        try {
            testdb::query(testdb::postgresServer(), "CREATE ROLE " + role + " LOGIN SUPERUSER");
            m_role = role;
            databaseA = withUser(database, role);
        } catch (const std::exception &e) {
            qInfo("instance a shares the test's role: %s", e.what());
        }

        m_balancerPort = freePort();
        quint16 portA = freePort(), portB = freePort();
        while (portB == portA || portB == m_balancerPort)
            portB = freePort();
        QVERIFY(m_balancerPort && portA && portB && portA != m_balancerPort);
        const QString publicUrl = QStringLiteral("https://127.0.0.1:%1").arg(m_balancerPort);
        // Each has its own data folder, and so its own --uploads; they share the database only.
        QVERIFY(m_smtp.listen(QHostAddress::LocalHost));
        m_dns.mx["good.test"] = {{10, "mx.good.test"}};
        m_dns.addresses["mx.good.test"] = {QHostAddress(QHostAddress::LocalHost)};
        m_smtp.domains["good.test"] = {{"ann"}, 550};
        const QStringList mail{"--dns-servers",
                               QStringLiteral("127.0.0.1:%1").arg(m_dns.port()),
                               "--smtp-port",
                               QString::number(m_smtp.serverPort()),
                               "--smtp-allow-private-addresses",
                               "1",
                               "--email-domain-probes-per-minute",
                               "2"};
        const auto settings = [&](const std::string &db, quint16 port) {
            const QStringList place{"--database", QString::fromStdString(db), "--port", QString::number(port)};
            return place + QStringList{"--public-url", publicUrl, "--home-region", "GB"} + mail;
        };
        m_b = std::make_unique<ServiceProcess>(settings(database, portB));
        m_a = std::make_unique<ServiceProcess>(settings(databaseA, portA));
        QVERIFY(m_a->uploadsDir() != m_b->uploadsDir());

        // The schema is made by b's role, so that a's can be dropped at the end.
        m_loadToken = m_b->createUser(QString::fromLatin1(loadUser));
        QVERIFY2(!m_loadToken.isEmpty(), "user-add printed no token");
        const auto seeded = m_b->admin({"directory-add", "--number", listedNumber, "--region", "GB", "--name",
                                        QString::fromLatin1(listedName), "--kind", "Business"});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));
        QVERIFY2(m_a->start(), qPrintable(m_a->lastOutput()));
        QVERIFY2(m_b->start(), qPrintable(m_b->lastOutput()));
        QCOMPARE(m_a->baseUrl().port(), int(portA));
        m_tls = trusting(m_a->caFile());

        QString why;
        const QString config = balancerConfig(portA, portB, &why);
        QVERIFY2(!config.isEmpty(), qPrintable(why));
        QFile out(m_work.filePath("haproxy.cfg"));
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(config.toUtf8()) == config.toUtf8().size());
        out.close();
        QVERIFY2(m_balancer.start(out.fileName(), m_work.filePath("stats.sock")), qPrintable(m_balancer.output()));
    }

    void cleanupTestCase()
    {
        m_balancer.stop();
        if (m_a)
            m_a->stop();
        if (m_b)
            m_b->stop();
        if (!m_role.empty()) {
            try {
                testdb::query(testdb::postgresServer(), "DROP ROLE " + m_role);
            } catch (const std::exception &e) {
                qWarning("role %s left on the server: %s", m_role.c_str(), e.what());
            }
        }
    }

    void picturesAndNamesAreSharedAcrossInstances()
    {
        const QString token = m_b->createUser(QStringLiteral("Pic Example"));
        QVERIFY(!token.isEmpty());
        m_tokens.outcome = Outcome::Found;
        m_tokens.value = token;
        ServiceClient clientA(ServiceClient::Settings{m_a->baseUrl(), m_a->caFile()}, &m_tokens);
        ServiceClient clientB(ServiceClient::Settings{m_b->baseUrl(), m_b->caFile()}, &m_tokens);

        // Uploaded to a: its address is on the balancer, and b, a and the balancer serve its bytes.
        const QString png = imageFile("first.png", "PNG", QColor("#2196F3"));
        QVERIFY(!png.isEmpty());
        const ServiceResponse uploaded = await([&](auto done) { clientA.updateProfile(png, this, done); });
        QCOMPARE(uploaded.status, 200);
        const QUrl address = pictureAddress(uploaded.body);
        QCOMPARE(address.port(), int(m_balancerPort));
        QFile original(png);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray bytes = original.readAll();
        for (const QUrl &url : {on(*m_b, address.path()), on(*m_a, address.path()), address}) {
            const Download d = download(url);
            QCOMPARE(d.status, 200);
            QCOMPARE(d.contentType, QByteArray("image/png"));
            QCOMPARE(d.body, bytes);
        }

        // Renamed through a, read on b.
        QCOMPARE(await([&](auto done) { clientA.updateCustomerName("Pic Elsewhere", this, done); }).status, 200);
        const Json onB = profileOn(clientB);
        QCOMPARE(onB["customer_name"], Json("Pic Elsewhere"));
        QCOMPARE(pictureIn(onB).path(), address.path());

        // Replaced through b: both instances served the old picture (and keep a copy of it), and
        // both answer 404 for it now; the new one is a's to serve as well.
        const QString jpg = imageFile("second.jpg", "JPEG", QColor("#E91E63"));
        const ServiceResponse replaced = await([&](auto done) { clientB.updateProfile(jpg, this, done); });
        QCOMPARE(replaced.status, 200);
        const QString newPath = pictureAddress(replaced.body).path();
        QVERIFY(newPath != address.path());
        for (const ServiceProcess *instance : {m_a.get(), m_b.get()})
            QCOMPARE(download(on(*instance, address.path())).status, 404);
        QCOMPARE(download(address).status, 404);
        const Download fresh = download(on(*m_a, newPath));
        QCOMPARE(fresh.status, 200);
        QCOMPARE(fresh.contentType, QByteArray("image/jpeg"));
        QCOMPARE(pictureIn(profileOn(clientA)).path(), newPath);
    }

    // A mail server hears from the service as from one instance: the limit on conversations with
    // a domain holds for both together, and what one learned the other answers from its cache.
    void oneDomainLimitForBothInstances()
    {
        ServiceClient clientA(ServiceClient::Settings{m_a->baseUrl(), m_a->caFile()}, &m_tokens);
        ServiceClient clientB(ServiceClient::Settings{m_b->baseUrl(), m_b->caFile()}, &m_tokens);
        m_smtp.reset();
        const auto check = [&](ServiceClient &client, const QString &address) {
            const ServiceResponse r = await([&](auto done) { client.checkEmail(address, this, done); });
            const Json reply = decodeReplyObject(r.body).value.value_or(Json());
            return reply.is_object() && reply["data"].is_object() ? reply["data"] : Json();
        };
        const Json ann = check(clientA, "ann@good.test");
        QCOMPARE(ann["status"], Json("valid"));
        QCOMPARE(ann["cached"], Json(false));
        QCOMPARE(check(clientB, "bob@good.test")["status"], Json("invalid"));
        for (ServiceClient *client : {&clientA, &clientB}) {
            const Json refused = check(*client, "cy@good.test");
            QCOMPARE(refused["status"], Json("unknown"));
            QVERIFY2(textForm(refused["reason"]).contains("too often"), qPrintable(textForm(refused["reason"])));
        }
        QCOMPARE(m_smtp.transcripts.size(), 2); // what one instance alone allows in a minute
        const Json learned = check(clientB, "ann@good.test");
        QCOMPARE(learned["status"], Json("valid"));
        QCOMPARE(learned["cached"], Json(true));
        QCOMPARE(m_smtp.transcripts.size(), 2);
    }

    void anInstanceWithoutItsDatabaseIsTakenOut()
    {
        if (m_role.empty())
            QSKIP("the PostgreSQL server did not let the test make a role for one instance");
        QVERIFY(QTest::qWaitFor([&] { return isUp("a") && isUp("b"); }, 30000));
        static const QRegularExpression unavailable(QStringLiteral("^127\\.0\\.0\\.1 GET /healthz 503 "));
        const int refusedBefore = logCount(*m_a, unavailable);

        // a keeps running and accepting connections, but can no longer reach the database.
        testdb::query(testdb::postgresServer(), "ALTER ROLE " + m_role + " NOLOGIN");
        const auto allowLogin = [&] { testdb::query(testdb::postgresServer(), "ALTER ROLE " + m_role + " LOGIN"); };
        auto restore = qScopeGuard([&] {
            try {
                allowLogin();
            } catch (const std::exception &e) {
                qWarning("%s", e.what());
            }
        });
        testdb::query(testdb::postgresServer(),
                      "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = $1", {m_role});
        QVERIFY2(QTest::qWaitFor([&] { return state("a").status == "DOWN"; }, 30000), qPrintable(state("a").status));
        QVERIFY(m_a->isRunning());
        QVERIFY(isUp("b"));
        QVERIFY(logCount(*m_a, unavailable) > refusedBefore);

        // Everything goes to b meanwhile.
        const int answeredByA = loadAnswered(*m_a);
        LoadClient client(m_balancerPort, m_tls, loadRequests(), m_clock);
        client.run();
        QVERIFY(QTest::qWaitFor([&] { return client.attempts().size() >= 12; }, 60000));
        client.stop();
        QVERIFY(QTest::qWaitFor([&] { return client.idle(); }, 30000));
        for (const LoadClient::Attempt &a : client.attempts())
            QVERIFY2(a.ok, qPrintable(a.detail));
        QCOMPARE(loadAnswered(*m_a), answeredByA);

        // Its database back, a is taken in again.
        restore.dismiss();
        allowLogin();
        QVERIFY2(QTest::qWaitFor([&] { return isUp("a"); }, 30000), qPrintable(state("a").status));
    }

    void aKilledInstanceCostsOnlyTheRequestsItHeld()
    {
        QVERIFY(QTest::qWaitFor([&] { return isUp("a") && isUp("b"); }, 30000));
        std::vector<std::unique_ptr<LoadClient>> clients;
        for (int i = 0; i < loadClients; ++i) {
            clients.push_back(std::make_unique<LoadClient>(m_balancerPort, m_tls, loadRequests(), m_clock));
            clients.back()->run();
        }
        const auto attempts = [&] {
            QList<LoadClient::Attempt> all;
            for (const auto &c : clients)
                all += c->attempts();
            return all;
        };
        // Whether every client has finished n requests begun at t or later: a request HAProxy still
        // tries to send to a dead instance holds its client until HAProxy gives up.
        const auto eachFinishedSince = [&](qint64 t, int n) {
            return std::all_of(clients.begin(), clients.end(), [&](const auto &c) {
                const auto &done = c->attempts();
                return std::count_if(done.begin(), done.end(), [t](const auto &a) { return a.started >= t; }) >= n;
            });
        };
        const auto stopAll = [&] {
            for (const auto &c : clients)
                c->stop();
            return QTest::qWaitFor(
                [&] { return std::all_of(clients.begin(), clients.end(), [](const auto &c) { return c->idle(); }); },
                30000);
        };
        auto stopLoad = qScopeGuard([&] {
            if (!stopAll())
                qWarning("the load's clients did not finish");
        });

        // Both answer the load before a is killed.
        QVERIFY2(QTest::qWaitFor([&] { return loadAnswered(*m_a) >= 5 && loadAnswered(*m_b) >= 5; }, 60000),
                 qPrintable(QStringLiteral("a answered %1, b %2").arg(loadAnswered(*m_a)).arg(loadAnswered(*m_b))));
        const qint64 killAt = m_clock.elapsed();
        m_a->kill();
        const qint64 killed = m_clock.elapsed();
        QVERIFY(QTest::qWaitFor([&] { return state("a").status == "DOWN"; }, 30000));
        const qint64 downAt = m_clock.elapsed();
        QVERIFY(isUp("b"));

        // The load goes on, on b alone, until each client has made a few requests since.
        QVERIFY(QTest::qWaitFor([&] { return eachFinishedSince(downAt, 3); }, 60000));
        const qint64 restartAt = m_clock.elapsed();
        QVERIFY2(m_a->start(), qPrintable(m_a->lastOutput()));
        const qint64 listeningAt = m_clock.elapsed();
        QVERIFY(QTest::qWaitFor([&] { return isUp("a"); }, 30000));
        const qint64 upAt = m_clock.elapsed();
        // Its own log shows it answering the load again.
        QVERIFY(QTest::qWaitFor([&] { return loadAnswered(*m_a) >= 3; }, 60000));
        stopLoad.dismiss();
        QVERIFY(stopAll());

        // Every connection is in HAProxy's log once it has ended.
        const QList<LoadClient::Attempt> all = attempts();
        QList<QPair<LoadClient::Attempt, QString>> routes;
        QVERIFY(QTest::qWaitFor(
            [&] {
                routes = routed(all);
                return std::all_of(routes.begin(), routes.end(),
                                   [](const auto &r) { return !r.first.port || !r.second.isEmpty(); });
            },
            20000));
        int failed = 0, onAAgain = 0;
        for (const auto &[attempt, server] : routes) {
            const QString what = QStringLiteral("request from port %1, %2-%3 ms (kill at %4, down at %5, back at %6) "
                                                "through %7: %8")
                                     .arg(attempt.port)
                                     .arg(attempt.started)
                                     .arg(attempt.ended)
                                     .arg(killAt)
                                     .arg(downAt)
                                     .arg(listeningAt)
                                     .arg(server, attempt.detail);
            if (!attempt.ok) {
                ++failed;
                // Only what a held when it was killed.
                QVERIFY2(server == "a" && attempt.started < killed && attempt.ended >= killAt, qPrintable(what));
            }
            // Nothing goes to a from its death until it is back.
            if (attempt.started >= killed && attempt.ended <= restartAt)
                QVERIFY2(server == "b", qPrintable(what));
            onAAgain += server == "a" && attempt.started >= restartAt;
        }
        QVERIFY2(failed <= loadClients, qPrintable(QString::number(failed)));
        QVERIFY(onAAgain > 0);
        qInfo("%lld requests, %d failed; a out %lld ms after the kill, in %lld ms after listening again",
              qint64(all.size()), failed, downAt - killAt, upAt - listeningAt);
        QVERIFY2(downAt - killAt <= fall * checkIntervalMs + windowSlackMs,
                 qPrintable(QString::number(downAt - killAt)));
        QVERIFY2(upAt - listeningAt <= rise * checkIntervalMs + windowSlackMs,
                 qPrintable(QString::number(upAt - listeningAt)));
    }
};

QTEST_GUILESS_MAIN(TestLoadBalancer)
#include "tst_loadbalancer.moc"
