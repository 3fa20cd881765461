// The e-mail verifier against a DNS responder and SMTP peers of the test's own on loopback.
#include "emailverifier.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <optional>

using namespace rovuder::service;

namespace {

// Answers MX, A and AAAA questions from a table; names it does not know do not exist, and names
// marked silent get no answer at all.
class DnsResponder : public QObject
{
public:
    struct Mx {
        int preference;
        QString exchange; // "." for the null MX
    };
    QMap<QString, QList<Mx>> mx;
    QMap<QString, QList<QHostAddress>> addresses;
    QSet<QString> silent;
    QStringList asked; // "name type"

    DnsResponder()
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] { answer(); });
    }
    quint16 port() const { return m_socket.localPort(); }

private:
    static QByteArray encodeName(const QString &name)
    {
        QByteArray out;
        if (name != ".")
            for (const QString &label : name.split('.', Qt::SkipEmptyParts))
                out += char(label.size()) + label.toLatin1();
        return out + char(0);
    }
    static void put16(QByteArray &out, int v) { out += char((v >> 8) & 0xff), out += char(v & 0xff); }

    void answer()
    {
        while (m_socket.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 fromPort = 0;
            QByteArray q(int(m_socket.pendingDatagramSize()), 0);
            m_socket.readDatagram(q.data(), q.size(), &from, &fromPort);
            if (q.size() < 17)
                continue;
            int at = 12;
            QStringList labels;
            while (at < q.size() && q[at] != 0) {
                const int length = quint8(q[at]);
                labels << QString::fromLatin1(q.mid(at + 1, length));
                at += length + 1;
            }
            const QString name = labels.join('.').toLower();
            const int type = (quint8(q[at + 1]) << 8) | quint8(q[at + 2]);
            asked << QStringLiteral("%1 %2").arg(name).arg(type);
            if (silent.contains(name))
                continue;
            const QByteArray question = q.mid(12, at + 5 - 12);
            QList<QByteArray> records;
            if (type == 15)
                for (const Mx &m : mx.value(name)) {
                    QByteArray rdata;
                    put16(rdata, m.preference);
                    rdata += encodeName(m.exchange);
                    records << rdata;
                }
            for (const QHostAddress &a : addresses.value(name)) {
                if (type == 1 && a.protocol() == QAbstractSocket::IPv4Protocol) {
                    const quint32 v = a.toIPv4Address();
                    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
                    records << QByteArray(bytes, 4);
                } else if (type == 28 && a.protocol() == QAbstractSocket::IPv6Protocol) {
                    const Q_IPV6ADDR v = a.toIPv6Address();
                    records << QByteArray(reinterpret_cast<const char *>(v.c), 16);
                }
            }
            const bool exists = mx.contains(name) || addresses.contains(name);
            QByteArray reply = q.left(2);
            put16(reply, 0x8180 | (exists ? 0 : 3));
            put16(reply, 1);
            put16(reply, int(records.size()));
            put16(reply, 0);
            put16(reply, 0);
            reply += question;
            for (const QByteArray &rdata : records) {
                put16(reply, 0xC00C);
                put16(reply, type);
                put16(reply, 1);
                put16(reply, 0);
                put16(reply, 60);
                put16(reply, int(rdata.size()));
                reply += rdata;
            }
            m_socket.writeDatagram(reply, from, fromPort);
        }
    }

    QUdpSocket m_socket;
};

// A mail server with a script per domain: which mailboxes it accepts, how it answers the rest.
class SmtpPeer : public QTcpServer
{
public:
    struct Domain {
        QSet<QString> accepted; // local parts
        int otherwise = 550;    // the answer for other mailboxes
    };
    QMap<QString, Domain> domains;
    QList<QStringList> transcripts; // the commands of each connection since reset(), in order
    // Forgets the transcripts; connections from before keep talking but are not recorded.
    void reset()
    {
        transcripts.clear();
        tlsCommands.clear();
        ++m_generation;
    }
    bool offerTls = false;
    bool dropAfterGreeting = false;
    bool stallMadeUp = false; // no answer to the catch-all question
    // Conversations under way (not yet at QUIT), counted when one gives its sender: by then any
    // earlier one that ended has been seen to end.
    int open = 0;
    int mostOpen = 0;
    bool silentGreeting = false;
    QSslCertificate certificate;
    QSslKey key;
    QStringList tlsCommands; // commands that came over TLS
    int m_generation = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        const int index = int(transcripts.size());
        transcripts.append(QStringList());
        ++open;
        socket->setProperty("open", true);
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            ended(socket);
            socket->deleteLater();
        });
        if (silentGreeting)
            return;
        socket->write("220 peer.test ESMTP ready\r\n");
        if (dropAfterGreeting) {
            socket->disconnectFromHost();
            return;
        }
        connect(socket, &QSslSocket::readyRead, this, [this, socket, index, generation = m_generation] {
            while (socket->canReadLine())
                command(socket, generation == m_generation ? index : -1, QString::fromUtf8(socket->readLine()).trimmed());
        });
    }

