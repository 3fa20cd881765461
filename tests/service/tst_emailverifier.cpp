// The e-mail verifier against a DNS responder and SMTP peers of the test's own on loopback.
#include "email/addressfilter.h"
#include "email/emailverifier.h"
#include "mailpeers.h"
#include "store/openstore.h"
#include "store/storeemailledger.h"
#include "testdatabase.h"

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

// Gives the wording of a status or a result as a QString. The length is passed along because a
// string_view need not end in a null character.
template <typename Words> QString words(Words value)
{
    const std::string_view text = rovuder::service::text(value);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Where a verifier's callback leaves its report. The mutex lets the callback run on another thread
// than the polling test, and an empty report means that no answer has come yet.
struct Outcome {
    QMutex mutex;
    std::optional<EmailReport> report;
};

} // namespace

// The DNS and SMTP peers are shared by all tests, while each test makes its own verifier, so
// caches and budgets start empty. The peers' records do not: a test that counts conversations
// resets the SMTP peer first, and one that counts DNS questions compares with an earlier count.
class TestEmailVerifier : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    DnsResponder m_dns;
    SmtpPeer m_smtp;
    QTcpServer m_silent; // an exchanger that accepts and never speaks

    // The common starting point; tests change their own copy. The time-outs are short (one DNS try
    // of 300 ms, 800 ms a step, 3 seconds in total) so that even an unanswered check ends well
    // inside the 10 seconds verify() waits.
    EmailSettings settings() const
    {
        EmailSettings s;
        s.dns.servers = "127.0.0.1:" + std::to_string(m_dns.port());
        s.dns.timeoutMs = 300;
        s.dns.tries = 1;
        // One port serves for every exchanger, which is why the silent server has to listen on
        // this same port at another address.
        s.smtp.port = m_smtp.serverPort();
        s.smtp.heloName = "verifier.test";
        s.smtp.stepTimeoutMs = 800;
        s.smtp.totalTimeoutMs = 3000;
        s.allowPrivateAddresses = true; // every peer here is on loopback
        return s;
    }
    // The first list names disposable domains, the second role accounts. The rows "disposable" and
    // "role account" in verdicts_data() depend on these entries.
    static EmailLists lists() { return EmailLists::fromEntries({"throwaway.test"}, {"info", "postmaster"}); }

    // Runs one check to its end. qWaitFor() keeps processing events meanwhile, which the Qt
    // servers on this thread need in order to answer; a plain blocking wait would starve them.
    // After a time-out the result is empty, so callers test it before reading it.
    static std::optional<EmailReport> verify(EmailVerifier &verifier, const QString &address, int timeoutMs = 10000,
                                             const std::string &client = {})
    {
        const auto outcome = startCheck(verifier, address, client);
        (void)QTest::qWaitFor([&] { return answered(outcome); }, timeoutMs);
        QMutexLocker lock(&outcome->mutex);
        return outcome->report;
    }
    // A check under way; answered() tells when its report has come.
    static std::shared_ptr<Outcome> startCheck(EmailVerifier &verifier, const QString &address,
                                               const std::string &client = {})
    {
        // The callback holds a share of the outcome, so a report that comes after the test has
        // given up still has a valid place to go.
        auto outcome = std::make_shared<Outcome>();
        verifier.verify(address.toStdString(), client, [outcome](EmailReport r) {
            QMutexLocker lock(&outcome->mutex);
            outcome->report = std::move(r);
        });
        return outcome;
    }
    // Takes the lock on each poll and has the shape of a predicate, so that it can be handed to
    // std::all_of, std::find_if and the like.
    static bool answered(const std::shared_ptr<Outcome> &outcome)
    {
        QMutexLocker lock(&outcome->mutex);
        return outcome->report.has_value();
    }
    // The time-out covers the whole group, not each check in it.
    static bool allAnswered(const std::vector<std::shared_ptr<Outcome>> &outcomes, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return std::all_of(outcomes.begin(), outcomes.end(), answered); }, timeoutMs);
    }
    // Gives an empty text while no report has come, so that a comparison in a test fails instead
    // of reading an empty optional.
    static QString reason(const std::shared_ptr<Outcome> &outcome)
    {
        QMutexLocker lock(&outcome->mutex);
        return outcome->report ? QString::fromStdString(outcome->report->reason) : QString();
    }
    static QString status(const std::shared_ptr<Outcome> &outcome)
    {
        QMutexLocker lock(&outcome->mutex);
        return outcome->report ? words(outcome->report->status) : QString();
    }
    // Tests take a pending connection as the sign that a conversation has begun. One left over
    // from an earlier test would give that sign too soon, so they are cleared before such a wait
    // and again at the end.
    void forgetSilentConnections()
    {
        while (m_silent.hasPendingConnections())
            delete m_silent.nextPendingConnection();
    }

