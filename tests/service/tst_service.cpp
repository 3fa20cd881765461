// The application's own client against the real reference service on loopback.
#include "core/serviceclient.h"
#include "scriptedtokenstore.h"
#include "serviceprocess.h"
#include "temppreferences.h"
#include "testdatabase.h"

#include <QBuffer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QtCore/qfloat16.h>
#include <QtEndian>

#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

using namespace rovuder;
using Outcome = ScriptedTokenStore::Outcome;

namespace {

// The fictional directory entry and the reports the service is seeded with.
constexpr const char *listedNumber = "2079460018";
// The same number as listedNumber with the GB calling code 44 in front. The lookups send the
// national form together with a region, while spam-add is given this full form.
constexpr const char *listedE164 = "+442079460018";

// One answer as download() or raw() saw it. Status stays 0 when no answer came. The headers field
// differs by source: download() puts only the Content-Type value there, raw() the whole head with
// its status line. Only raw() sets closed, when the service ended the connection.
struct RawReply {
    int status = 0;
    QByteArray headers;
    QByteArray body;
    bool closed = false;
};

// A body that does not decode to an object becomes a null Json, so the caller's comparison with
// the expected value fails instead of the parsing.
Json parse(const QString &body)
{
    DecodedReply d = decodeReplyObject(body);
    return d.value ? *d.value : Json();
}

} // namespace

// One service process, one database and the users A and B serve the whole class, and QtTest runs
// the slots in the order they are declared. Several tests build on what earlier ones left: the
// file permission test needs a stored picture, the log test needs the picture downloads and a 413,
// and the category list must be read before spamCategoryAdd() extends it. A new test belongs where
// its changes do not disturb these, and is best given a phone number and users of its own.
class TestService : public QObject
{
    Q_OBJECT

    TempPreferences m_prefs;
    // Built from m_prefs, so it must stay declared after it. The clients get its address, so it
    // must also stay before m_client, which is then destroyed first.
    ScriptedTokenStore m_tokens{m_prefs.store()};
    // Every health check asks the database: no answer is reused.
    ServiceProcess m_service{{"--request-timeout-ms", "1500", "--idle-timeout-ms", "1500", "--upload-limit", "200000",
                              "--home-region", "GB", "--health-reuse-ms", "0"}};
    // Replaced by startClient() whenever the main service has been started, because address and CA
    // file are handed over at construction.
    std::unique_ptr<ServiceClient> m_client;
    QTemporaryDir m_files;
    // A begins as "Ada Example" and owns the picture that the later tests follow. B takes the odd
    // names and the refused requests, so that A's profile can show that other users are untouched.
    QString m_tokenA, m_tokenB;
    QString m_refusedVoter; // whose refused votes must leave nothing
    // Tokens collected for logsNameRoutesNeverSecrets(), which looks for each of them in every log
    // line. A token that is not added here is not covered by that check.
    QStringList m_allTokens;

    // Reads the address and CA file at the moment of the call, so it has to come after
    // m_service.start(). A second call destroys the client before it.
    void startClient()
    {
        m_client = std::make_unique<ServiceClient>(ServiceClient::Settings{m_service.baseUrl(), m_service.caFile()},
                                                   &m_tokens);
    }

    // A null string means that the store holds no token; an empty but non-null one is found and is
    // empty. The choice stays in force for every client that uses m_tokens until the next call,
    // and profile() makes such a call too.
    void useToken(const QString &token)
    {
        m_tokens.outcome = token.isNull() ? Outcome::NotFound : Outcome::Found;
        m_tokens.value = token;
    }

    // Turns a call with a completion into a plain one: start receives the completion to pass on,
    // and the event loop runs until it has been called or 20 seconds have gone by.
    ServiceResponse await(const std::function<void(ServiceClient::Done)> &start)
    {
        std::optional<ServiceResponse> response;
        start([&](const ServiceResponse &r) { response = r; });
        // A time-out is reported as status -1, which no HTTP answer has, so the caller's status
        // comparison fails and the test does not hang.
        if (!QTest::qWaitFor([&] { return response.has_value(); }, 20000))
            return {false, -1, {}, QStringLiteral("no completion")};
        return *response;
    }

    // Fetches the profile through the real client. It leaves token selected in m_tokens, so a test
    // that next acts as somebody else must call useToken() again.
    ProfileResult profile(const QString &token)
    {
        useToken(token);
        std::optional<ProfileResult> result;
        m_client->fetchProfileData(this, [&](const ProfileResult &r) { result = r; });
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 20000))
            return {false, {}, QStringLiteral("no completion")};
        return *result;
    }

    // Writes a one-colour picture into the shared temporary folder and returns its path. The
    // encoding follows format, not the suffix of name, and a second call with the same name
    // replaces the file.
    QString imageFile(const QString &name, const char *format, int width = 40, int height = 30)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor("#2196F3"));
        const QString path = m_files.filePath(name);
        image.save(path, format);
        return path;
    }

    // Opening with WriteOnly empties a file of the same name first. The bytes are on disk when the
    // caller gets the path, because f is closed as the method returns.
    QString bytesFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(m_files.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }

    // GET of an absolute address with the service's CA and no token, as a picture is loaded.
    RawReply download(const QUrl &url)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(url);
        // The certificate is checked against the CA the client was given; with the default
        // configuration the service's own CA would be unknown and the handshake would fail.
        request.setSslConfiguration(m_client->tlsConfiguration().get());
        QNetworkReply *reply = network.get(request);
        // On a time-out the unfinished reply goes down with network, its parent. The caller sees
        // status 0.
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 20000))
            return {};
        RawReply r;
        // An HTTP error such as 404 also finishes the reply and sets this attribute, so callers
        // can expect refusals by number.
        r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.headers = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        r.body = reply->readAll();
        delete reply;
        return r;
    }

    // Bytes written as they are on a TLS connection of our own, for requests the client never makes.
    // untilClosed: read until the service closes the connection, not only the first answer.
    // to: another instance's address.
    RawReply raw(const QByteArray &request, int waitMs = 20000, bool untilClosed = false, const QUrl &to = {})
    {
        QSslSocket socket;
        QSslConfiguration tls = m_client->tlsConfiguration().get();
        socket.setSslConfiguration(tls);
        const QUrl base = to.isEmpty() ? m_service.baseUrl() : to;
        socket.connectToHostEncrypted(base.host(), quint16(base.port()));
        RawReply r;
        // No TLS connection gives status 0 with closed still false, which sets it apart from a
        // service that hung up without answering.
        if (!socket.waitForEncrypted(10000))
            return r;
        // The request may be empty: silentClientsAreDisconnected() connects and then sends nothing
        // at all.
        socket.write(request);
        QByteArray data;
        QDeadlineTimer deadline(waitMs);
        // Each round waits at most 100 ms, so both the deadline and a closed connection are
        // noticed soon. The state is looked at before reading, and bytes that came along with the
        // close are picked up after the loop.
        while (!deadline.hasExpired()) {
            if (socket.state() != QAbstractSocket::ConnectedState) {
                r.closed = true;
                break;
            }
            socket.waitForReadyRead(100);
            data += socket.readAll();
            const qsizetype end = data.indexOf("\r\n\r\n");
            // Without untilClosed the read ends with the first complete answer. With it the
            // framing is ignored, so that further answers on the same connection are gathered as
            // well.
            if (end >= 0 && !untilClosed) {
                static const QRegularExpression length(QStringLiteral("(?i)content-length: *(\\d+)"));
                const auto m = length.match(QString::fromLatin1(data.left(end)));
                // The answer is complete once the head, the four bytes of the blank line and the
                // announced body are there: a head ending at 120 with Content-Length 15 needs 139
                // bytes. An answer without that header is read until the service closes or the
                // deadline passes.
                if (m.hasMatch() && data.size() >= end + 4 + m.captured(1).toLongLong())
                    break;
            }
        }
        // Takes what was still buffered when the loop ended, for example the last bytes sent just
        // before the service closed.
        data += socket.readAll();
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end > 0) {
            // The status line starts with "HTTP/1.1 ", nine characters, so the three digits of the
            // code are at index 9 to 11.
            r.status = data.mid(9, 3).toInt();
            r.headers = data.left(end);
            // Everything after the first blank line counts as body. After an untilClosed read this
            // includes the head and body of any later answer, which the framing and HEAD tests
            // look for.
            r.body = data.mid(end + 4);
        }
        return r;
    }

    // Content-Length is taken from body, so a test that wants an incomplete body has to cut the
    // finished request. Each line in extraHeaders must bring its own CR LF, because the blank line
    // that ends the head follows directly.
    QByteArray rawPost(const QByteArray &path, const QByteArray &contentType, const QByteArray &body,
                       const QByteArray &extraHeaders = {})
    {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
    }

    // A form operation as the application sends it, with "Authorization: Token …" when token is
    // given (a null one sends none).
    RawReply api(const QByteArray &operation, const QByteArray &form, const QString &token = {}, const QUrl &to = {})
    {
        // Null and empty differ here: a null token sends no header at all, an empty one sends
        // "Authorization: Token " with nothing behind it. votesMoveTheScore() uses both.
        const QByteArray authorization =
            token.isNull() ? QByteArray() : "Authorization: Token " + token.toUtf8() + "\r\n";
        return raw(rawPost("/api/" + operation, "application/x-www-form-urlencoded", form, authorization), 20000, false,
                   to);
    }
    // Builds the form for region GB. A null category leaves the field out, an empty one sends
    // "&category=" with no value. Nothing is escaped, so a caller with special characters has to
    // pass them percent-encoded already.
    static QByteArray numberForm(const char *number, const QByteArray &category = {})
    {
        return "country_code=GB&phone_number=" + QByteArray(number)
            + (category.isNull() ? "" : "&category=" + category);
    }
    // check-phone-number's prepared_data, as the asker with token sees it.
    Json lookup(const char *number, const QString &token = {})
    {
        return parse(QString::fromUtf8(api("check-phone-number", numberForm(number), token).body))["prepared_data"];
    }
    // Asks the service for the vote that token's owner has on number. Json(nullptr) means there is
    // none, which is how the tests show that a refused request recorded nothing.
    Json vote(const char *number, const QString &token)
    {
        return parse(QString::fromUtf8(api("number-vote", numberForm(number), token).body))["data"]["vote"];
    }

    // Runs one statement on the service's database, SQLite or PostgreSQL.
    static void runSql(const QString &database, const std::string &sql)
    {
        // The prefix of the database setting tells the two kinds apart, here and in the tests: a
        // PostgreSQL setting starts with "postgres", anything else is the path of an SQLite file.
        if (database.startsWith("postgres")) {
            testdb::query(database.toStdString(), sql);
            return;
        }
        sqlite3 *db = nullptr;
        // Opened without the create flag, so a wrong path is an error and does not leave a new,
        // empty database behind.
        sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // The running service uses the same file and may hold a lock for a moment; the statement
        // waits up to five seconds for it before it gives up.
        sqlite3_busy_timeout(db, 5000);
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        // Closed before the result is looked at, so the handle is released on the throwing path
        // too.
        sqlite3_close(db);
        if (rc != SQLITE_OK)
            throw std::runtime_error("SQL failed: " + sql);
    }

    // A person who may vote: an account made accountDays ago (established from 30 days); its
    // token, or an empty one when it could not be made.
    QString voter(const QString &name, int accountDays = 60, const ServiceProcess *on = nullptr)
    {
        // Both the command and the SQL must go to the same instance; on selects another service
        // with its own database, as the daily limit test needs.
        const ServiceProcess &service = on ? *on : m_service;
        const ServiceProcess::Result made = service.admin({"user-add", "--name", name});
        // user-add prints the token on standard output and the line with the user's id on standard
        // error, so the two are read from different streams.
        const QString id = QRegularExpression("Created user (\\d+)").match(made.err).captured(1);
        if (made.exitCode != 0 || id.isEmpty())
            return {};
        m_allTokens << made.out.trimmed();
        // The account is aged in the database, since the command makes it as of now. created_at
        // counts seconds: 60 days move it back by 60 * 86400 = 5,184,000. The id consists of
        // digits by the pattern above, so it can be joined into the statement.
        runSql(service.database(),
               "UPDATE users SET created_at = created_at - " + std::to_string(accountDays * 86400)
                   + " WHERE id = " + id.toStdString());
        return made.out.trimmed();
    }