private:
    void ended(QSslSocket *socket)
    {
        if (socket->property("open").toBool())
            --open;
        socket->setProperty("open", false);
    }

    void command(QSslSocket *socket, int index, const QString &line)
    {
        if (index >= 0) {
            transcripts[index] << line;
            if (socket->isEncrypted())
                tlsCommands << line;
        }
        const QString verb = line.section(' ', 0, 0).section(':', 0, 0).toUpper();
        if (verb == "EHLO") {
            const bool tls = offerTls && !socket->isEncrypted();
            socket->write(QByteArray("250-peer.test\r\n") + (tls ? "250-STARTTLS\r\n" : "") + "250 8BITMIME\r\n");
        } else if (verb == "STARTTLS") {
            socket->write("220 go ahead\r\n");
            socket->setLocalCertificate(certificate);
            socket->setPrivateKey(key);
            socket->startServerEncryption();
        } else if (verb == "MAIL") {
            mostOpen = std::max(mostOpen, open);
            socket->write("250 sender ok\r\n");
        } else if (verb == "RCPT") {
            const QString address = line.section('<', 1).section('>', 0, 0);
            const QString local = address.section('@', 0, -2), domain = address.section('@', -1);
            if (stallMadeUp && local.startsWith("rovuder-check-"))
                return;
            const Domain d = domains.value(domain, Domain{{}, 550});
            const int code = d.accepted.contains(local) ? 250 : d.otherwise;
            socket->write(QByteArray::number(code) + (code == 250 ? " ok\r\n" : code == 451 ? " 4.7.1 greylisted, try later\r\n"
                                                                                         : " 5.1.1 no such user\r\n"));
        } else if (verb == "QUIT") {
            ended(socket);
            socket->write("221 bye\r\n");
            socket->disconnectFromHost();
        } else {
            socket->write("502 not here\r\n");
        }
    }
};

struct Outcome {
    QMutex mutex;
    std::optional<EmailReport> report;
};

} // namespace