private Q_SLOTS:
    // Run once by Qt Test before the other tests. It sets up a small mail world: the DNS responder
    // maps domains to exchangers and these to addresses, and the SMTP peer holds the mailboxes of
    // each domain.
    void initTestCase()
    {
        QVERIFY(m_smtp.listen(QHostAddress::LocalHost));
        // Has to follow the line above, since the port to share is known only once the SMTP peer
        // listens.
        QVERIFY(m_silent.listen(QHostAddress("127.0.0.2"), m_smtp.serverPort()));
        // A certificate of the peer's own for STARTTLS.
        QProcess openssl;
        openssl.setWorkingDirectory(m_dir.path());
        // Needs the openssl program on the search path. The key is an elliptic-curve one, which
        // has to agree with QSsl::Ec where it is read below.
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=mx.tls.test"});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
        QFile cert(m_dir.filePath("cert.pem")), key(m_dir.filePath("key.pem"));
        QVERIFY(cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
        m_smtp.certificate = QSslCertificate(&cert);
        m_smtp.key = QSslKey(&key, QSsl::Ec);

        const QHostAddress local(QHostAddress::LocalHost);
        // Enters a domain on both sides: its MX records with the responder, and with the SMTP peer
        // the mailboxes it accepts and the reply code for the others.
        auto domain = [&](const QString &name, QList<DnsResponder::Mx> mx, SmtpPeer::Domain peer) {
            m_dns.mx[name] = mx;
            m_smtp.domains[name] = peer;
        };
        // The backup with preference 20 is listed before the exchanger with preference 10, so that
        // only a verifier that sorts them starts with mx.good.test. Mailboxes other than ann and
        // info get 550.
        domain("good.test", {{20, "backup.good.test"}, {10, "mx.good.test"}}, {{"ann", "info"}, 550});
        m_dns.addresses["mx.good.test"] = {local};
        m_dns.addresses["backup.good.test"] = {local};
        // No mailbox is listed and the reply for unlisted ones is 250, so whatever is asked gets
        // accepted.
        domain("catchall.test", {{10, "mx.catchall.test"}}, {{}, 250});
        m_dns.addresses["mx.catchall.test"] = {local};
        // 451 is a temporary refusal, which says nothing lasting about the mailbox.
        domain("grey.test", {{10, "mx.grey.test"}}, {{}, 451});
        m_dns.addresses["mx.grey.test"] = {local};
        m_dns.addresses["amx.test"] = {local}; // no MX: its own address takes mail
        m_smtp.domains["amx.test"] = {{"ann"}, 550};
        // A single record with preference 0 and the root as its host is the standard's way of
        // saying that a domain takes no mail.
        m_dns.mx["nullmx.test"] = {{0, "."}};
        m_dns.addresses["noaddress.test"] = {}; // exists, no MX, no address
        m_dns.mx["noaddress.test"] = {};
        domain("silent.test", {{10, "mx.silent.test"}}, {});
        m_dns.addresses["mx.silent.test"] = {QHostAddress("127.0.0.2")};
        // Entered in its ASCII form, the one that travels in DNS and SMTP; the test asks for the
        // address in its Unicode form.
        domain("xn--bcher-kva.test", {{10, "mx.good.test"}}, {{"ann"}, 550});
        domain("throwaway.test", {{10, "mx.good.test"}}, {{"ann"}, 550});
        domain("tls.test", {{10, "mx.tls.test"}}, {{"ann"}, 550});
        m_dns.addresses["mx.tls.test"] = {local};
        // Questions about this name get no reply at all, unlike an unknown name, which is answered
        // as not existing.
        m_dns.silent << "lost.test";
        // Preferences go in from 15 down to 1, so the order of arrival is the reverse of the right
        // one. Sorted and cut to ten, the list has to run from m1 to m10.
        for (int i = 15; i >= 1; --i) {
            m_dns.mx["many.test"].append({i, QStringLiteral("m%1.many.test").arg(i)});
            m_dns.addresses[QStringLiteral("m%1.many.test").arg(i)] = {local};
        }
        m_smtp.domains["many.test"] = {{"ann"}, 550};
        // Exchangers whose addresses the filter must see through.
        const QList<std::pair<QString, QString>> wrapped = {{"mapped", "::ffff:127.0.0.1"},
                                                            {"nat64", "64:ff9b::a9fe:a9fe"},
                                                            {"nat64local", "64:ff9b:1::7f00:1"},
                                                            {"sixtofour", "2002:7f00:1::1"},
                                                            {"teredo", "2001:0:5051:5253::5601:5601"},
                                                            {"compatible", "::169.254.169.254"},
                                                            {"benchmarking", "198.18.0.1"},
                                                            {"documentation", "2001:db8::25"}};
        for (const auto &[name, address] : wrapped) {
            m_dns.mx[name + ".wrapped.test"] = {{10, "mx." + name + ".wrapped.test"}};
            m_dns.addresses["mx." + name + ".wrapped.test"] = {QHostAddress(address)};
        }
        // Many domains, one mail server: exchangers of different names, all at 127.0.0.1.
        for (int i = 1; i <= 12; ++i) {
            // Domain and exchanger names all differ while the address is the same, so a limit kept
            // by name would not notice that one machine serves them.
            const QString name = QStringLiteral("hosted%1.test").arg(i);
            domain(name, {{10, "mx." + name}}, {{"ann"}, 550});
            m_dns.addresses["mx." + name] = {local};
        }
        // Exchangers that never speak (127.0.0.2), for conversations that stay under way.
        for (const QString name : {"quiet1.test", "quiet2.test", "quiet3.test", "busy.test"}) {
            // Only DNS knows these domains. The SMTP peer needs no entry for them, because their
            // connections go to the silent server.
            m_dns.mx[name] = {{10, "mx." + name}};
            m_dns.addresses["mx." + name] = {QHostAddress("127.0.0.2")};
        }
    }

    // The private-address filter against every form an address may be written in.
    void addressFilter_data()
    {
        // clang-format off
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isPublic");
        // The address doubles as the row's tag, so a failure names the address that was misjudged.
        const auto row = [](const char *address, bool isPublic) { QTest::newRow(address) << QString(address) << isPublic; };
        // The IPv4 special-purpose registry, multicast and reserved.
        for (const char *a : {"0.1.2.3", "10.1.2.3", "100.64.0.1", "100.127.255.254", "127.0.0.1", "127.255.0.1",
                              "169.254.169.254", "172.16.0.1", "172.31.255.255", "192.0.0.9", "192.0.0.170",
                              "192.0.2.25", "192.31.196.1", "192.52.193.1", "192.88.99.1", "192.168.1.1",
                              "192.175.48.6", "198.18.0.1", "198.19.255.255", "198.51.100.25", "203.0.113.25",
                              "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255"})
            row(a, false);
        // IPv4 inside IPv6: mapped, NAT64 (well-known and local-use), 6to4, IPv4-compatible, Teredo.
        for (const char *a : {"::ffff:127.0.0.1", "::ffff:169.254.169.254", "::ffff:10.0.0.1", "::ffff:198.18.0.1",
                              "64:ff9b::a9fe:a9fe", "64:ff9b::127.0.0.1", "64:ff9b::c0a8:101", "64:ff9b::c612:1",
                              "64:ff9b:1::5051:5253", "64:ff9b:1:2::a9fe:a9fe", "2002:a9fe:a9fe::1", "2002:7f00:1::1",
                              "2002:c0a8:101::25", "2002:c612:1::1", "2002:c058:6301::1", "::169.254.169.254",
                              "::127.0.0.1", "::80.81.82.83", "::10.0.0.1",
                              // Teredo, server 80.81.82.83 and client 169.254.169.254 (bits inverted); then
                              // client 80.81.82.83: refused outright either way.
                              "2001:0:5051:5253::5601:5601", "2001:0:5051:5253:8000:ffff:afae:adac",
                              "2001:0:4136:e378:8000:63bf:3fff:fdd2"})
            row(a, false);
        // The IPv6 special-purpose registry and everything outside 2000::/3.
        for (const char *a : {"::", "::1", "100::1", "2001:1::1", "2001:2::25", "2001:3::1", "2001:4:112::1",
                              "2001:10::1", "2001:20::1", "2001:30::1", "2001:1ff:ffff::1", "2001:db8::25",
                              "2001:db8:ffff::1", "2620:4f:8000::1", "3fff::1", "3fff:fff:ffff::1", "5f00::1",
                              "fc00::1", "fd12:3456::25", "fe80::1", "febf::1", "fec0::1", "ff02::1", "ff0e::25",
                              "4000::1", "8000::1", "1000::1"})
            row(a, false);
        // Public ones, written plainly and wrapped.
        for (const char *a : {"80.81.82.83", "::ffff:80.81.82.83", "64:ff9b::5051:5253", "2002:5051:5253::1", "11.22.33.44",
                              "100.63.255.255", "100.128.0.1", "172.15.255.255", "172.32.0.1", "192.0.1.1",
                              "192.0.3.1", "198.17.255.255", "198.20.0.1", "223.255.255.254", "2a00:1450::1",
                              "2a00:1450:4001:80b::201b", "2a01:4f8::25", "2001:200::1", "2620:4f:8001::1",
                              "3fff:1000::1", "2c0f:f248::1"})
            row(a, true);
        // clang-format on
    }
    void addressFilter()
    {
        QFETCH(QString, address);
        QFETCH(bool, isPublic);
        // With an error code a mistyped row fails the check below; the overload without one would
        // throw out of the test.
        boost::system::error_code error;
        const auto parsed = boost::asio::ip::make_address(address.toStdString(), error);
        QVERIFY(!error);
        QCOMPARE(isPublicAddress(parsed), isPublic);
    }
    // The budget of an exchanger's address is one per machine, however the address is written.
    void addressKeys()
    {
        const auto key = [](const char *address) { return addressKey(boost::asio::ip::make_address(address)); };
        for (const char *a : {"80.81.82.83", "::ffff:80.81.82.83", "64:ff9b::5051:5253", "2002:5051:5253::1"})
            QCOMPARE(key(a), std::string("80.81.82.83"));
        // An IPv6 address has many spellings, so capitals and the written-out zero group have to
        // vanish from the key.
        QCOMPARE(key("2A00:1450:0::1"), std::string("2a00:1450::1"));
        // The zone after the percent sign is no part of the key; otherwise one address could have
        // a budget for each zone.
        QCOMPARE(key("fe80::1%1"), std::string("fe80::1"));
    }

    // Each verdict as the peers give it; never DATA in any conversation.
    void verdicts_data()
    {
        // clang-format off
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("smtpCheck");
        QTest::addColumn<QString>("server");
        // Only a part of the reason is given here; verdicts() looks for it within the whole text.
        QTest::addColumn<QString>("reason");
        // Several tags, this one among them, are compared by name in verdicts() to switch on
        // further checks. Renaming such a row without changing the comparison would drop those
        // checks silently.
        QTest::newRow("deliverable") << "ann@good.test" << "valid" << "deliverable" << true << "mx.good.test" << "accepts";
        QTest::newRow("550 on RCPT") << "bob@good.test" << "invalid" << "undeliverable" << false << "mx.good.test"
                                     << "5.1.1 no such user";
        // The server accepts the mailbox, so smtpCheck is true, but it would accept any other as
        // well, so the result is risky.
        QTest::newRow("catch-all") << "who@catchall.test" << "accept_all" << "risky" << true << "mx.catchall.test"
                                   << "any mailbox";
        // A 451 must give "unknown" where the 550 two rows up gives "invalid": the same mailbox
        // may be accepted on a later try.
        QTest::newRow("greylisted") << "ann@grey.test" << "unknown" << "unknown" << false << "mx.grey.test" << "greylisted";
        // Without an MX record the domain itself is the exchanger, so its own name is reported as
        // the server.
        QTest::newRow("no MX, an A record") << "ann@amx.test" << "valid" << "deliverable" << true << "amx.test" << "accepts";
        QTest::newRow("null MX") << "ann@nullmx.test" << "invalid" << "undeliverable" << false << "" << "null MX";
        QTest::newRow("no mail host") << "ann@noaddress.test" << "invalid" << "undeliverable" << false << ""
                                      << "no MX, A or AAAA";
        QTest::newRow("no such domain") << "ann@nowhere.test" << "invalid" << "undeliverable" << false << ""
                                        << "does not exist";
        // The exchanger is named although it said nothing, because DNS had already led to it. In
        // the next row the lookup itself fails, so no server is reported.
        QTest::newRow("exchanger never answers") << "ann@silent.test" << "unknown" << "unknown" << false
                                                 << "mx.silent.test" << "in time";
        QTest::newRow("DNS never answers") << "ann@lost.test" << "unknown" << "unknown" << false << ""
                                           << "could not be looked up";
        QTest::newRow("internationalised domain") << "ann@b\u00fccher.test" << "valid" << "deliverable" << true
                                                  << "mx.good.test" << "accepts";
        // The mailbox is accepted like a good one. The domain's place on the disposable list is
        // what changes both status and result.
        QTest::newRow("disposable") << "ann@throwaway.test" << "disposable" << "risky" << true << "mx.good.test"
                                    << "disposable";
        // Being a role account changes only the result; the status stays "valid", unlike for a
        // disposable domain.
        QTest::newRow("role account") << "info@good.test" << "valid" << "risky" << true << "mx.good.test" << "role";
        QTest::newRow("STARTTLS") << "ann@tls.test" << "valid" << "deliverable" << true << "mx.tls.test" << "accepts";
        QTest::newRow("fifteen exchangers") << "ann@many.test" << "valid" << "deliverable" << true << "m1.many.test"
                                            << "accepts";
        // U+200D is invisible. Dropping it would turn the name into ab.test, a different domain,
        // so the address has to be refused as it stands.
        QTest::newRow("a joiner IDNA 2008 refuses") << "ann@a\u200db.test" << "invalid" << "undeliverable" << false
                                                    << "" << "internationalised";
        QTest::newRow("bad syntax") << "ann@@good.test" << "invalid" << "undeliverable" << false << "" << "";
        // If the line break reached the wire, the rest of the local part would be read as a
        // command of its own. The address therefore has to be refused before a conversation
        // starts.
        QTest::newRow("CR LF in a quoted local part")
            << "\"a\\\r\nRCPT TO:<x@good.test>\"@good.test" << "invalid" << "undeliverable" << false << "" << "";
        // clang-format on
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
        // Set afresh for each row, so only the STARTTLS row is offered encryption and the rows
        // after it are back to plain text.
        m_smtp.offerTls = QTest::currentDataTag() == QByteArray("STARTTLS");
        const auto report = verify(verifier, address);
        QVERIFY(report);
        QCOMPARE(words(report->status), status);
        QCOMPARE(words(report->result), result);
        QCOMPARE(report->smtpCheck, smtpCheck);
        QCOMPARE(QString::fromStdString(report->smtpServer), server);
        QVERIFY2(QString::fromStdString(report->reason).contains(reason), report->reason.c_str());
        // The peer keeps one list of commands for each conversation. An empty list, from a
        // connection that ended before its first command, is allowed.
        for (const QStringList &t : m_smtp.transcripts) {
            QVERIFY(!t.contains("DATA"));
            QVERIFY(t.isEmpty() || t.first() == "EHLO verifier.test");
        }
        if (QTest::currentDataTag() == QByteArray("deliverable")) {
            // Ordered by preference, 10 before 20, although the responder holds them the other way
            // round.
            QCOMPARE(report->mxRecords, (std::vector<std::string>{"mx.good.test", "backup.good.test"}));
            // False is more than unset: the server was also asked about a mailbox it does not have
            // and refused it. An unset value would mean that this question got no answer.
            QCOMPARE(report->catchAll, std::optional<bool>(false));
            // One conversation is enough: the backup is not visited once the first exchanger has
            // answered.
            QCOMPARE(m_smtp.transcripts.size(), 1);
            QCOMPARE(
                m_smtp.transcripts[0].mid(0, 3),
                (QStringList{"EHLO verifier.test", "MAIL FROM:<postmaster@verifier.test>", "RCPT TO:<ann@good.test>"}));
        }
        // 15 is the DNS type number of MX, and the name has to have been asked for in its ASCII
        // form.
        if (QTest::currentDataTag() == QByteArray("internationalised domain"))
            QVERIFY(m_dns.asked.contains("xn--bcher-kva.test 15"));
        if (QTest::currentDataTag() == QByteArray("STARTTLS")) {
            // Commands sent after the handshake are kept in a separate list, so finding RCPT there
            // shows that the mailbox was named only once the connection was encrypted.
            QCOMPARE(m_smtp.transcripts[0].mid(0, 2), (QStringList{"EHLO verifier.test", "STARTTLS"}));
            QVERIFY(m_smtp.tlsCommands.contains("RCPT TO:<ann@tls.test>"));
        }
        if (QTest::currentDataTag() == QByteArray("fifteen exchangers")) {
            // Ten of the fifteen records are kept, and the last being m10 shows that they were
            // sorted before the cut, not after it.
            QCOMPARE(report->mxRecords.size(), std::size_t(10));
            QCOMPARE(report->mxRecords.back(), std::string("m10.many.test"));
        }
        // Shows that the joiner was not dropped and the shortened name looked up in its place.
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
        // y was never asked about. The answer can come from the cache because the finding for x
        // covers the whole domain.
        const auto other = verify(verifier, "y@catchall.test");
        QVERIFY(again && other);
        QVERIFY(again->fromCache && other->fromCache);
        QCOMPARE(words(again->status), QStringLiteral("valid"));
        QCOMPARE(words(other->status), QStringLiteral("accept_all"));
        QCOMPARE(verifier.probesStarted(), 2);
    }

    // Checks of one domain wait for each other, and a domain's server is not asked more often
    // than the limit allows.
    void oneConversationPerDomainAndARateLimit()
    {
        EmailSettings s = settings();
        // Three checks against a limit of two: the first two get a conversation each, and the
        // third has to be answered without one.
        s.domainProbesPerMinute = 2;
        EmailVerifier verifier(s, lists());
        // A high-water mark of connections open together; it is cleared so that an earlier test's
        // value cannot count here.
        m_smtp.mostOpen = 0;
        m_smtp.reset();
        auto outcomes = std::vector<std::shared_ptr<Outcome>>();
        for (const char *address : {"a1@good.test", "a2@good.test", "a3@good.test"}) {
            outcomes.push_back(std::make_shared<Outcome>());
            // Each callback captures its own share of its outcome, since outcomes.back() means
            // another element on the next round.
            verifier.verify(address, [o = outcomes.back()](EmailReport r) {
                QMutexLocker lock(&o->mutex);
                o->report = std::move(r);
            });
        }
        QVERIFY(QTest::qWaitFor(
            [&] {
                return std::all_of(outcomes.begin(), outcomes.end(), [](const auto &o) {
                    QMutexLocker lock(&o->mutex);
                    return o->report.has_value();
                });
            },
            10000));
        // The three checks were started together, so a peak of one shows that they took turns.
        QCOMPARE(m_smtp.mostOpen, 1);
        QCOMPARE(m_smtp.transcripts.size(), 2);
        // a1 is not among the mailboxes of good.test. The reports are read without the lock here
        // because all of them have been seen to arrive.
        QCOMPARE(words(outcomes[0]->report->status), QStringLiteral("invalid"));
        QCOMPARE(words(outcomes[2]->report->status), QStringLiteral("unknown"));
        QVERIFY(QString::fromStdString(outcomes[2]->report->reason).contains("too often"));
    }

    // Two instances on one database: what one learned the other answers from, and a domain's
    // limit on conversations holds for both together.
    void instancesShareOneLedger()
    {
        if (testdb::postgresServer().empty())
            QSKIP("needs PostgreSQL (the tst_emailverifier_postgresql run)");
        // Store, ledger and verifiers are declared in the order they depend on each other, so they
        // are destroyed in reverse and none outlives what it uses.
        auto store = openStore(testdb::freshDatabase("email_ledger"));
        StoreEmailLedger ledger(*store);
        EmailSettings s = settings();
        s.domainProbesPerMinute = 2;
        EmailVerifier one(s, lists(), &ledger), two(s, lists(), &ledger);
        m_smtp.reset();
        const auto first = verify(one, "ann@good.test");
        QVERIFY(first && !first->fromCache);
        QCOMPARE(words(first->status), QStringLiteral("valid"));
        // filter() matches parts of names, so questions about mx.good.test count too. The number
        // has to stand still while the second instance answers.
        const qsizetype mxQuestions = m_dns.asked.filter("good.test").size();
        const auto learned = verify(two, "ann@good.test");
        QVERIFY(learned && learned->fromCache);
        QCOMPARE(words(learned->status), QStringLiteral("valid"));
        QCOMPARE(learned->mxRecords, first->mxRecords);
        QCOMPARE(m_dns.asked.filter("good.test").size(), mxQuestions); // the domain's facts too
        QCOMPARE(m_smtp.transcripts.size(), 1);

        // This is the second conversation with good.test and uses up the limit of two, though each
        // instance has held only one.
        QCOMPARE(words(verify(two, "bob@good.test")->status), QStringLiteral("invalid"));
        QCOMPARE(m_smtp.transcripts.size(), 2);
        const auto third = verify(one, "cy@good.test");
        QVERIFY(third);
        QVERIFY2(QString::fromStdString(third->reason).contains("too often"), third->reason.c_str());
        QCOMPARE(m_smtp.transcripts.size(), 2); // the limit is the domain's, not each instance's

        // A catch-all finding serves the other instance's checks of any mailbox there.
        QCOMPARE(words(verify(one, "x@catchall.test")->status), QStringLiteral("accept_all"));
        // y is new to both instances; what the first learned from x is enough to answer it.
        const auto other = verify(two, "y@catchall.test");
        QVERIFY(other && other->fromCache);
        QCOMPARE(words(other->status), QStringLiteral("accept_all"));
        // The three conversations are those for ann, bob and x. Either instance may have held one,
        // so the next line adds up both counts.
        QCOMPARE(m_smtp.transcripts.size(), 3);
        QCOMPARE(one.probesStarted() + two.probesStarted(), 3);
    }

    // What the database holds is another program's writing: rows of the wrong shape are no
    // answer, and the verifier asks DNS and the mail server itself.
    void badLedgerRowsAreNoAnswer_data()
    {
        QTest::addColumn<QString>("facts");
        QTest::addColumn<QString>("mailbox");
        // JSON written with ' for ".
        const auto row = [](const char *tag, QString facts, QString mailbox) {
            QTest::newRow(tag) << facts.replace('\'', '"') << mailbox.replace('\'', '"');
        };
        // A mailbox row with two gaps: the first for the verdict's value, the second for the
        // server's reply text.
        const QString mailbox = "{'mailbox':%1,'catch_all':null,'tls':false,'reply':'%2','server':'x'}";
        row("not JSON", "{'kind':", "[1,");
        // The numbers are written as texts, '0' in place of 0: the JSON parses, so only a check of
        // the types can turn it down.
        row("wrong types", "{'kind':'0','mx':[],'hosts':['amx.test']}", mailbox.arg("'0'", ""));
        row("out of range", "{'kind':7,'mx':[],'hosts':['amx.test']}", mailbox.arg(9).arg(""));
        row("mail without hosts", "{'kind':0,'mx':[],'hosts':[]}", mailbox.arg(2).arg(""));
        // Twelve hosts are more than the ten a lookup keeps, and the reply is 600 characters long.
        // The single values have the right types, so the sizes alone make the rows bad.
        row("too many names, too long a reply",
            "{'kind':0,'mx':[],'hosts':[" + QStringList(12, "'amx.test'").join(',') + "]}",
            mailbox.arg(1).arg(QString(600, 'x')));
    }
    void badLedgerRowsAreNoAnswer()
    {
        if (testdb::postgresServer().empty())
            QSKIP("needs PostgreSQL (the tst_emailverifier_postgresql run)");
        QFETCH(QString, facts);
        QFETCH(QString, mailbox);
        const std::string database = testdb::freshDatabase("email_rows");
        auto store = openStore(database);
        StoreEmailLedger ledger(*store);
        // Plants both kinds of row, the domain's facts and the verdict on ann. Their time lies an
        // hour ahead, so that they are turned down for their shape and not for their age.
        for (const auto &[key, value] : {std::pair{QStringLiteral("facts"), facts}, {"mailbox:ann", mailbox}})
            testdb::query(database,
                          ("INSERT INTO email_answers VALUES ('amx.test', '" + key + "', '" + value
                           + "', EXTRACT(EPOCH FROM now()) + 3600)")
                              .toStdString());
        EmailVerifier verifier(settings(), lists(), &ledger);
        m_smtp.reset();
        // The responder's record has grown through earlier tests, so only an increase over this
        // count shows that DNS was asked again.
        const qsizetype questions = m_dns.asked.filter("amx.test").size();
        const auto report = verify(verifier, "ann@amx.test");
        QVERIFY(report);
        QVERIFY(!report->fromCache);
        QCOMPARE(words(report->status), QStringLiteral("valid"));
        QVERIFY(m_dns.asked.filter("amx.test").size() > questions);
        QCOMPARE(m_smtp.transcripts.size(), 1);
    }

    // A catch-all question left unanswered keeps the accepted mailbox; a conversation the server
    // drops frees the domain at once, not at the next time-out.
    void conversationsThatGoWrong()
    {
        EmailSettings s = settings();
        // Far above the bound below: a drop that waited for a time-out could not pass.
        s.smtp.stepTimeoutMs = 60000;
        s.smtp.totalTimeoutMs = 120000;
        {
            // This part has to sit through a time-out, so it keeps the short ones; the long ones
            // above are for the second verifier.
            EmailSettings quick = settings();
            EmailVerifier verifier(quick, lists());
            m_smtp.stallMadeUp = true;
            const auto report = verify(verifier, "ann@good.test");
            // Cleared before the checks, not after: a failing QVERIFY leaves the function at once
            // and would leave the peer stalling for later tests. dropAfterGreeting below is
            // handled the same way.
            m_smtp.stallMadeUp = false;
            QVERIFY(report);
            QCOMPARE(words(report->status), QStringLiteral("valid"));
            QVERIFY(report->smtpCheck);
            // The question about a second mailbox was not answered, so the value stays unset,
            // where the "deliverable" row of verdicts() gets false.
            QVERIFY(!report->catchAll.has_value());
        }
        EmailVerifier verifier(s, lists());
        m_smtp.dropAfterGreeting = true;
        QElapsedTimer clock;
        clock.start();
        const auto first = verify(verifier, "d1@good.test");
        // The second check needs the same domain, so it can begin only once the dropped
        // conversation has let go of it. If that took the step's time-out of 60 seconds, the bound
        // of 15 below would be passed.
        const auto second = verify(verifier, "d2@good.test");
        m_smtp.dropAfterGreeting = false;
        QVERIFY(first && second);
        QCOMPARE(words(second->status), QStringLiteral("unknown"));
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    }

    // By default an exchanger on a loopback or private address is never spoken to.
    void privateAddressesAreNotAsked()
    {
        EmailSettings s = settings();
        // settings() allows private addresses for the sake of the peers, so the restriction has to
        // be switched on here.
        s.allowPrivateAddresses = false;
        EmailVerifier verifier(s, lists());
        m_smtp.reset();
        const auto report = verify(verifier, "ann@good.test");
        QVERIFY(report);
        // "unknown" and not "invalid": the mailbox was never asked about, so nothing is known
        // against it.
        QCOMPARE(words(report->status), QStringLiteral("unknown"));
        QVERIFY(QString::fromStdString(report->reason).contains("not a public one"));
        QCOMPARE(verifier.probesStarted(), 0);
        QVERIFY(m_smtp.transcripts.isEmpty());
    }

    // Nor one whose address wraps such an address, or is special-purpose itself.
    void wrappedPrivateAddressesAreNotAsked_data()
    {
        // clang-format off
        QTest::addColumn<QString>("domain");
        // These names have to match the list of wrapped addresses in initTestCase(), which made
        // the domains.
        for (const char *name : {"mapped", "nat64", "nat64local", "sixtofour", "teredo", "compatible", "benchmarking",
                                 "documentation"})
            QTest::newRow(name) << QString(name) + ".wrapped.test";
        // clang-format on
    }
    void wrappedPrivateAddressesAreNotAsked()
    {
        QFETCH(QString, domain);
        EmailSettings s = settings();
        s.allowPrivateAddresses = false;
        s.smtp.stepTimeoutMs = 300;
        EmailVerifier verifier(s, lists());
        const auto report = verify(verifier, "ann@" + domain);
        QVERIFY(report);
        QCOMPARE(words(report->status), QStringLiteral("unknown"));
        // The reason is checked as well, since a plain failure to connect would also give
        // "unknown".
        QVERIFY2(QString::fromStdString(report->reason).contains("not a public one"), report->reason.c_str());
        QCOMPARE(verifier.probesStarted(), 0);
    }

    // Domains whose MX records all lead to one machine: its address has its own budget, in a
    // minute and at a time, whichever domain is checked.
    void oneMailServerForManyDomains()
    {
        EmailSettings s = settings();
        // Only the budget of the address is to be felt: three conversations a minute, one at a
        // time. The two client limits are set too high to interfere.
        s.exchangerProbesPerMinute = 3;
        s.exchangerConcurrentProbes = 1;
        s.clientConcurrentProbes = 32;
        s.clientProbesPerMinute = 1000;
        EmailVerifier verifier(s, lists());
        m_smtp.reset();
        m_smtp.mostOpen = 0;
        // All at once, from several clients.
        std::vector<std::shared_ptr<Outcome>> outcomes;
        for (int i = 1; i <= 12; ++i)
            outcomes.push_back(
                startCheck(verifier, QStringLiteral("ann@hosted%1.test").arg(i), "192.0.2." + std::to_string(i)));
        QVERIFY(allAnswered(outcomes));
        // Twelve domains were checked at once, so a peak of one shows that the limit follows the
        // address and not the domain.
        QCOMPARE(m_smtp.mostOpen, 1);
        int busy = 0;
        for (const auto &o : outcomes)
            if (status(o) == "unknown") {
                QVERIFY2(reason(o).contains("busy with other checks") || reason(o).contains("too often"),
                         qPrintable(reason(o)));
                // Adds one for a check refused because the machine was in use, and nothing for one
                // refused by the limit per minute.
                busy += reason(o).contains("busy with other checks");
            }
        QVERIFY(busy > 0);
        // Then one after the other, each with a mailbox not asked before.
        for (int i = 1; i <= 12; ++i) {
            const auto report = verify(verifier, QStringLiteral("bob%1@hosted%1.test").arg(i));
            QVERIFY(report);
            if (report->status == EmailStatus::Unknown)
                QVERIFY2(QString::fromStdString(report->reason).contains("too often in the last minute"),
                         report->reason.c_str());
        }
        // The 24 checks of both rounds share one budget of three. The lower bound makes sure that
        // the limit did not shut out everything.
        QVERIFY2(m_smtp.transcripts.size() >= 1 && m_smtp.transcripts.size() <= 3,
                 qPrintable(QString::number(m_smtp.transcripts.size())));
        QCOMPARE(verifier.probesStarted(), int(m_smtp.transcripts.size()));
        QCOMPARE(m_smtp.mostOpen, 1);
    }

    // One client holds at most its share of the conversations under way and of those in a minute;
    // another is not kept waiting by it.
    void aClientsShare()
    {
        {
            EmailSettings s = settings();
            s.maxConcurrentProbes = 8; // a client's share: 2
            // The three quiet domains share one address, so the exchanger's limits are raised;
            // otherwise they could refuse the third check before the client's share does.
            s.exchangerConcurrentProbes = 10;
            s.exchangerProbesPerMinute = 100;
            // Longer than the 2500 ms waited below, so a check answered within that wait was
            // refused and did not merely run into its time-out.
            s.smtp.stepTimeoutMs = 3000;
            s.smtp.totalTimeoutMs = 5000;
            EmailVerifier verifier(s, lists());
            forgetSilentConnections();
            std::vector<std::shared_ptr<Outcome>> quiet;
            for (const char *address : {"a@quiet1.test", "a@quiet2.test", "a@quiet3.test"})
                quiet.push_back(startCheck(verifier, address, "198.51.100.7"));
            // The third is refused at once, while the others wait for a server that never speaks.
            QVERIFY(QTest::qWaitFor([&] { return std::any_of(quiet.begin(), quiet.end(), answered); }, 2500));
            const auto refused = std::find_if(quiet.begin(), quiet.end(), answered);
            QCOMPARE(status(*refused), QStringLiteral("unknown"));
            QVERIFY2(reason(*refused).contains("Too many of your checks"), qPrintable(reason(*refused)));
            // Exactly one is answered: the other two still hold the client's two places, which the
            // checks that follow depend on.
            QCOMPARE(int(std::count_if(quiet.begin(), quiet.end(), answered)), 1);
            // Another client meanwhile; the same client written IPv4-mapped is the same client.
            const auto other = verify(verifier, "ann@good.test", 10000, "203.0.113.9");
            QVERIFY(other);
            QCOMPARE(words(other->status), QStringLiteral("valid"));
            const auto again = verify(verifier, "ann@catchall.test", 10000, "::ffff:198.51.100.7");
            QVERIFY(again);
            QVERIFY2(QString::fromStdString(again->reason).contains("Too many of your checks"), again->reason.c_str());
            QVERIFY(allAnswered(quiet));
            // Two quiet conversations and the other client's. The two refused checks never reached
            // a server and do not count.
            QCOMPARE(verifier.probesStarted(), 3);
            forgetSilentConnections();
        }
        // In a minute: three conversations for one client (an IPv6 one by its /64).
        EmailSettings s = settings();
        s.clientProbesPerMinute = 3;
        s.exchangerProbesPerMinute = 100;
        EmailVerifier verifier(s, lists());
        QStringList reasons;
        for (const char *address : {"ann@good.test", "ann@catchall.test", "ann@amx.test", "ann@tls.test"}) {
            // The addresses run from 2001:db8:1:2::1 to ::4. They differ only within one /64, so
            // together they use up a single budget of three.
            const auto report = verify(verifier, address, 10000, "2001:db8:1:2::" + std::to_string(reasons.size() + 1));
            QVERIFY(report);
            reasons << QString::fromStdString(report->reason);
        }
        QCOMPARE(verifier.probesStarted(), 3);
        QVERIFY2(reasons.last().contains("too many mail server checks in the last minute"), qPrintable(reasons.last()));
        // The same mailbox that was just refused, asked from the neighbouring /64, which has a
        // budget of its own.
        const auto other = verify(verifier, "ann@tls.test", 10000, "2001:db8:1:3::1");
        QVERIFY(other);
        QCOMPARE(words(other->status), QStringLiteral("valid"));
    }

    // Past maxCachedDomains the least recently used idle domain is forgotten; one with a
    // conversation under way and a check waiting is kept.
    void cacheForgetsTheOldestIdleDomain()
    {
        EmailSettings s = settings();
        s.maxCachedDomains = 3;
        s.domainProbesPerMinute = 1;
        s.smtp.stepTimeoutMs = 3000;
        s.smtp.totalTimeoutMs = 5000;
        EmailVerifier verifier(s, lists());
        forgetSilentConnections();
        // Counts only MX questions for exactly this name, which come once for each time a domain's
        // records are looked up.
        const auto asked = [this](const QString &domain) { return m_dns.asked.count(domain + " 15"); };
        const qsizetype busyAsked = asked("busy.test");
        const auto first = startCheck(verifier, "a@busy.test");
        // Makes sure that the first conversation is under way, so the second check has something
        // to wait behind.
        QVERIFY(QTest::qWaitFor([&] { return m_silent.hasPendingConnections(); }, 5000));
        const auto waiting = startCheck(verifier, "b@busy.test");
        // Four idle domains (they do not exist: an answer of DNS alone) while busy.test is busy.
        for (int i = 1; i <= 4; ++i) {
            // With busy.test this makes five domains for three places. gone1 and gone2 have to go,
            // while busy.test stays despite being the oldest.
            const auto report = verify(verifier, QStringLiteral("x@gone%1.test").arg(i));
            QVERIFY(report);
            QVERIFY(report->reason.find("does not exist") != std::string::npos);
        }
        // Confirms that busy.test was in use all the while; the longer step time-out above gives
        // the four lookups time to finish first.
        QVERIFY(!answered(first) && !answered(waiting));
        // Both counts are taken before either domain is checked again, so that each can be
        // compared with its own state before.
        const qsizetype oldestAsked = asked("gone1.test"), newestAsked = asked("gone4.test");
        QVERIFY(verify(verifier, "y@gone4.test"));
        QCOMPARE(asked("gone4.test"), newestAsked); // still known
        QVERIFY(verify(verifier, "y@gone1.test"));
        QCOMPARE(asked("gone1.test"), oldestAsked + 1); // forgotten, looked up again
        // The busy domain kept its records and its count of conversations: the waiting check is
        // answered from them.
        QVERIFY(allAnswered({first, waiting}));
        QVERIFY2(reason(first).contains("in time"), qPrintable(reason(first)));
        // The limit is one conversation a minute. Had the domain been forgotten, its count would
        // have gone too, and this check would have started a second conversation.
        QVERIFY2(reason(waiting).contains("asked too often"), qPrintable(reason(waiting)));
        QCOMPARE(asked("busy.test"), busyAsked + 1);
        QCOMPARE(verifier.probesStarted(), 1);
        forgetSilentConnections();
    }

    // A verifier destroyed with work in flight stops at once and answers what it holds.
    void stoppingWithWorkInFlight()
    {
        // Declared outside the block because the verifier may still call back while it is being
        // destroyed.
        auto outcome = std::make_shared<Outcome>();
        QElapsedTimer stopping;
        {
            EmailSettings s = settings();
            s.smtp.stepTimeoutMs = 60000;
            s.smtp.totalTimeoutMs = 120000;
            EmailVerifier verifier(s, lists());
            verifier.verify("ann@silent.test", [outcome](EmailReport r) {
                QMutexLocker lock(&outcome->mutex);
                outcome->report = std::move(r);
            });
            // Without this wait the verifier might be destroyed before it had connected, and the
            // test would show nothing about a conversation in progress.
            QVERIFY(QTest::qWaitFor([&] { return m_silent.hasPendingConnections(); }, 5000));
            // The last statement of the block, so that the clock measures the verifier's
            // destruction and little else.
            stopping.start();
        }
        // The conversation would last a minute; stopping does not wait for it.
        QVERIFY2(stopping.elapsed() < 15000, qPrintable(QString::number(stopping.elapsed())));
        forgetSilentConnections();
    }
};

// Supplies main(). The test class is defined in this source file, so the meta-object code made
// from it has to be included after the class.
QTEST_MAIN(TestEmailVerifier)
#include "tst_emailverifier.moc"