private Q_SLOTS:
    // Runs once before all tests. Users, the directory entry and the spam reports are written by
    // commands while the service is not yet running; the client comes last because it needs the
    // address of the started service.
    void initTestCase()
    {
        ::umask(022); // what most sessions start programs with: files readable by all unless made otherwise
        QVERIFY(m_files.isValid());
        m_tokenA = m_service.createUser(QStringLiteral("Ada Example"));
        m_tokenB = m_service.createUser(QStringLiteral("Bo Example"));
        QVERIFY2(!m_tokenA.isEmpty() && !m_tokenB.isEmpty(), "user-add printed no token");
        QVERIFY(m_tokenA != m_tokenB);
        m_allTokens = {m_tokenA, m_tokenB};
        // Each address is given as its text and its type with "|" between them.
        // directoryHitWithSpamReports() expects them back in this order, split into those two
        // fields.
        const auto seeded = m_service.admin({"directory-add", "--number", listedNumber, "--region", "GB", "--name",
                                             "Acme Example Ltd (fictional)", "--kind", "Business", "--address",
                                             "1 Example Street, London|office", "--address", "PO Box 1|billing",
                                             "--badge", "Verified business"});
        QVERIFY2(seeded.exitCode == 0, qPrintable(seeded.err));
        // Two reports for one category and one for another give the number a clear main category:
        // three reports in all, with Telemarketing ahead by two to one.
        for (const char *category : {"Telemarketing", "Telemarketing", "Scam"}) {
            const auto r = m_service.admin({"spam-add", "--number", listedE164, "--category", category});
            QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        }
        QVERIFY2(m_service.start(), qPrintable(m_service.lastOutput()));
        startClient();
    }

    // Each row is used for three operations, reading the profile, changing the name and uploading
    // a picture, so that none of them can skip the token check unnoticed.
    void profileNeedsAValidToken_data()
    {
        // clang-format off
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("status");
        QTest::newRow("no token") << QString() << 401;
        QTest::newRow("wrong token") << QStringLiteral("not-a-real-token-0123456789") << 401;
        QTest::newRow("token with a different last character") << QString() << 401; // filled in below
        // "A" is replaced by m_tokenA in the test itself.
        QTest::newRow("right token") << QStringLiteral("A") << 200;
        // clang-format on
    }
    // The right-token row really writes: it sets A's name to the value it already has and gives A
    // a first picture, which the next upload for A will replace.
    void profileNeedsAValidToken()
    {
        QFETCH(QString, token);
        QFETCH(int, status);
        // The changed token keeps its length and differs in the last character only: it ends in
        // "y" if the real one ends in "x", and in "x" otherwise, so it can never equal the real
        // one.
        if (token == "A")
            token = m_tokenA;
        else if (QString(QTest::currentDataTag()).startsWith("token with"))
            token = m_tokenA.left(m_tokenA.size() - 1) + (m_tokenA.endsWith('x') ? 'y' : 'x');

        const ProfileResult p = profile(token);
        QCOMPARE(p.ok, status == 200);
        if (status == 200) {
            QCOMPARE(p.reply["data"]["customer_name"].get<std::string>(), std::string("Ada Example"));
        } else {
            // For a refused token the client reports its own fixed text here, not the message of
            // the service.
            QCOMPARE(p.error, QString::fromLatin1(ServiceClient::profileLoadError));
        }
        useToken(token);
        const ServiceResponse name = await([&](auto done) { m_client->updateCustomerName("Ada Example", this, done); });
        QCOMPARE(name.status, status);
        const ServiceResponse picture =
            await([&](auto done) { m_client->updateProfile(imageFile("auth.png", "PNG"), this, done); });
        QCOMPARE(picture.status, status);
        if (status == 401)
            QVERIFY(!parse(name.body)["message"].get<std::string>().empty());
    }

    // Each name would come back changed if one step between the client, the form encoding, the SQL
    // and the JSON treated some of its characters as syntax.
    void namesAreStoredVerbatim_data()
    {
        // clang-format off
        QTest::addColumn<QString>("name");
        QTest::newRow("quotes and ampersand") << QStringLiteral("He said \"hi\" & 'bye'");
        QTest::newRow("SQL text") << QStringLiteral("Robert'); DROP TABLE users;--");
        QTest::newRow("emoji") << QStringLiteral("Blue Sky \U0001F30A");
        QTest::newRow("letters outside ASCII") << QStringLiteral("Zoë Ørsted Ñandú");
        // Shows a value decoded twice or not encoded: a second decoding would turn "%41" into "A",
        // and an unencoded "+" would arrive as a space.
        QTest::newRow("percent and plus") << QStringLiteral("100% + 1 = %41");
        QTest::newRow("empty") << QString();
        // clang-format on
    }
    // The rows write to B one after another, and the last leaves B with an empty name. Later tests
    // therefore compare B with a copy taken beforehand, not with "Bo Example".
    void namesAreStoredVerbatim()
    {
        QFETCH(QString, name);
        useToken(m_tokenB);
        const ServiceResponse r = await([&](auto done) { m_client->updateCustomerName(name, this, done); });
        QCOMPARE(r.status, 200);
        QVERIFY(isAccepted(parse(r.body)));
        const ProfileResult p = profile(m_tokenB);
        QVERIFY2(p.ok, qPrintable(p.error));
        // QString treats null and empty as equal, so the row with a null name passes when the
        // service returns an empty text.
        QCOMPARE(QString::fromStdString(p.reply["data"]["customer_name"].get<std::string>()), name);
        // The other user is untouched.
        QCOMPARE(profile(m_tokenA).reply["data"]["customer_name"].get<std::string>(), std::string("Ada Example"));
    }

    void pictureIsPublishedAndReplaced()
    {
        useToken(m_tokenA);
        const ServiceResponse first =
            await([&](auto done) { m_client->updateProfile(imageFile("me.png", "PNG"), this, done); });
        QCOMPARE(first.status, 200);
        // The answer carries an absolute address made of the service's own scheme, host and port
        // and a path under /media/ with a name of 32 hex digits.
        const QUrl firstUrl(QString::fromStdString(parse(first.body)["data"]["profile_image"].get<std::string>()));
        QCOMPARE(firstUrl.scheme(), QStringLiteral("https"));
        QCOMPARE(firstUrl.host(), m_service.baseUrl().host());
        QCOMPARE(firstUrl.port(), m_service.baseUrl().port());
        QVERIFY2(QRegularExpression(QStringLiteral("^/media/[0-9a-f]{32}\\.png$")).match(firstUrl.path()).hasMatch(),
                 qPrintable(firstUrl.path()));
        QCOMPARE(QString::fromStdString(profile(m_tokenA).reply["data"]["profile_image"].get<std::string>()),
                 firstUrl.toString());

        const RawReply png = download(firstUrl);
        QCOMPARE(png.status, 200);
        // download() keeps only the Content-Type value, so the whole field can be compared.
        QCOMPARE(png.headers, QByteArray("image/png"));
        QFile original(m_files.filePath("me.png"));
        QVERIFY(original.open(QIODevice::ReadOnly));
        // The picture is served byte for byte as it was uploaded, not encoded anew.
        QCOMPARE(png.body, original.readAll());
        // Its name is its strong tag: a conditional GET naming it (alone, in a list, weakly, or
        // as "*") gets 304 and no bytes; one naming other tags gets the picture.
        const QByteArray path = firstUrl.path().toUtf8();
        // The tag is the file name in double quotes: everything after the last "/" of the path,
        // for example "0a…ff.png" with its 32 digits.
        const QByteArray tag = '"' + path.mid(path.lastIndexOf('/') + 1) + '"';
        const auto conditional = [&](const QByteArray &tags) {
            return raw("GET " + path + " HTTP/1.1\r\nHost: a\r\nIf-None-Match: " + tags + "\r\n\r\n");
        };
        // A new picture gets a new name, so an address never changes its content and can be cached
        // for a year: 365 * 86400 = 31536000 seconds. The comparison also fixes that the two
        // headers follow each other directly.
        QVERIFY(raw("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n")
                    .headers.contains("\r\nETag: " + tag + "\r\nCache-Control: private, max-age=31536000, immutable"));
        for (const QByteArray &tags : {tag, "\"x\", " + tag, "W/" + tag, QByteArray("*")}) {
            const RawReply r = conditional(tags);
            QCOMPARE(r.status, 304);
            QVERIFY(r.body.isEmpty());
            QVERIFY(r.headers.contains("ETag: " + tag));
        }
        // Neither tag in the list is the picture's name, so the condition does not hold and the
        // full picture is sent with 200.
        const RawReply other = conditional("\"0123\", W/\"x\"");
        QCOMPARE(other.status, 200);
        QCOMPARE(other.body.size(), png.body.size());

        const ServiceResponse second =
            await([&](auto done) { m_client->updateProfile(imageFile("me.jpg", "JPEG"), this, done); });
        QCOMPARE(second.status, 200);
        const QUrl secondUrl(QString::fromStdString(parse(second.body)["data"]["profile_image"].get<std::string>()));
        QVERIFY(secondUrl.path().endsWith(".jpg"));
        QCOMPARE(download(secondUrl).headers, QByteArray("image/jpeg"));
        QCOMPARE(download(firstUrl).status, 404); // the replaced picture is gone
        QCOMPARE(conditional(tag).status, 404);   // also to whoever kept its tag
        // Hidden files are counted too, so a temporary file that starts with a dot would be found
        // as well. The single file is the new picture of A, the only user with one at this point.
        QCOMPARE(QDir(m_service.dataDir() + "/uploads").entryList(QDir::Files | QDir::Hidden).size(), 1);
        // The last hex digit before ".jpg" becomes "g". The name keeps its length but is no longer
        // hex, and the answer is the same 404 as for a picture that is gone.
        QCOMPARE(download(QUrl(secondUrl.toString().replace(QRegularExpression("[0-9a-f](?=\\.jpg$)"), "g"))).status,
                 404);
    }

    // Names, token hashes and pictures are the service's own, whatever umask it was started with.
    void serviceFilesArePrivate()
    {
        // Relies on a picture stored by an earlier test; the check below for a non-empty list
        // keeps the loop from passing with nothing to look at.
        QStringList files;
        for (const QString &name : QDir(m_service.uploadsDir()).entryList(QDir::Files | QDir::Hidden))
            files << m_service.uploadsDir() + "/" + name;
        QVERIFY(!files.isEmpty());
        const bool sqlite = !m_service.database().startsWith("postgres");
        if (sqlite)
            files << m_service.database();
        for (const QString &file : files) {
            struct stat status;
            QCOMPARE(::stat(QFile::encodeName(file).constData(), &status), 0);
            // The mask 077 covers all rights of the group and of others: 0600 leaves 0, while 0640
            // leaves 040 and fails. The message shows the mode in octal.
            QVERIFY2((status.st_mode & 077) == 0, qPrintable(file + " " + QString::number(status.st_mode, 8)));
        }
        if (!sqlite)
            return;
        // A database made before under a looser umask is closed to others by the next command.
        const QByteArray db = QFile::encodeName(m_service.database());
        // Opens the file to others on purpose. The init command then has to bring it back to
        // exactly 0600 although the database exists already.
        QCOMPARE(::chmod(db.constData(), 0644), 0);
        QCOMPARE(m_service.admin({"init"}).exitCode, 0);
        struct stat status;
        QCOMPARE(::stat(db.constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
    }

    // The word in the first column selects how the test builds the file. 415 stands for content
    // that is not a usable picture, 413 for a body above the --upload-limit of 200000 bytes.
    void refusedUploadsChangeNothing_data()
    {
        // clang-format off
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("status");
        QTest::newRow("text named .png") << "text" << 415;
        QTest::newRow("truncated JPEG") << "truncated" << 415;
        QTest::newRow("just over the byte limit") << "over" << 413;
        QTest::newRow("far over the byte limit") << "far" << 413;
        // clang-format on
    }
    void refusedUploadsChangeNothing()
    {
        QFETCH(QString, file);
        QFETCH(int, status);
        useToken(m_tokenB);
        QString path;
        if (file == "text") {
            path = bytesFile("notes.png", "These are not pixels.\n");
        } else if (file == "truncated") {
            // Half of a real JPEG starts with the right signature but lacks its end, so looking at
            // the first bytes is not enough to refuse it.
            QFile f(imageFile("whole.jpg", "JPEG", 200, 150));
            f.open(QIODevice::ReadOnly);
            const QByteArray whole = f.readAll();
            path = bytesFile("cut.jpg", whole.left(whole.size() / 2));
        } else {
            // A valid PNG padded past the limit (200,000 bytes) with a chunk decoders skip.
            QFile f(imageFile("big.png", "PNG"));
            f.open(QIODevice::ReadOnly);
            QByteArray bytes = f.readAll();
            // 210000 bytes of padding land just above the limit and 2000000 at ten times the
            // limit, so both a small excess and a body that goes on long after the limit are sent.
            const int pad = file == "over" ? 210000 : 2000000;
            // A PNG chunk is four length bytes, a four-letter type, the data and four checksum
            // bytes. The explicit size 8 is needed because the text starts with zero bytes, at
            // which a plain C string would end.
            QByteArray chunk("\0\0\0\0teXt", 8);
            chunk.append(QByteArray(pad, 'a')).append("\0\0\0\0", 4);
            // Writes the data length over the first four bytes, most significant byte first as PNG
            // requires: 210000 becomes 00 03 34 50 in hex.
            qToBigEndian<quint32>(quint32(pad), chunk.data());
            // Offset 33 is the first place behind the 8-byte signature and the IHDR chunk, which
            // takes 4 + 4 + 13 + 4 = 25 bytes and has to remain the first chunk.
            bytes.insert(33, chunk);
            path = bytesFile("big-padded.png", bytes);
        }
        const Json before = profile(m_tokenB).reply["data"]["profile_image"];
        const ServiceResponse r = await([&](auto done) { m_client->updateProfile(path, this, done); });
        // ok is expected together with a 4xx status: it says that an answer reached the client.
        // The service must therefore deliver its refusal even to a client that is still sending a
        // body far above the limit.
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.status, status);
        QCOMPARE(parse(r.body)["success"].get<std::string>(), std::string("0"));
        QVERIFY(!parse(r.body)["message"].get<std::string>().empty());
        // Comparing the picture before and after shows that a refused upload neither replaces nor
        // clears what the profile had.
        QCOMPARE(profile(m_tokenB).reply["data"]["profile_image"], before);
    }

    void countryCodes()
    {
        const ServiceResponse r = await([&](auto done) { m_client->listCountryCodes(this, done); });
        QCOMPARE(r.status, 200);
        const Json reply = parse(r.body);
        QVERIFY(isAccepted(reply));
        const Json &data = reply["data"];
        QVERIFY(data.is_array());
        QVERIFY2(data.size() > 200, qPrintable(QString::number(data.size())));
        // GB comes first because the service was started with --home-region GB.
        QCOMPARE(data[0]["country_code"].get<std::string>(), std::string("GB"));
        QCOMPARE(data[0]["isd_code"].get<std::string>(), std::string("44"));
        bool us = false;
        for (const Json &item : data) {
            QVERIFY(item["country_code"].is_string() && item["isd_code"].is_string());
            // One entry must carry both values, since a country code and a calling code found in
            // different entries would not show that they are paired correctly.
            us = us || (item["country_code"] == "US" && item["isd_code"] == "1");
        }
        QVERIFY(us);
        // Looks in the undecoded reply text for a name with a letter outside ASCII, which would be
        // garbled under another encoding.
        QVERIFY(r.body.contains(QStringLiteral("Åland"))); // read as UTF-8
    }

    // Accepted rows list the type, the full number and the region expected in the reply. Refused
    // rows leave the type empty, and then the fourth column is a word that the message must
    // contain.
    void phoneAnalysis_data()
    {
        // clang-format off
        QTest::addColumn<QString>("region");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("numberType"); // empty: refused
        QTest::addColumn<QString>("e164");       // or a word the refusal names
        QTest::addColumn<QString>("numberRegion"); // the region the number belongs to
        QTest::newRow("GB fixed line") << "GB" << "2079460000" << "Fixed line" << "+442079460000" << "GB";
        // The leading 0 is the trunk prefix used inside the country and is dropped: 02079460000
        // gives the same +442079460000 as the row above.
        QTest::newRow("GB fixed line with trunk 0") << "GB" << "02079460000" << "Fixed line" << "+442079460000" << "GB";
        QTest::newRow("GB mobile") << "GB" << "7400123456" << "Mobile" << "+447400123456" << "GB";
        QTest::newRow("US toll-free") << "US" << "8002345678" << "Toll free" << "+18002345678" << "US";
        QTest::newRow("DE fixed line") << "DE" << "30123456" << "Fixed line" << "+4930123456" << "DE";
        QTest::newRow("IN mobile") << "IN" << "9876543210" << "Mobile" << "+919876543210" << "IN";
        QTest::newRow("written with its own calling code") << "GB" << "+12025550123" << "Fixed line or mobile" << "+12025550123" << "US";
        // 00 is the international prefix when dialling from GB. Without it 33123456789 remains, so
        // the number belongs to FR although GB is selected.
        QTest::newRow("dialled from GB with 00") << "GB" << "0033123456789" << "Fixed line" << "+33123456789" << "FR";
        // US and CA share the calling code 1, so the selected region alone does not decide: the
        // area code 416 makes this a CA number. The next row does the same for GB and JE under 44.
        QTest::newRow("a CA number with US selected") << "US" << "4165550123" << "Fixed line or mobile" << "+14165550123" << "CA";
        QTest::newRow("a JE number with GB selected") << "GB" << "01534456789" << "Fixed line" << "+441534456789" << "JE";
        QTest::newRow("too short") << "GB" << "123" << "" << "short" << "";
        QTest::newRow("too long") << "GB" << "207946000000000000" << "" << "long" << "";
        QTest::newRow("not a number of the region") << "US" << "1234567890" << "" << "US" << "";
        QTest::newRow("unknown region") << "QQ" << "2079460000" << "" << "QQ" << "";
        // clang-format on
    }
    void phoneAnalysis()
    {
        QFETCH(QString, region);
        QFETCH(QString, number);
        QFETCH(QString, numberType);
        QFETCH(QString, e164);
        const ServiceResponse r = await([&](auto done) { m_client->checkPhoneNumber(region, number, this, done); });
        QCOMPARE(r.status, 200);
        const Json reply = parse(r.body);
        if (numberType.isEmpty()) {
            QCOMPARE(reply["success"].get<std::string>(), std::string("0"));
            const QString message = QString::fromStdString(reply["message"].get<std::string>());
            // A refused number is answered with status 200 and success "0"; the message has to
            // name the reason, in any letter case.
            QVERIFY2(message.contains(e164, Qt::CaseInsensitive), qPrintable(message));
            return;
        }
        QVERIFY(isAccepted(reply));
        const Json &d = reply["prepared_data"];
        QCOMPARE(QString::fromStdString(d["numberType"].get<std::string>()), numberType);
        QCOMPARE(QString::fromStdString(d["e164"].get<std::string>()), e164);
        QFETCH(QString, numberRegion);
        QCOMPARE(QString::fromStdString(d["region"].get<std::string>()), numberRegion);
        // The dialling code is compared with its plus sign, such as "+44" for +442079460000. An
        // empty code would pass here, but the loop below rejects empty values.
        QVERIFY(e164.startsWith(QString::fromStdString(d["dialingCode"].get<std::string>())));
        for (const char *key : {"name", "numberType", "carrier", "dialingCode", "type", "spamType", "spamScore"})
            QVERIFY2(!textForm(d[key]).isEmpty() && !d[key].is_null(), key);
        QVERIFY(d["badges"].is_array() && d["addresses"].is_array());
        // None of the numbers in these rows has been reported, which is why the score must be 0.
        QCOMPARE(d["spamScore"].get<int>(), 0);
        // The number is not in the directory, so the place is derived from the number itself: 20
        // after +44 is the area code of London.
        if (e164.startsWith("+4420"))
            QCOMPARE(d["addresses"][0]["address"].get<std::string>(), std::string("London"));
        // Only rows of the plain type "Mobile" are checked. The carrier must be described as the
        // original operator, because a number may have been moved to another one since.
        if (numberType == "Mobile")
            QVERIFY2(textForm(d["carrier"]).contains("original operator"), qPrintable(textForm(d["carrier"])));
    }

    // Uses only what initTestCase() seeded: one directory entry and three reports. No test may
    // vote on listedNumber before this one, or the counts below change.
    void directoryHitWithSpamReports()
    {
        const ServiceResponse r =
            await([&](auto done) { m_client->checkPhoneNumber("GB", QString::fromLatin1(listedNumber), this, done); });
        QCOMPARE(r.status, 200);
        const Json d = parse(r.body)["prepared_data"];
        QCOMPARE(d["name"].get<std::string>(), std::string("Acme Example Ltd (fictional)"));
        QCOMPARE(d["spamType"].get<std::string>(), std::string("Telemarketing"));
        QCOMPARE(d["spamReports"].get<int>(), 3);
        const int score = d["spamScore"].get<int>();
        // Only a range is asked for here. aLaterVoteReplacesTheEarlier() pins the exact score of
        // 63 for three reports of equal weight.
        QVERIFY2(score > 50 && score < 100, qPrintable(QString::number(score)));
        QCOMPARE(d["type"].get<std::string>(), std::string("Likely spam"));
        // The badge from the directory comes first and the one derived from the reports is
        // appended.
        QCOMPARE(textForm(d["badges"]), QStringLiteral("[Verified business, Reported as spam]"));
        QCOMPARE(
            textForm(d["addresses"]),
            QStringLiteral("[{address: 1 Example Street, London, type: office}, {address: PO Box 1, type: billing}]"));
    }

    void emailSyntax_data()
    {
        // clang-format off
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("result");
        // No resolver answers here: a well-formed address is "unknown", within the time-outs.
        QTest::newRow("well formed") << "someone@example.com" << "unknown" << "unknown";
        QTest::newRow("no at") << "someone.example.com" << "invalid" << "undeliverable";
        QTest::newRow("no dot in domain") << "someone@localhost" << "invalid" << "undeliverable";
        QTest::newRow("double dot") << "some..one@example.com" << "invalid" << "undeliverable";
        // A local part may have at most 64 characters: 65 is refused by its syntax, while the row
        // with 64 passes it and ends as "unknown".
        QTest::newRow("local part of 65") << QString(65, 'a') + "@example.com" << "invalid" << "undeliverable";
        QTest::newRow("local part of 64") << QString(64, 'a') + "@example.com" << "unknown" << "unknown";
        // clang-format on
    }
    void emailSyntax()
    {
        QFETCH(QString, address);
        QFETCH(QString, status);
        QFETCH(QString, result);
        const ServiceResponse r = await([&](auto done) { m_client->checkEmail(address, this, done); });
        QCOMPARE(r.status, 200);
        const Json reply = parse(r.body);
        QVERIFY(isAccepted(reply));
        QCOMPARE(QString::fromStdString(reply["data"]["status"].get<std::string>()), status);
        QCOMPARE(QString::fromStdString(reply["data"]["result"].get<std::string>()), result);
        // smtp_check is the text "false", not a JSON boolean; a reply with a real boolean would
        // fail this comparison.
        QCOMPARE(reply["data"]["smtp_check"], Json("false"));
        QVERIFY(reply["data"]["mx_records"].is_array());
    }

    // The minimum version is changed by commands while the service runs, and the next request must
    // already follow it, so the value cannot be read once at start.
    void versionGate()
    {
        auto check = [&](const QString &version) {
            return parse(await([&](auto done) { m_client->checkVersion(version, this, done); }).body);
        };
        QCOMPARE(check("1.1")["success"], Json("1"));
        QVERIFY(m_service.admin({"set-minimum-version", "1.2"}).exitCode == 0);
        const Json refused = check("1.1");
        QCOMPARE(refused["success"], Json("0"));
        QVERIFY(textForm(refused["message"]).contains("1.2"));
        // Part by part 10 is greater than 2, so 1.10 is newer than the minimum 1.2; compared as
        // text "1.10" would sort before "1.2" and be refused.
        QCOMPARE(check("1.10")["success"], Json("1")); // numeric, not textual, comparison
        // Lowers the minimum again, since the client's version 1.1 would otherwise stay refused
        // for the tests that follow.
        QVERIFY(m_service.admin({"set-minimum-version", "1.0"}).exitCode == 0);
        QCOMPARE(check("1.1")["success"], Json("1"));
    }

    // Commands run beside the live service on its database, and each effect is then checked
    // through a request. The exit codes differ: 1 for a command that could not do all its work, 2
    // for a command that does not exist.
    void adminCommands()
    {
        // A new token replaces the old one.
        const ServiceProcess::Result made = m_service.admin({"user-add", "--name", "Cy Example"});
        QCOMPARE(made.exitCode, 0);
        const QString oldToken = made.out.trimmed();
        const QString id = QRegularExpression("Created user (\\d+)").match(made.err).captured(1);
        QVERIFY(!id.isEmpty());
        const ServiceProcess::Result renewed = m_service.admin({"user-token", "--user", id});
        QCOMPARE(renewed.exitCode, 0);
        const QString newToken = renewed.out.trimmed();
        // Both are kept for the log check, as a replaced token must not appear in the log either.
        m_allTokens << oldToken << newToken;
        QVERIFY(!profile(oldToken).ok);
        QCOMPARE(profile(newToken).reply["data"]["customer_name"], Json("Cy Example"));
        QCOMPARE(m_service.admin({"user-token", "--user", "99999"}).exitCode, 1);

        // CSV with quoting; a bad line is named and the others still land.
        const QString csv = bytesFile(
            "entries.csv",
            "number,name,kind,addresses,badges\n"
            "+442079460555,\"Quote \"\"Co\"\", Ltd (fictional)\",Business,\"1 A St|office;2 B St|billing\",X;Y\n"
            "12,Too short,,,\n"
            "+12025550111,Plain (fictional)\n");
        const ServiceProcess::Result imported = m_service.admin({"directory-import", csv});
        QCOMPARE(imported.exitCode, 1);
        QVERIFY2(imported.err.contains("line 3:") && imported.err.contains("Imported 2 entries; 1 refused"),
                 qPrintable(imported.err));
        const Json d = parse(await([&](auto done) {
                                 m_client->checkPhoneNumber("GB", "2079460555", this, done);
                             }).body)["prepared_data"];
        // Inside a quoted CSV field a doubled quote stands for one quote and a comma does not end
        // the field. In the other columns ";" separates the items and "|" an address from its
        // type.
        QCOMPARE(d["name"], Json("Quote \"Co\", Ltd (fictional)"));
        QCOMPARE(textForm(d["addresses"]),
                 QStringLiteral("[{address: 1 A St, type: office}, {address: 2 B St, type: billing}]"));
        QCOMPARE(textForm(d["badges"]), QStringLiteral("[X, Y]"));
        QCOMPARE(m_service.admin({"no-such-command"}).exitCode, 2);
    }

    void spamCategoriesAreListed()
    {
        // Sent without a token, as the list is open to everyone. The body is compared byte for
        // byte, so the order of the categories and of their fields is fixed as well.
        const RawReply r = raw("GET /api/spam-categories HTTP/1.1\r\nHost: a\r\n\r\n");
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body,
                 QByteArray(R"({"success":"1","message":"Spam categories","data":[)"
                            R"({"id":"telemarketing","name":"Telemarketing"},{"id":"scam","name":"Scam"},)"
                            R"({"id":"robocall","name":"Robocall"},{"id":"debt_collection","name":"Debt collection"},)"
                            R"({"id":"survey","name":"Survey"},{"id":"other","name":"Other"}]})"));
    }

    // People's votes move a number's score; an asker with a token also sees their own vote, and
    // anyone else the same report without it.
    void votesMoveTheScore()
    {
        // Both accounts are made 60 days old, past the 30 days from which a vote has its full
        // weight; a newer account would not give the scores expected below.
        const QString ann = voter("Ann Voter"), bob = voter("Bob Voter");
        QVERIFY(!ann.isEmpty() && !bob.isEmpty());
        // This number belongs to this test alone; the other voting tests take other numbers, so
        // votes do not add up across tests.
        const char *number = "2079460301";
        const Json before = lookup(number);
        QCOMPARE(before["spamScore"], Json(0));
        QCOMPARE(before["spamReports"], Json(0));
        QCOMPARE(before["notSpamReports"], Json(0));
        // A missing yourVote and a null one mean different things: the field is left out for an
        // asker without a valid token and is null for a known person who has not voted.
        QVERIFY(!before.contains("yourVote"));
        QCOMPARE(lookup(number, bob)["yourVote"], Json(nullptr));

        const RawReply voted = api("report-number", numberForm(number, "scam"), ann);
        QCOMPARE(voted.status, 200);
        QCOMPARE(voted.body,
                 QByteArray(R"({"success":"1","message":"Your report was recorded",)"
                            R"("data":{"vote":{"category":"scam","name":"Scam"}}})"));
        const Json mine = lookup(number, ann);
        QCOMPARE(mine["spamScore"], Json(28)); // one established vote weighs one report
        QCOMPARE(mine["spamType"], Json("Scam"));
        QCOMPARE(mine["spamReports"], Json(1));
        QCOMPARE(mine["notSpamReports"], Json(0));
        QCOMPARE(mine["yourVote"], Json::parse(R"({"category":"scam","name":"Scam"})"));
        QCOMPARE(textForm(mine["badges"]), QStringLiteral("[Reported as spam]"));
        QCOMPARE(lookup(number, bob)["yourVote"], Json(nullptr));
        // The report for anyone else is the voter's own without yourVote. Deriving it this way
        // also shows that no other field depends on who asks.
        Json anyone = mine;
        anyone.erase("yourVote");
        QCOMPARE(lookup(number), anyone);
        QCOMPARE(lookup(number, "not-a-real-token-0123456789"), anyone); // no 401: the route is open
        QCOMPARE(lookup(number, ""), anyone);                            // "Token " with nothing after it

        const RawReply notSpam = api("report-number", numberForm(number, "not_spam"), bob);
        QCOMPARE(notSpam.status, 200);
        QCOMPARE(notSpam.body,
                 QByteArray(R"({"success":"1","message":"Your report was recorded",)"
                            R"("data":{"vote":{"category":"not_spam","name":"Not spam"}}})"));
        const Json both = lookup(number, bob);
        QCOMPARE(both["spamScore"], Json(14)); // half of 28: as much weight says it is not spam
        // An equal vote against it halves the score but does not remove the category: Scam is
        // still the only kind of spam reported.
        QCOMPARE(both["spamType"], Json("Scam"));
        QCOMPARE(both["spamReports"], Json(1));
        QCOMPARE(both["notSpamReports"], Json(1));
        QCOMPARE(both["yourVote"], Json::parse(R"({"category":"not_spam","name":"Not spam"})"));
    }

    // One vote per person and number: a later one replaces it. Operators' reports name the same
    // categories, by id or by name.
    void aLaterVoteReplacesTheEarlier()
    {
        const QString cy = voter("Cy Voter");
        QVERIFY(!cy.isEmpty());
        const char *number = "2079460302";
        // Four votes by one person, with a change to "not_spam" and back among them. Only the last
        // may count, on one side only: one spam report, no not-spam report and the score of a
        // single vote.
        for (const char *category : {"scam", "robocall", "not_spam", "telemarketing"})
            QCOMPARE(api("report-number", numberForm(number, category), cy).status, 200);
        const Json once = lookup(number, cy);
        QCOMPARE(once["spamReports"], Json(1));
        QCOMPARE(once["notSpamReports"], Json(0));
        QCOMPARE(once["spamScore"], Json(28));
        QCOMPARE(once["spamType"], Json("Telemarketing"));
        QCOMPARE(vote(number, cy), Json::parse(R"({"category":"telemarketing","name":"Telemarketing"})"));

        // The command takes a category's name in any letter case, whereas the voting route accepts
        // the id only, as the row "a category's name" in voteRequestsRefused_data() shows.
        for (const char *category : {"Robocall", "ROBOCALL"})
            QCOMPARE(m_service.admin({"spam-add", "--number", "+442079460302", "--category", category}).exitCode, 0);
        const Json withReports = lookup(number);
        // One telemarketing vote and two robocall reports make three, and robocall leads by two to
        // one, so the shown category changes from the voter's own to "Robocall".
        QCOMPARE(withReports["spamReports"], Json(3));
        QCOMPARE(withReports["spamScore"], Json(63));
        QCOMPARE(withReports["spamType"], Json("Robocall"));
        QCOMPARE(withReports["type"], Json("Likely spam"));
    }

    void withdrawingAVote()
    {
        const QString di = voter("Di Voter"), ed = voter("Ed Voter");
        QVERIFY(!di.isEmpty() && !ed.isEmpty());
        const char *number = "2079460303";
        for (const QString &token : {di, ed})
            QCOMPARE(api("report-number", numberForm(number, "survey"), token).status, 200);
        // Two votes of full weight give 49. With 28 for one and 63 for three, the expected scores
        // fit 100 * (1 - e^(-n/3)), rounded: each further report adds less than the one before.
        QCOMPARE(lookup(number)["spamScore"], Json(49));

        const QByteArray none = R"({"success":"1","message":"You had not reported this number","data":{"vote":null}})";
        const RawReply withdrawn = api("withdraw-number-report", numberForm(number), di);
        QCOMPARE(withdrawn.status, 200);
        QCOMPARE(withdrawn.body,
                 QByteArray(R"({"success":"1","message":"Your report was withdrawn","data":{"vote":null}})"));
        // Withdrawing again is still a success with a different message, so a client can repeat
        // the request without having to treat the second answer as an error.
        QCOMPARE(api("withdraw-number-report", numberForm(number), di).body, none);
        const Json after = lookup(number, di);
        QCOMPARE(after["yourVote"], Json(nullptr));
        QCOMPARE(after["spamReports"], Json(1));
        // With one of the two votes gone the score falls back to that of a single vote, so it
        // follows the votes that stand now.
        QCOMPARE(after["spamScore"], Json(28));
        QCOMPARE(api("number-vote", numberForm(number), di).body,
                 QByteArray(R"({"success":"1","message":"Your report on this number","data":{"vote":null}})"));
        QCOMPARE(api("number-vote", numberForm(number), ed).body,
                 QByteArray(R"({"success":"1","message":"Your report on this number",)"
                            R"("data":{"vote":{"category":"survey","name":"Survey"}}})"));

        QCOMPARE(api("withdraw-number-report", numberForm(number), ed).status, 200);
        // Once the last vote is gone the number looks as if it had never been reported: score 0,
        // type "None" and no badge.
        const Json clean = lookup(number, ed);
        QCOMPARE(clean["spamScore"], Json(0));
        QCOMPARE(clean["spamType"], Json("None"));
        QCOMPARE(clean["spamReports"], Json(0));
        QCOMPARE(textForm(clean["badges"]), QStringLiteral("[]"));
        QCOMPARE(api("withdraw-number-report", numberForm("2079460399"), ed).body, none); // never voted there
    }

    // The first loop gives each of the three operations the same six rows, and seven more rows try
    // categories on report-number. A status of 200 marks a refusal that concerns the number
    // itself, while 400 and 401 concern the request and the token.
    void voteRequestsRefused_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("operation");
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<QString>("token"); // "voter": a valid one
        QTest::addColumn<int>("status");     // 200: check-phone-number's refusal of the same number
        for (const QByteArray operation : {"report-number", "withdraw-number-report", "number-vote"}) {
            // Only report-number takes a category; the other two operations get the same form
            // without one.
            const QByteArray category = operation == "report-number" ? "&category=scam" : "";
            QTest::addRow("%s: too short", operation.constData()) << operation << "country_code=GB&phone_number=123" + category << "voter" << 200;
            QTest::addRow("%s: unknown region", operation.constData()) << operation << "country_code=QQ&phone_number=2079460000" + category << "voter" << 200;
            QTest::addRow("%s: not a US number", operation.constData()) << operation << "country_code=US&phone_number=1234567890" + category << "voter" << 200;
            QTest::addRow("%s: no token", operation.constData()) << operation << numberForm("2079460304") + category << QString() << 401;
            QTest::addRow("%s: wrong token", operation.constData()) << operation << numberForm("2079460304") + category << "not-a-real-token-0123456789" << 401;
            QTest::addRow("%s: no number", operation.constData()) << operation << "country_code=GB" + category << "voter" << 400;
        }
        QTest::newRow("unknown category") << QByteArray("report-number") << numberForm("2079460304", "fraud") << "voter" << 400;
        QTest::newRow("a category's name") << QByteArray("report-number") << numberForm("2079460304", "Scam") << "voter" << 400;
        QTest::newRow("NOT_SPAM") << QByteArray("report-number") << numberForm("2079460304", "NOT_SPAM") << "voter" << 400;
        // An empty text is not null, so numberForm() sends "&category=" here. The row "no
        // category" leaves the field out altogether, and both must be refused.
        QTest::newRow("empty category") << QByteArray("report-number") << numberForm("2079460304", "") << "voter" << 400;
        QTest::newRow("long category") << QByteArray("report-number") << numberForm("2079460304", QByteArray(5000, 'a')) << "voter" << 400;
        // Percent-encoded by hand, because numberForm() escapes nothing. Decoded, the category
        // reads scam' OR '1'='1.
        QTest::newRow("SQL as category") << QByteArray("report-number") << numberForm("2079460304", "scam'%20OR%20'1'='1") << "voter" << 400;
        QTest::newRow("no category") << QByteArray("report-number") << numberForm("2079460304") << "voter" << 400;
        // clang-format on
    }
    void voteRequestsRefused()
    {
        QFETCH(QByteArray, operation);
        QFETCH(QByteArray, form);
        QFETCH(QString, token);
        QFETCH(int, status);
        // The first row makes the voter and the others use it again, so the check at the end sees
        // whatever any earlier row might have recorded.
        if (m_refusedVoter.isEmpty())
            m_refusedVoter = voter("Fi Voter");
        QVERIFY(!m_refusedVoter.isEmpty());
        if (token == "voter")
            token = m_refusedVoter;
        const RawReply r = api(operation, form, token);
        QCOMPARE(r.status, status);
        const Json reply = parse(QString::fromUtf8(r.body));
        QCOMPARE(reply["success"], Json("0"));
        QVERIFY(!textForm(reply["message"]).isEmpty());
        if (status == 200) {
            // Everything from "&category=" on is cut off, which leaves the country code and number
            // that check-phone-number takes. Its refusal has to be identical to the voting
            // route's, byte for byte.
            const qsizetype category = form.indexOf("&category=");
            const QByteArray lookupForm = category < 0 ? form : form.left(category);
            QCOMPARE(r.body, api("check-phone-number", lookupForm).body);
        }
        // A 401 must name the scheme the service expects, so that a client knows how to
        // authenticate.
        if (status == 401)
            QVERIFY(r.headers.contains("WWW-Authenticate: Token"));
        // Asked after every row, whichever number the row itself used. The refused rows with a
        // well-formed number all name this one.
        QCOMPARE(vote("2079460304", m_refusedVoter), Json(nullptr)); // nothing was recorded
    }

    // The daily limit of one person: a service of its own allowing 3.
    void votesPerDayAreLimited()
    {
        // A separate process with the lower limit; its address and the users made on it must be
        // used throughout, as m_service knows neither these tokens nor this limit.
        ServiceProcess limited{{"--votes-per-day", "3", "--home-region", "GB"}};
        QVERIFY2(limited.start(), qPrintable(limited.lastOutput()));
        const QUrl to = limited.baseUrl();
        // Accounts of age 0 may vote as well, so the limit is reached without waiting for an
        // account to become established.
        const QString gus = voter("Gus Voter", 0, &limited), hal = voter("Hal Voter", 0, &limited);
        QVERIFY(!gus.isEmpty() && !hal.isEmpty());
        for (const char *number : {"2079460401", "2079460402", "2079460403"})
            QCOMPARE(api("report-number", numberForm(number, "scam"), gus, to).status, 200);
        // Three different numbers used up the day's allowance, so the first report on a fourth
        // number is the one that is refused.
        const RawReply over = api("report-number", numberForm("2079460404", "scam"), gus, to);
        QCOMPARE(over.status, 429);
        QCOMPARE(over.body,
                 QByteArray("{\"success\":\"0\",\"message\":"
                            "\"You have reached today's limit of 3 reports; try again tomorrow.\"}"));
        const auto retry = QRegularExpression("\r\nRetry-After: (\\d+)").match(QString::fromLatin1(over.headers));
        QVERIFY2(retry.hasMatch(), over.headers.constData());
        QVERIFY(retry.captured(1).toInt() >= 1 && retry.captured(1).toInt() <= 86400); // until midnight UTC
        // A number counted today may change; a withdrawal or a read gives nothing back.
        QCOMPARE(api("report-number", numberForm("2079460402", "not_spam"), gus, to).status, 200);
        QCOMPARE(api("withdraw-number-report", numberForm("2079460401"), gus, to).status, 200);
        QCOMPARE(api("number-vote", numberForm("2079460403"), gus, to).status, 200);
        // After the changed vote, the withdrawal and the read the allowance is still used up. A
        // withdrawal that gave a report back would let this one through.
        QCOMPARE(api("report-number", numberForm("2079460404", "scam"), gus, to).status, 429);
        QCOMPARE(parse(QString::fromUtf8(api("number-vote", numberForm("2079460404"), gus, to).body))["data"]["vote"],
                 Json(nullptr));
        // Someone else is not held back.
        QCOMPARE(api("report-number", numberForm("2079460404", "scam"), hal, to).status, 200);
        limited.stop();
    }

    // spam-category-add through the executable: what it keeps is listed at the end and may be voted.
    void spamCategoryAdd_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("added");
        QTest::newRow("a new one") << QStringList{"--id", "fake_bank", "--name", "Fake bank"} << true;
        // The name is kept as it was given, with characters outside ASCII; only the id is
        // restricted in its letters.
        QTest::newRow("another, with any letters") << QStringList{"--id", "prize_2", "--name", "Prize draw 🎁 (gewinn)"} << true;
        QTest::newRow("its id is taken") << QStringList{"--id", "scam", "--name", "Scam again"} << false;
        // The id is free, but the name equals that of an existing category apart from letter case.
        QTest::newRow("its name is taken") << QStringList{"--id", "scam_2", "--name", "SCAM"} << false;
        QTest::newRow("not_spam") << QStringList{"--id", "not_spam", "--name", "Not spam"} << false;
        QTest::newRow("capitals") << QStringList{"--id", "Fraud", "--name", "Fraud"} << false;
        QTest::newRow("a hyphen") << QStringList{"--id", "fake-bank", "--name", "Fraud"} << false;
        QTest::newRow("41 characters") << QStringList{"--id", QString(41, 'a'), "--name", "Fraud"} << false;
        QTest::newRow("a name of 61") << QStringList{"--id", "fraud", "--name", QString(61, 'n')} << false;
        QTest::newRow("a tab in the name") << QStringList{"--id", "fraud", "--name", "Fr\taud"} << false;
        QTest::newRow("no name") << QStringList{"--id", "fraud"} << false;
        // clang-format on
    }
    // Each accepted row adds to the list for good, so every row compares with the list read just
    // before its command and not with a fixed one.
    void spamCategoryAdd()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, added);
        const auto listed = [&] {
            return parse(QString::fromUtf8(raw("GET /api/spam-categories HTTP/1.1\r\nHost: a\r\n\r\n").body))["data"];
        };
        const Json before = listed();
        const ServiceProcess::Result r = m_service.admin(QStringList{"spam-category-add"} + args);
        // Every refusal ends with exit code 1, the row with a missing option included.
        QVERIFY2(r.exitCode == (added ? 0 : 1), qPrintable(r.err));
        Json expected = before;
        if (!added) {
            QCOMPARE(listed(), expected);
            return;
        }
        // Relies on the order of args in the rows: index 1 holds the id and index 3 the name.
        const Json kept = {{"id", args[1].toStdString()}, {"name", args[3].toStdString()}};
        // A new category goes to the end of the list, so the order in which clients already show
        // the others does not change.
        expected.push_back(kept);
        QCOMPARE(listed(), expected);
        if (m_refusedVoter.isEmpty())
            m_refusedVoter = voter("Fi Voter");
        // The running service has to accept the new id at once. Voting goes by the id, while the
        // vote and the report show the name.
        const RawReply voted = api("report-number", numberForm("2079460305", args[1].toUtf8()), m_refusedVoter);
        QCOMPARE(voted.status, 200);
        QCOMPARE(parse(QString::fromUtf8(voted.body))["data"]["vote"],
                 Json({{"category", args[1].toStdString()}, {"name", args[3].toStdString()}}));
        // Both accepted rows vote on this number as the same person. The second vote replaces the
        // first, so the type shown is the category just added.
        QCOMPARE(lookup("2079460305")["spamType"], kept["name"]);
    }

    // An uploads folder moves into a PostgreSQL database once; SQLite keeps its files.
    void picturesImport()
    {
        // With SQLite the command has to refuse and say for which databases it is meant; the rest
        // of the test needs PostgreSQL.
        if (!m_service.database().startsWith("postgres")) {
            const auto r = m_service.admin({"pictures-import"});
            QCOMPARE(r.exitCode, 1);
            QVERIFY2(r.err.contains("pictures-import is for PostgreSQL databases"), qPrintable(r.err));
            return;
        }
        const std::string database = m_service.database().toStdString();
        // Both names have the form the service gives to pictures. The first gets a file in the
        // folder, the second is named by a user only and so has to be reported as missing.
        const QString kept = QString(32, 'e') + ".png", lost = QString(32, 'f') + ".jpg";
        QVERIFY(!m_service.createUser(QStringLiteral("Ed Example")).isEmpty());
        QVERIFY(!m_service.createUser(QStringLiteral("Fi Example")).isEmpty());
        // Sets the state from before an import: the user's row names a picture whose bytes are not
        // in the database yet.
        testdb::query(database,
                      ("UPDATE users SET picture = '" + kept + "' WHERE display_name = 'Ed Example'").toStdString());
        testdb::query(database,
                      ("UPDATE users SET picture = '" + lost + "' WHERE display_name = 'Fi Example'").toStdString());
        QTemporaryDir folder;
        QFile picture(imageFile("import.png", "PNG"));
        QVERIFY(picture.open(QIODevice::ReadOnly));
        const QByteArray bytes = picture.readAll();
        QVERIFY(QFile::copy(picture.fileName(), folder.filePath(kept)));

        const QRegularExpression summary("Imported (\\d+) pictures; (\\d+) were kept already; (\\d+) missing\\.");
        const auto first = m_service.admin({"pictures-import", "--uploads", folder.path()});
        QCOMPARE(first.exitCode, 1); // one is missing, and named
        QVERIFY2(first.err.contains(lost + ": not in the folder"), qPrintable(first.err));
        // The number of pictures kept already depends on what earlier tests uploaded, so only
        // imported and missing are compared with fixed values here.
        const auto counts = summary.match(first.err);
        QVERIFY2(counts.hasMatch(), qPrintable(first.err));
        QCOMPARE(counts.captured(1), QStringLiteral("1"));
        QCOMPARE(counts.captured(3), QStringLiteral("1"));
        QCOMPARE(download(QUrl(m_service.baseUrl().toString() + "/media/" + kept)).body, bytes);

        const auto again = summary.match(m_service.admin({"pictures-import", "--uploads", folder.path()}).err);
        QVERIFY(again.hasMatch());
        QCOMPARE(again.captured(1), QStringLiteral("0"));
        // On the second run the picture imported before counts as kept, so that number is one
        // higher and nothing is imported again.
        QCOMPARE(again.captured(2).toInt(), counts.captured(2).toInt() + 1);
        QCOMPARE(download(QUrl(m_service.baseUrl().toString() + "/media/" + lost)).status, 404);
        // Clears the two names again, so that no profile refers to a picture made up here once the
        // test is over.
        testdb::query(database, "UPDATE users SET picture = NULL WHERE display_name IN ('Ed Example', 'Fi Example')");
    }

    // Rows starting with "TOKEN:" hold an operation and a body instead of a request. The test
    // turns them into one that carries B's token, since those operations would otherwise answer
    // 401 before looking at the body.
    void malformedRequests_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        const QByteArray form = "application/x-www-form-urlencoded";
        const QByteArray json = "application/json";
        QTest::newRow("unknown route") << QByteArray("GET /api/nothing HTTP/1.1\r\nHost: a\r\n\r\n") << 404;
        QTest::newRow("wrong method") << QByteArray("GET /api/check-phone-number HTTP/1.1\r\nHost: a\r\n\r\n") << 405;
        QTest::newRow("missing field") << rawPost("/api/check-phone-number", form, "country_code=GB") << 400;
        QTest::newRow("malformed escape") << rawPost("/api/check-version", form, "version=1.%G1") << 400;
        QTest::newRow("version not numbers") << rawPost("/api/check-version", form, "version=latest") << 400;
        QTest::newRow("form where JSON is taken") << rawPost("/api/check-email", form, "email=a@b.c") << 415;
        QTest::newRow("JSON not an object") << rawPost("/api/check-email", json, "[\"a@b.c\"]") << 400;
        QTest::newRow("JSON not JSON") << rawPost("/api/check-email", json, "{\"email\":") << 400;
        // 500 nested arrays, correctly closed: the refusal is for the depth, and the parser must
        // not go down without limit.
        QTest::newRow("JSON too deep") << rawPost("/api/check-email", json, QByteArray(500, '[') + QByteArray(500, ']')) << 400;
        QTest::newRow("email not a text") << rawPost("/api/check-email", json, "{\"email\":5}") << 400;
        QTest::newRow("oversized body") << rawPost("/api/check-version", form, "version=1.1&pad=" + QByteArray(70000, 'a')) << 413;
        QTest::newRow("oversized header") << QByteArray("GET /api/list-country-codes HTTP/1.1\r\nX-Pad: " + QByteArray(9000, 'a') + "\r\n\r\n") << 431;
        QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << 400;
        QTest::newRow("invalid UTF-8 name") << QByteArray("TOKEN:update-customer-name:customer_name=%FF%FE") << 400;
        // %00 decodes to a zero byte inside the name, which has to be refused and not cut the name
        // short at "A".
        QTest::newRow("NUL in a name") << QByteArray("TOKEN:update-customer-name:customer_name=A%00B") << 400;
        QTest::newRow("multipart without its end") << QByteArray("TOKEN:update-profile:--b\r\ncontent-disposition: form-data; name=\"profile_image\"; filename=\"a.png\"\r\n\r\nabc") << 400;
        QTest::newRow("multipart without the file part") << QByteArray("TOKEN:update-profile:--b\r\ncontent-disposition: form-data; name=\"other\"\r\n\r\nabc\r\n--b--\r\n") << 400;
        // clang-format on
    }
    void malformedRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        if (request.startsWith("TOKEN:")) {
            const QList<QByteArray> parts = request.split(':');
            const QByteArray operation = parts[1];
            // The body is taken by position because it may contain colons itself, as the multipart
            // rows do. "TOKEN:" has 6 characters and one colon follows the operation, so for
            // update-profile, 14 characters long, the body starts at 21.
            const QByteArray body = request.mid(7 + operation.size());
            const QByteArray type =
                operation == "update-profile" ? "multipart/form-data; boundary=b" : "application/x-www-form-urlencoded";
            request = rawPost("/api/" + operation, type, body, "Authorization: Token " + m_tokenB.toLatin1() + "\r\n");
        }
        // B's profile is read before and after the request, so a request that is refused but still
        // changes something is found.
        const Json before = profile(m_tokenB).reply["data"];
        const RawReply r = raw(request);
        QCOMPARE(r.status, status);
        // Even bytes that are not HTTP are answered with a JSON refusal in the same form as any
        // other error.
        QVERIFY2(r.headers.contains("application/json; charset=utf-8"), r.headers.constData());
        const Json reply = parse(QString::fromUtf8(r.body));
        QCOMPARE(reply["success"], Json("0"));
        QVERIFY(!textForm(reply["message"]).isEmpty());
        // HTTP requires a 405 to list the methods that the route does take.
        if (status == 405)
            QVERIFY(r.headers.contains("Allow: POST"));
        QCOMPARE(profile(m_tokenB).reply["data"], before);
    }

    // Requests whose end or authority two readers of one stream could see differently: 400, and the
    // connection closes, so that nothing sent after them is taken as a request of its own.
    void ambiguousFramingClosesTheConnection_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("header");
        // A complete and valid request that is placed behind each ambiguous one. If the service
        // went on reading, it would answer this one too and the answer would show up in the body.
        const QByteArray smuggled = "GET /api/list-country-codes HTTP/1.1\r\nHost: a\r\n\r\n";
        const std::pair<const char *, QByteArray> codings[] = {{"gzip", "gzip"},
                                                               {"xchunked", "xchunked"},
                                                               {"chunked, identity", "chunked, identity"},
                                                               {"chunked, then gzip", "chunked\r\nTransfer-Encoding: gzip"}};
        // In each coding chunked is missing or is not the last one, so the length of the body
        // cannot be determined. The last entry spreads its codings over two header lines, which
        // count as one list.
        for (const auto &[name, coding] : codings)
            QTest::addRow("Transfer-Encoding: %s", name) << "POST /api/check-version HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
                                                                 + coding + "\r\n\r\n" + smuggled;
        QTest::newRow("no Host") << "GET /api/list-country-codes HTTP/1.1\r\n\r\n" + smuggled;
        QTest::newRow("two Hosts") << "GET /api/list-country-codes HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled;
        // clang-format on
    }
    void ambiguousFramingClosesTheConnection()
    {
        QFETCH(QByteArray, header);
        // Reads until the service closes, since stopping after the first answer would hide a
        // second one and would not show whether the connection was ended.
        const RawReply r = raw(header, 10000, true);
        QCOMPARE(r.status, 400);
        QVERIFY(!parse(QString::fromUtf8(r.body))["message"].get<std::string>().empty());
        // raw() puts everything after the first head into body, so a second status line would be
        // visible here.
        QVERIFY2(!r.body.contains("HTTP/1.1"), "what followed was answered as a request");
        QVERIFY2(r.closed, "the connection stayed open");
    }

    // HEAD is GET without the body, on every route that takes GET; the next answer follows at once.
    void headIsGetWithoutItsBody_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("a GET route") << QByteArray("/api/list-country-codes") << 200;
        QTest::newRow("a POST route") << QByteArray("/api/check-phone-number") << 405;
        QTest::newRow("no such route") << QByteArray("/api/nothing") << 404;
        // clang-format on
    }
    void headIsGetWithoutItsBody()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        // A second request that is recognisable by its 404. Its "Connection: close" makes the
        // service end the connection, so the read returns before its deadline.
        const QByteArray next = "GET /api/nothing-either HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
        const RawReply r = raw("HEAD " + path + " HTTP/1.1\r\nHost: a\r\n\r\n" + next, 10000, true);
        QCOMPARE(r.status, status);
        QVERIFY(r.closed);
        if (status == 200) {
            const RawReply get = raw("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
            // HEAD has to announce the length that GET really sends, so it is compared with the
            // body of a GET on the same path.
            QVERIFY(r.headers.contains("Content-Length: " + QByteArray::number(get.body.size())));
        }
        // No body: what follows the head is the answer to the next request.
        QVERIFY2(r.body.startsWith("HTTP/1.1 404"), r.body.left(80).constData());
        if (status == 405)
            QVERIFY(r.headers.contains("Allow: POST"));
    }

    // The rows stop at three stages: before the first byte, inside the head and inside the body.
    // Each has to run into a time limit of its own accord.
    void silentClientsAreDisconnected_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("half a header") << QByteArray("POST /api/check-version HTTP/1.1\r\nHost: a\r\n");
        // Content-Length still says 11 for "version=1.1", but the last three bytes are cut off, so
        // the service waits for a rest that never comes.
        QTest::newRow("half a body") << rawPost("/api/check-version", "application/x-www-form-urlencoded", "version=1.1").chopped(3);
        // clang-format on
    }
    void silentClientsAreDisconnected()
    {
        QFETCH(QByteArray, sent);
        QElapsedTimer timer;
        timer.start();
        // 15 seconds are far more than the limit of 1.5 seconds, so this returns early only when
        // the service closes the connection.
        const RawReply r = raw(sent, 15000);
        QVERIFY2(r.closed, "the service kept a silent connection open");
        QVERIFY(timer.elapsed() >= 1000); // not before its time limit (1.5 s here)
        // The connection is closed without any answer, not with an error status.
        QCOMPARE(r.status, 0);
    }

    void keepAliveServesSeveralRequests()
    {
        const QByteArray one = "GET /api/list-country-codes HTTP/1.1\r\nHost: a\r\n\r\n";
        // Both requests go out in one write, and raw() returns after the first complete answer.
        // The connection must not have been closed by then.
        const RawReply r = raw(one + rawPost("/api/check-version", "application/x-www-form-urlencoded", "version=1.1"));
        QCOMPARE(r.status, 200);
        QVERIFY(!r.closed);
    }

    // What a load balancer asks: no token; 200 while the database answers, 503 within the time
    // limit when it does not, and a body that says nothing more.
    void healthFollowsTheDatabase()
    {
        const QByteArray ask = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
        RawReply r = raw(ask);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray(R"({"status":"ok"})"));
        QVERIFY(r.headers.contains("Cache-Control: no-store"));
        QCOMPARE(raw(rawPost("/healthz", "text/plain", "x")).status, 405);
        // The log is read from another process and may lag behind the answer, so the check is
        // repeated until the line appears.
        QTRY_VERIFY(m_service.logLines().contains(QRegularExpression("^127\\.0\\.0\\.1 GET /healthz 200 .*")));
        if (!m_service.database().startsWith("postgres"))
            return; // a database file this process holds open cannot go away
        const std::string setting = m_service.database().toStdString();
        const std::string name = testdb::query(setting, "SELECT current_database()");
        // Goes through a connection to the server and not to the database itself, so the command
        // does not end its own connection.
        const auto endConnections = [&] {
            testdb::query(testdb::postgresServer(),
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1", {name});
        };
        // Counts the service's complaints about the database, so the steps below can show how many
        // outages were noticed and not merely that there was one.
        const auto failures = [&] {
            return m_service.logLines().filter("rovuder-service: health check: the database did not answer").size();
        };
        const auto nextAnswer = [&] { return raw(ask).status; };

        // A restarted server ends every connection: the next check uses a new one.
        endConnections();
        // The first check after the cut must already succeed. A connection that the server ended
        // is replaced silently and is not logged as a failure.
        QCOMPARE(nextAnswer(), 200);
        QCOMPARE(failures(), 0);

        // A server that stops answering (its process for the check halted): every check that
        // comes meanwhile gets 503 within the limit, from one question to the database.
        const int pid = std::stoi(
            testdb::query(setting, "SELECT pid FROM pg_stat_activity WHERE datname = $1 AND application_name = $2",
                          {name, "rovuder-service-health"}));
        // The server process still exists but no longer answers, unlike a closed connection, which
        // is noticed at once. This needs a server on the same machine whose processes the test may
        // signal.
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        QNetworkAccessManager network;
        QList<QNetworkReply *> replies;
        QElapsedTimer timer;
        timer.start();
        // Three checks are sent without waiting in between, so they reach the service while the
        // first question to the database is still open.
        for (int i = 0; i < 3; ++i) {
            QNetworkRequest request(QUrl(m_service.baseUrl().toString() + "/healthz"));
            request.setSslConfiguration(m_client->tlsConfiguration().get());
            replies << network.get(request);
        }
        const bool finished = QTest::qWaitFor(
            [&] { return std::all_of(replies.cbegin(), replies.cend(), [](auto *r) { return r->isFinished(); }); },
            10000);
        // Measured before the process is let go on, and nothing that can end the test stands
        // between the halt and the continue signal. A failed check returns from the function and
        // would leave the server process halted.
        const qint64 elapsed = timer.elapsed();
        ::kill(pid, SIGCONT);
        QVERIFY(finished);
        for (QNetworkReply *r : std::as_const(replies)) {
            QCOMPARE(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
            QCOMPARE(r->readAll(), QByteArray(R"({"status":"unavailable"})"));
        }
        qDeleteAll(replies);
        // The service's time limit is 1.5 seconds. Three questions one after another would take
        // 4.5 seconds, so staying under 3 shows that the checks shared one.
        QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
        // Three refused checks leave one log line, as they belong to one failure.
        QTRY_COMPARE(failures(), 1);
        QCOMPARE(nextAnswer(), 200);

        // A database that is gone: its connections ended and new ones refused.
        const auto allow = [&](bool allowed) {
            // The name is joined into the text because ALTER DATABASE takes no parameters.
            testdb::query(testdb::postgresServer(),
                          "ALTER DATABASE " + name + " ALLOW_CONNECTIONS " + (allowed ? "true" : "false"));
        };
        // New connections are forbidden first and the existing ones ended afterwards; the other
        // way round the service could connect again in between.
        allow(false);
        endConnections();
        // The answer is kept and the database opened again before it is compared, because a
        // failing comparison leaves the function and would shut later tests out of the database.
        const int refused = nextAnswer();
        allow(true);
        QCOMPARE(refused, 503);
        QTRY_COMPARE(failures(), 2);
        QCOMPARE(nextAnswer(), 200);
        QVERIFY(profile(m_tokenA).ok); // the pool's connections came back too
    }

    void logsNameRoutesNeverSecrets()
    {
        // Looks at the log of everything that ran before, so it only works after the tests above
        // and not when it is started alone.
        QVERIFY(QTest::qWaitFor([&] { return m_service.logLines().size() > 20; }, 10000));
        const QStringList lines = m_service.logLines();
        // The form of a request line: client address, method, route, status and the time in
        // milliseconds with two decimals. The word HELLO comes from the "not HTTP" row, and "-"
        // stands where there was no method or route.
        static const QRegularExpression shape(QStringLiteral(
            "^127\\.0\\.0\\.1 (GET|HEAD|POST|PUT|DELETE|HELLO|-) (/api/[a-z-]+|/media/\\*|\\S+|-) \\d{3} \\d+\\.\\d\\d ms$"));
        int requests = 0;
        for (const QString &line : lines) {
            for (const QString &token : m_allTokens)
                QVERIFY2(!line.contains(token), "a token reached the log");
            // Picture names are replaced by "*" in the log, since whoever knows the name can load
            // the picture without a token.
            QVERIFY2(!line.contains(QRegularExpression("/media/[0-9a-f]{8}")), qPrintable(line));
            // The service's own messages have no request form. They are skipped only here, after
            // the checks for tokens and picture names, which apply to them too.
            if (line.startsWith("rovuder-service"))
                continue;
            QVERIFY2(shape.match(line).hasMatch(), qPrintable(line));
            ++requests;
        }
        // These two lines make sure that the sensitive cases were really logged: a picture that
        // was served, and an upload refused for its size.
        QVERIFY(lines.contains(QRegularExpression("^127\\.0\\.0\\.1 GET /media/\\* 200 .*")));
        QVERIFY(lines.contains(QRegularExpression("^127\\.0\\.0\\.1 POST /api/update-profile 413 .*")));
        QVERIFY(requests > 20);
    }

    // A handler whose storage fails answers 500 and says why in the service's log, as one that
    // fails on the I/O thread does. SQLite only: another program holds the write lock past the
    // service's busy time limit.
    void aFailingStoreIsA500AndALogLine()
    {
        if (m_service.database().startsWith("postgres"))
            QSKIP("the write lock is held through SQLite's own shell");
        const std::string name = profile(m_tokenA).reply["data"]["customer_name"].get<std::string>();
        const auto failures = [&] { return m_service.logLines().filter("rovuder-service: request failed: "); };
        // Earlier failures may be in the log already, so the test waits for one more than this
        // count.
        const qsizetype failedBefore = failures().size();
        QProcess shell;
        // The lock has to be held by another process, so the sqlite3 shell is needed on the
        // machine that runs the tests.
        shell.start("sqlite3", {m_service.database()});
        QVERIFY(shell.waitForStarted());
        // The shell stops at an error, so "held" means the lock is.
        shell.write(".bail on\n.timeout 5000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n");
        // The request must not go out before the lock is taken, or the update could succeed. The
        // shell prints the word only once its transaction has begun.
        QVERIFY(QTest::qWaitFor([&] { return shell.readAllStandardOutput().contains("held"); }, 10000));

        useToken(m_tokenA);
        const ServiceResponse locked =
            await([&](auto done) { m_client->updateCustomerName("Ada Locked Out", this, done); });
        QCOMPARE(locked.status, 500);
        // The client gets a general sentence only; the reason, that the database is locked, is
        // looked for in the log two lines below.
        QVERIFY2(locked.body.contains("The service failed to handle the request."), qPrintable(locked.body));
        QVERIFY(QTest::qWaitFor([&] { return failures().size() == failedBefore + 1; }, 5000));
        QVERIFY2(failures().last().contains("locked"), qPrintable(failures().last()));

        // Gives the lock back without any change to the database, and then ends the shell so that
        // its exit code can show that no statement failed.
        shell.write("ROLLBACK;\n.quit\n");
        QVERIFY(shell.waitForFinished(5000));
        QCOMPARE(shell.exitCode(), 0);
        // The refused name must not have been stored later, after the lock was released.
        QCOMPARE(profile(m_tokenA).reply["data"]["customer_name"].get<std::string>(), name);
        // Shows that the service can write again after the failure, and leaves A with the name
        // "Ada Example".
        QCOMPARE(await([&](auto done) { m_client->updateCustomerName("Ada Example", this, done); }).status, 200);
    }

    // Restarts the service; what follows makes users and files of its own.
    void restartKeepsEveryProfile()
    {
        useToken(m_tokenA);
        QCOMPARE(await([&](auto done) { m_client->updateCustomerName("Ada Restarted", this, done); }).status, 200);
        const ProfileResult before = profile(m_tokenA);
        // Only the path is kept, since the full address also contains the service's port and is
        // made anew by the service after the restart.
        const QString picture =
            QUrl(QString::fromStdString(before.reply["data"]["profile_image"].get<std::string>())).path();
        QVERIFY(!picture.isEmpty());
        const Json bBefore = profile(m_tokenB).reply["data"];

        m_service.stop();
        QVERIFY(m_service.logLines().contains("rovuder-service stopped"));
        // What a crash between writing a picture and recording it would leave behind.
        const QString uploads = m_service.dataDir() + "/uploads/";
        bytesFile("stray", "x");
        // Left by a writer that is gone: removed at start, however new. Locked by a writer that
        // is still at work (another instance's upload): kept.
        const QString leftPicture = uploads + QString(32, 'a') + ".png";
        const QString leftPart = uploads + "." + QString(32, 'b') + ".jpg.part";
        const QString newPicture = QString(32, 'c') + ".png", newPart = "." + QString(32, 'd') + ".png.part";
        // Four copies of the same stray file: a picture and a temporary file that nobody holds,
        // and one of each that will be locked. No profile names any of them.
        for (const QString &file : {leftPicture, leftPart, uploads + newPicture, uploads + newPart})
            QVERIFY(QFile::copy(m_files.filePath("stray"), file));
        // Keeps the files open, and with them their locks, until the service has started; a lock
        // of this kind ends when its file is closed.
        std::vector<std::unique_ptr<QFile>> writers;
        for (const QString &file : {uploads + newPicture, uploads + newPart}) {
            writers.push_back(std::make_unique<QFile>(file));
            QVERIFY(writers.back()->open(QIODevice::ReadWrite));
            // Zeroed first, so that start and length 0 cover the whole file and l_pid is 0, as
            // this kind of lock demands. A write lock also needs a file opened for writing, hence
            // ReadWrite above.
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // An F_OFD_SETLK lock belongs to the open file and not to the process, so it ends only
            // with this very QFile. The call does not wait and fails at once if somebody else
            // holds a lock.
            QCOMPARE(::fcntl(writers.back()->handle(), F_OFD_SETLK, &lock), 0);
        }
        // The start has to happen while the locks are held, because it is then that the service
        // sweeps its folder.
        QVERIFY2(m_service.start(), qPrintable(m_service.lastOutput()));
        writers.clear();
        // The client before the restart was built with the old address, so a new one is made.
        startClient();

        const ProfileResult after = profile(m_tokenA);
        QVERIFY2(after.ok, qPrintable(after.error));
        QCOMPARE(after.reply["data"]["customer_name"].get<std::string>(), std::string("Ada Restarted"));
        const QUrl url(QString::fromStdString(after.reply["data"]["profile_image"].get<std::string>()));
        QCOMPARE(url.path(), picture);
        QCOMPARE(download(url).status, 200);
        QCOMPARE(profile(m_tokenB).reply["data"], bBefore);
        QStringList kept = QDir(uploads).entryList(QDir::Files | QDir::Hidden);
        kept.sort();
        // What the folder may contain afterwards: A's picture and the two files that were locked.
        // B's picture is added below if B has one.
        QStringList inUse{url.fileName(), newPicture, newPart};
        if (bBefore["profile_image"].is_string()) {
            const QUrl other(QString::fromStdString(bBefore["profile_image"].get<std::string>()));
            inUse << other.fileName();
            if (!kept.contains(other.fileName())) { // kept in the database, copied on the first request
                QCOMPARE(download(other).status, 200);
                kept = QDir(uploads).entryList(QDir::Files | QDir::Hidden);
                kept.sort();
            }
        }
        inUse.sort();
        // Compares the whole folder, so both a leftover that stayed and a file removed by mistake
        // are found. Both lists are sorted, as their order does not matter.
        QCOMPARE(kept, inUse);
        // The file is in the folder but no profile refers to it, and a file alone is not enough to
        // be served.
        QCOMPARE(download(QUrl(m_service.baseUrl().toString() + "/media/" + newPicture)).status, 404); // not in use
    }

    // Two instances on one database, as behind a load balancer: what one records, the other
    // serves at once. On SQLite they share the uploads folder (one machine); on PostgreSQL they
    // share nothing else, as on two machines.
    void instancesShareOneDatabase()
    {
        const QString token = m_service.createUser(QStringLiteral("Di Example"));
        QVERIFY(!token.isEmpty());
        m_allTokens << token;
        const bool postgres = m_service.database().startsWith("postgres");
        // The second instance gets the first one's database by setting; the uploads folder is
        // added for SQLite only.
        QStringList settings{"--database", m_service.database(), "--request-timeout-ms", "1500", "--home-region", "GB"};
        if (!postgres)
            settings << "--uploads" << m_service.uploadsDir();
        ServiceProcess other{settings};
        QVERIFY2(other.start(), qPrintable(other.lastOutput()));
        // Both clients take their token from m_tokens, so one useToken() sets the user for both.
        ServiceClient otherClient(ServiceClient::Settings{other.baseUrl(), other.caFile()}, &m_tokens);
        // The counterpart of profile() for the second client, except that it does not choose a
        // token. A time-out gives a null Json.
        auto otherProfile = [&] {
            std::optional<ProfileResult> result;
            otherClient.fetchProfileData(this, [&](const ProfileResult &r) { result = r; });
            return QTest::qWaitFor([&] { return result.has_value(); }, 20000) ? result->reply["data"] : Json();
        };

        useToken(token);
        // Each change is written through one instance and read through the other, in both
        // directions, so neither may answer from a copy of its own.
        QCOMPARE(await([&](auto done) { otherClient.updateCustomerName("Di Elsewhere", this, done); }).status, 200);
        QCOMPARE(profile(token).reply["data"]["customer_name"], Json("Di Elsewhere"));
        useToken(token);
        QCOMPARE(await([&](auto done) { m_client->updateCustomerName("Di Here", this, done); }).status, 200);
        useToken(token);
        QCOMPARE(otherProfile()["customer_name"], Json("Di Here"));

        // A picture uploaded to one instance is published and served by the other.
        useToken(token);
        const ServiceResponse here =
            await([&](auto done) { m_client->updateProfile(imageFile("shared.png", "PNG"), this, done); });
        QCOMPARE(here.status, 200);
        const QUrl hereUrl(QString::fromStdString(parse(here.body)["data"]["profile_image"].get<std::string>()));
        useToken(token);
        const QUrl thereUrl(QString::fromStdString(otherProfile()["profile_image"].get<std::string>()));
        // The path is shared, but each instance puts its own port into the address it hands out,
        // so a client stays with the instance it asked.
        QCOMPARE(thereUrl.path(), hereUrl.path());
        QCOMPARE(thereUrl.port(), other.baseUrl().port());
        QFile original(m_files.filePath("shared.png"));
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray originalBytes = original.readAll();
        // On PostgreSQL the second instance has no access to the first one's folder, so these
        // bytes must have come through the database.
        QCOMPARE(download(thereUrl).body, originalBytes);
        QCOMPARE(download(hereUrl).body, originalBytes);
        if (postgres)
            QVERIFY(other.uploadsDir() != m_service.uploadsDir());

        // Replaced through the other: the first stops serving the old file and serves the new one.
        useToken(token);
        const ServiceResponse there =
            await([&](auto done) { otherClient.updateProfile(imageFile("shared.jpg", "JPEG"), this, done); });
        QCOMPARE(there.status, 200);
        const QString newPath =
            QUrl(QString::fromStdString(parse(there.body)["data"]["profile_image"].get<std::string>())).path();
        // Both instances have to give up the replaced picture, the one that did not handle the
        // upload included, even if it still had a file for it.
        QCOMPARE(download(hereUrl).status, 404);
        QCOMPARE(download(thereUrl).status, 404);
        QVERIFY(!QFile::exists(other.uploadsDir() + "/" + hereUrl.fileName()));
        if (postgres) {
            // The replaced picture's bytes must also be gone from the table, not only the
            // reference in the profile.
            QCOMPARE(testdb::query(
                         m_service.database().toStdString(),
                         ("SELECT COUNT(*) FROM pictures WHERE name = '" + hereUrl.fileName() + "'").toStdString()),
                     "0");
        }
        // The new picture was uploaded through the other instance, so its address names that one.
        // The path is put on the first instance's address to ask there.
        QUrl newHere = m_service.baseUrl();
        newHere.setPath(newPath);
        QCOMPARE(download(newHere).headers, QByteArray("image/jpeg"));
        useToken(token);
        QCOMPARE(QUrl(QString::fromStdString(profile(token).reply["data"]["profile_image"].get<std::string>())).path(),
                 newPath);
        other.stop();
    }
};

// Runs the class with an event loop but no graphical platform, so it works without a display.
// QImage, which makes the test pictures, does not need one.
QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