class TestEmailVerifier : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    DnsResponder m_dns;
    SmtpPeer m_smtp;
    QTcpServer m_silent; // an exchanger that accepts and never speaks

    EmailSettings settings() const
    {
        EmailSettings s;
        s.dns.servers = "127.0.0.1:" + std::to_string(m_dns.port());
        s.dns.timeoutMs = 300;
        s.dns.tries = 1;
        s.smtp.port = m_smtp.serverPort();
        s.smtp.heloName = "verifier.test";
        s.smtp.stepTimeoutMs = 800;
        s.smtp.totalTimeoutMs = 3000;
        s.allowPrivateAddresses = true; // every peer here is on loopback
        return s;
    }
    static EmailLists lists() { return EmailLists::fromEntries({"throwaway.test"}, {"info", "postmaster"}); }

    static std::optional<EmailReport> verify(EmailVerifier &verifier, const QString &address, int timeoutMs = 10000)
    {
        auto outcome = std::make_shared<Outcome>();
        verifier.verify(address.toStdString(), [outcome](EmailReport r) {
            QMutexLocker lock(&outcome->mutex);
            outcome->report = std::move(r);
        });
        (void)QTest::qWaitFor([&] {
            QMutexLocker lock(&outcome->mutex);
            return outcome->report.has_value();
        }, timeoutMs);
        QMutexLocker lock(&outcome->mutex);
        return outcome->report;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_smtp.listen(QHostAddress::LocalHost));
        QVERIFY(m_silent.listen(QHostAddress("127.0.0.2"), m_smtp.serverPort()));
        // A certificate of the peer's own for STARTTLS.
        QProcess openssl;
        openssl.setWorkingDirectory(m_dir.path());
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=mx.tls.test"});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
        QFile cert(m_dir.filePath("cert.pem")), key(m_dir.filePath("key.pem"));
        QVERIFY(cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
        m_smtp.certificate = QSslCertificate(&cert);
        m_smtp.key = QSslKey(&key, QSsl::Ec);

        const QHostAddress local(QHostAddress::LocalHost);
        auto domain = [&](const QString &name, QList<DnsResponder::Mx> mx, SmtpPeer::Domain peer) {
            m_dns.mx[name] = mx;
            m_smtp.domains[name] = peer;
        };
        domain("good.test", {{20, "backup.good.test"}, {10, "mx.good.test"}}, {{"ann", "info"}, 550});
        m_dns.addresses["mx.good.test"] = {local};
        m_dns.addresses["backup.good.test"] = {local};
        domain("catchall.test", {{10, "mx.catchall.test"}}, {{}, 250});
        m_dns.addresses["mx.catchall.test"] = {local};
        domain("grey.test", {{10, "mx.grey.test"}}, {{}, 451});
        m_dns.addresses["mx.grey.test"] = {local};
        m_dns.addresses["amx.test"] = {local}; // no MX: its own address takes mail
        m_smtp.domains["amx.test"] = {{"ann"}, 550};
        m_dns.mx["nullmx.test"] = {{0, "."}};
        m_dns.addresses["noaddress.test"] = {}; // exists, no MX, no address
        m_dns.mx["noaddress.test"] = {};
        domain("silent.test", {{10, "mx.silent.test"}}, {});
        m_dns.addresses["mx.silent.test"] = {QHostAddress("127.0.0.2")};
        domain("xn--bcher-kva.test", {{10, "mx.good.test"}}, {{"ann"}, 550});
        domain("throwaway.test", {{10, "mx.good.test"}}, {{"ann"}, 550});
        domain("tls.test", {{10, "mx.tls.test"}}, {{"ann"}, 550});
        m_dns.addresses["mx.tls.test"] = {local};
        m_dns.silent << "lost.test";
        for (int i = 15; i >= 1; --i) {
            m_dns.mx["many.test"].append({i, QStringLiteral("m%1.many.test").arg(i)});
            m_dns.addresses[QStringLiteral("m%1.many.test").arg(i)] = {local};
        }
        m_smtp.domains["many.test"] = {{"ann"}, 550};
    }

    // Each verdict as the peers give it; never DATA in any conversation.
    void verdicts_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("smtpCheck");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("reason");
        QTest::newRow("deliverable") << "ann@good.test" << "valid" << "deliverable" << true << "mx.good.test" << "accepts";
        QTest::newRow("550 on RCPT") << "bob@good.test" << "invalid" << "undeliverable" << false << "mx.good.test"
                                     << "5.1.1 no such user";
        QTest::newRow("catch-all") << "who@catchall.test" << "accept_all" << "risky" << true << "mx.catchall.test"
                                   << "any mailbox";
        QTest::newRow("greylisted") << "ann@grey.test" << "unknown" << "unknown" << false << "mx.grey.test" << "greylisted";
        QTest::newRow("no MX, an A record") << "ann@amx.test" << "valid" << "deliverable" << true << "amx.test" << "accepts";
        QTest::newRow("null MX") << "ann@nullmx.test" << "invalid" << "undeliverable" << false << "" << "null MX";
        QTest::newRow("no mail host") << "ann@noaddress.test" << "invalid" << "undeliverable" << false << ""
                                      << "no MX, A or AAAA";
        QTest::newRow("no such domain") << "ann@nowhere.test" << "invalid" << "undeliverable" << false << ""
                                        << "does not exist";
        QTest::newRow("exchanger never answers") << "ann@silent.test" << "unknown" << "unknown" << false
                                                 << "mx.silent.test" << "in time";
        QTest::newRow("DNS never answers") << "ann@lost.test" << "unknown" << "unknown" << false << ""
                                           << "could not be looked up";
        QTest::newRow("internationalised domain") << "ann@b\u00fccher.test" << "valid" << "deliverable" << true
                                                  << "mx.good.test" << "accepts";
        QTest::newRow("disposable") << "ann@throwaway.test" << "disposable" << "risky" << true << "mx.good.test"
                                    << "disposable";
        QTest::newRow("role account") << "info@good.test" << "valid" << "risky" << true << "mx.good.test" << "role";
        QTest::newRow("STARTTLS") << "ann@tls.test" << "valid" << "deliverable" << true << "mx.tls.test" << "accepts";
        QTest::newRow("fifteen exchangers") << "ann@many.test" << "valid" << "deliverable" << true << "m1.many.test"
                                            << "accepts";
        QTest::newRow("a joiner IDNA 2008 refuses") << "ann@a\u200db.test" << "invalid" << "undeliverable" << false
                                                    << "" << "internationalised";
        QTest::newRow("bad syntax") << "ann@@good.test" << "invalid" << "undeliverable" << false << "" << "";
        QTest::newRow("CR LF in a quoted local part")
            << "\"a\\\r\nRCPT TO:<x@good.test>\"@good.test" << "invalid" << "undeliverable" << false << "" << "";
    }
    void verdicts()
    {
        QFETCH(QString, address);
        QFETCH(QString, status);
        QFETCH(QString, result);
        QFETCH(bool, smtpCheck);
        QFETCH(QString, server);
        QFETCH(QString, reason);
        EmailVerifier verifier(settings(), lists());
        m_smtp.reset();
        m_smtp.offerTls = QTest::currentDataTag() == QByteArray("STARTTLS");
        const auto report = verify(verifier, address);
        QVERIFY(report);
        QCOMPARE(QString::fromStdString(report->status), status);
        QCOMPARE(QString::fromStdString(report->result), result);
        QCOMPARE(report->smtpCheck, smtpCheck);
        QCOMPARE(QString::fromStdString(report->smtpServer), server);
        QVERIFY2(QString::fromStdString(report->reason).contains(reason), report->reason.c_str());
        for (const QStringList &t : m_smtp.transcripts) {
            QVERIFY(!t.contains("DATA"));
            QVERIFY(t.isEmpty() || t.first() == "EHLO verifier.test");
        }
        if (QTest::currentDataTag() == QByteArray("deliverable")) {
            QCOMPARE(report->mxRecords, (std::vector<std::string>{"mx.good.test", "backup.good.test"}));
            QCOMPARE(report->catchAll, std::optional<bool>(false));
            QCOMPARE(m_smtp.transcripts.size(), 1);
            QCOMPARE(m_smtp.transcripts[0].mid(0, 3),
                     (QStringList{"EHLO verifier.test", "MAIL FROM:<postmaster@verifier.test>", "RCPT TO:<ann@good.test>"}));
        }
        if (QTest::currentDataTag() == QByteArray("internationalised domain"))
            QVERIFY(m_dns.asked.contains("xn--bcher-kva.test 15"));
        if (QTest::currentDataTag() == QByteArray("STARTTLS")) {
            QCOMPARE(m_smtp.transcripts[0].mid(0, 2), (QStringList{"EHLO verifier.test", "STARTTLS"}));
            QVERIFY(m_smtp.tlsCommands.contains("RCPT TO:<ann@tls.test>"));
        }
        if (QTest::currentDataTag() == QByteArray("fifteen exchangers")) {
            QCOMPARE(report->mxRecords.size(), std::size_t(10));
            QCOMPARE(report->mxRecords.back(), std::string("m10.many.test"));
        }
        if (QTest::currentDataTag() == QByteArray("a joiner IDNA 2008 refuses"))
            QVERIFY(m_dns.asked.filter("ab.test").isEmpty());
        if (QTest::currentDataTag() == QByteArray("CR LF in a quoted local part"))
            QVERIFY(m_smtp.transcripts.isEmpty());
    }

    // The same address again, and another at a catch-all domain: from the cache, no new conversation.
    void answersAreCachedPerDomain()
    {
        EmailVerifier verifier(settings(), lists());
        QVERIFY(verify(verifier, "ann@good.test"));
        QVERIFY(verify(verifier, "x@catchall.test"));
        QCOMPARE(verifier.probesStarted(), 2);
        const auto again = verify(verifier, "ann@good.test");
        const auto other = verify(verifier, "y@catchall.test");
        QVERIFY(again && other);
        QVERIFY(again->fromCache && other->fromCache);
        QCOMPARE(QString::fromStdString(again->status), QStringLiteral("valid"));
        QCOMPARE(QString::fromStdString(other->status), QStringLiteral("accept_all"));
        QCOMPARE(verifier.probesStarted(), 2);
    }

    // Checks of one domain wait for each other, and a domain's server is not asked more often
    // than the limit allows.
    void oneConversationPerDomainAndARateLimit()
    {
        EmailSettings s = settings();
        s.domainProbesPerMinute = 2;
        EmailVerifier verifier(s, lists());
        m_smtp.mostOpen = 0;
        m_smtp.reset();
        auto outcomes = std::vector<std::shared_ptr<Outcome>>();
        for (const char *address : {"a1@good.test", "a2@good.test", "a3@good.test"}) {
            outcomes.push_back(std::make_shared<Outcome>());
            verifier.verify(address, [o = outcomes.back()](EmailReport r) {
                QMutexLocker lock(&o->mutex);
                o->report = std::move(r);
            });
        }
        QVERIFY(QTest::qWaitFor([&] {
            return std::all_of(outcomes.begin(), outcomes.end(), [](const auto &o) {
                QMutexLocker lock(&o->mutex);
                return o->report.has_value();
            });
        }, 10000));
        QCOMPARE(m_smtp.mostOpen, 1);
        QCOMPARE(m_smtp.transcripts.size(), 2);
        QCOMPARE(QString::fromStdString(outcomes[0]->report->status), QStringLiteral("invalid"));
        QCOMPARE(QString::fromStdString(outcomes[2]->report->status), QStringLiteral("unknown"));
        QVERIFY(QString::fromStdString(outcomes[2]->report->reason).contains("too often"));
    }

    // A catch-all question left unanswered keeps the accepted mailbox; a conversation the server
    // drops frees the domain at once, not at the next time-out.
    void conversationsThatGoWrong()
    {
        EmailSettings s = settings();
        s.smtp.stepTimeoutMs = 5000;
        s.smtp.totalTimeoutMs = 20000;
        {
            EmailSettings quick = settings();
            EmailVerifier verifier(quick, lists());
            m_smtp.stallMadeUp = true;
            const auto report = verify(verifier, "ann@good.test");
            m_smtp.stallMadeUp = false;
            QVERIFY(report);
            QCOMPARE(QString::fromStdString(report->status), QStringLiteral("valid"));
            QVERIFY(report->smtpCheck);
            QVERIFY(!report->catchAll.has_value());
        }
        EmailVerifier verifier(s, lists());
        m_smtp.dropAfterGreeting = true;
        QElapsedTimer clock;
        clock.start();
        const auto first = verify(verifier, "d1@good.test");
        const auto second = verify(verifier, "d2@good.test");
        m_smtp.dropAfterGreeting = false;
        QVERIFY(first && second);
        QCOMPARE(QString::fromStdString(second->status), QStringLiteral("unknown"));
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
    }

    // By default an exchanger on a loopback or private address is never spoken to.
    void privateAddressesAreNotAsked()
    {
        EmailSettings s = settings();
        s.allowPrivateAddresses = false;
        EmailVerifier verifier(s, lists());
        m_smtp.reset();
        const auto report = verify(verifier, "ann@good.test");
        QVERIFY(report);
        QCOMPARE(QString::fromStdString(report->status), QStringLiteral("unknown"));
        QVERIFY(QString::fromStdString(report->reason).contains("not a public one"));
        QCOMPARE(verifier.probesStarted(), 0);
        QVERIFY(m_smtp.transcripts.isEmpty());
    }

    // A verifier destroyed with work in flight stops at once and answers what it holds.
    void stoppingWithWorkInFlight()
    {
        auto outcome = std::make_shared<Outcome>();
        QElapsedTimer stopping;
        {
            EmailVerifier verifier(settings(), lists());
            verifier.verify("ann@silent.test", [outcome](EmailReport r) {
                QMutexLocker lock(&outcome->mutex);
                outcome->report = std::move(r);
            });
            QVERIFY(QTest::qWaitFor([&] { return m_silent.hasPendingConnections(); }, 5000));
            stopping.start();
        }
        // The conversation would last up to its 3-second limit; stopping does not wait for it.
        QVERIFY2(stopping.elapsed() < 1000, qPrintable(QString::number(stopping.elapsed())));
        while (m_silent.hasPendingConnections())
            delete m_silent.nextPendingConnection();
    }
};

QTEST_MAIN(TestEmailVerifier)
#include "tst_emailverifier.moc"
