/*
 * Drives a service client against a scripted HTTPS server inside the same process and checks what
 * goes over the wire and what comes back to the caller. A test scripts replies by path, starts a
 * call through a helper that spins the event loop until the completion arrives, then compares the
 * outcome with the requests the server recorded. The client, server, token store and preferences
 * are shared through the base class and set up before every test or data row, so request counts
 * begin at zero. Since client and server share one thread, nothing moves unless the loop runs.
 * Claims that nothing was sent are therefore made after a later call has completed.
 */
#include "core/multipartbody.h"
#include "core/serviceclient.h"
#include "core/startgate.h"
#include "scriptedtokenstore.h"
#include "servicefixture.h"
#include "temppreferences.h"

#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace rovuder;
using Outcome = ScriptedTokenStore::Outcome;

class TestServiceClient : public ServiceTest
{
    Q_OBJECT

    void useToken(const QString &token)
    {
        // The store answers from this pair: the outcome says how a read ends, and the value is the
        // token when it is Found. Tests that need another ending set the two fields directly.
        tokens->outcome = Outcome::Found;
        tokens->value = token;
    }

    // Turns a callback operation into a plain return value by running the event loop until the
    // completion has filled the optional. On timeout the result has ok false and status -1, so a
    // test that checks ok fails with "no completion" instead of hanging.
    ServiceResponse await(const std::function<void(ServiceClient::Done)> &start, int timeoutMs = 10000)
    {
        std::optional<ServiceResponse> response;
        start([&](const ServiceResponse &r) { response = r; });
        if (!QTest::qWaitFor([&] { return response.has_value(); }, timeoutMs))
            return {false, -1, {}, QStringLiteral("no completion")};
        return *response;
    }

    // The profile call completes with a type of its own, so it cannot go through await() directly.
    ProfileResult awaitProfile()
    {
        std::optional<ProfileResult> result;
        client->fetchProfileData(this, [&](const ProfileResult &r) { result = r; });
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
            return {false, {}, QStringLiteral("no completion")};
        return *result;
    }

    // Runs each of the seven operations once.
    void runAllOperations(const QString &upload)
    {
        // Wraps the profile completion in the general response type. The success it reports is
        // made up: the caller needs to know only that the call ended, and then reads the server's
        // records. Each call is awaited before the next starts, which makes the order of recorded
        // requests predictable.
        await([&](auto done) {
            client->fetchProfileData(this, [done](const ProfileResult &) { done({true, 0, {}, {}}); });
        });
        await([&](auto done) { client->updateCustomerName("n", this, done); });
        // The path must name a readable picture, because a missing file ends the call before a
        // request is made and the count of seven would not be reached.
        await([&](auto done) { client->updateProfile(upload, this, done); });
        await([&](auto done) { client->listCountryCodes(this, done); });
        await([&](auto done) { client->checkPhoneNumber("44", "1", this, done); });
        await([&](auto done) { client->checkEmail("a@b.c", this, done); });
        await([&](auto done) { client->checkVersion("1.1", this, done); });
    }

    // A call that needs nothing, made now and answered: anything the client set off before has
    // had its turn.
    bool aLaterCallCompletes()
    {
        // The version check reads no token and no file, so it depends on nothing a test may have
        // broken. It adds one request of its own to the server's list, which callers must allow
        // for in their counts.
        return await([&](auto done) { client->checkVersion("1.1", this, done); }).ok;
    }

    // Writes a small single-colour picture. The format is given outright, so it does not depend on
    // the file name's ending. The path comes back for use in the same expression.
    static QString writeImage(const QString &path, const char *format)
    {
        QImage image(8, 6, QImage::Format_RGB32);
        image.fill(QColor("#2196F3"));
        image.save(path, format);
        return path;
    }

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row. Every operation gets a plain
    // success reply here, and a test that needs another one calls on() again for the same path.
    void init()
    {
        startService();
        service->on("/api/get-profile", jsonReply(200, R"({"success":"1","data":{"customer_name":"Blue Sky"}})"));
        for (const char *path : {"/api/update-customer-name", "/api/update-profile", "/api/list-country-codes",
                                 "/api/check-phone-number", "/api/check-email", "/api/check-version"})
            service->on(path, jsonReply(200, R"({"success":"1"})"));
    }
    void cleanup() { stopService(); }

    // The operation column packs the call and its arguments into one text, "kind:argument", which
    // the test takes apart again. An empty content type stands for a request that carries no such
    // header.
    void wireBytes_data()
    {
        // clang-format off
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        const QByteArray form = "application/x-www-form-urlencoded; charset=utf-8";
        // Form encoding writes a space as "+" and must escape "&", which would otherwise start a
        // new field: "Blue Sky & Sea" becomes "Blue+Sky+%26+Sea".
        QTest::newRow("name with space and &") << "name:Blue Sky & Sea" << QByteArray("POST") << QByteArray("/api/update-customer-name") << form << QByteArray("customer_name=Blue+Sky+%26+Sea");
        // Text is turned into UTF-8 first and then escaped byte by byte, so the single letter "ë"
        // gives the two escapes %C3%AB.
        QTest::newRow("name outside ASCII") << "name:Zoë Ørsted" << QByteArray("POST") << QByteArray("/api/update-customer-name") << form << QByteArray("customer_name=Zo%C3%AB+%C3%98rsted");
        // Letters, "-", "." and "_" pass unchanged, while "~" is escaped. A literal "+" has to
        // become %2B, since a bare one would be read back as a space.
        QTest::newRow("name with unreserved and reserved") << "name:a-b.c_d~e/f+g=h" << QByteArray("POST") << QByteArray("/api/update-customer-name") << form << QByteArray("customer_name=a-b.c_d~e%2Ff%2Bg%3Dh");
        QTest::newRow("empty name") << "name:" << QByteArray("POST") << QByteArray("/api/update-customer-name") << form << QByteArray("customer_name=");
        // The bar separates the two arguments of this call: "GB" is the country code and "07700
        // 900123" the number.
        QTest::newRow("phone") << "phone:GB|07700 900123" << QByteArray("POST") << QByteArray("/api/check-phone-number") << form << QByteArray("country_code=GB&phone_number=07700+900123");
        QTest::newRow("version") << "version:1.1" << QByteArray("POST") << QByteArray("/api/check-version") << form << QByteArray("version=1.1");
        QTest::newRow("email") << "email:zoë@exämple.com" << QByteArray("POST") << QByteArray("/api/check-email") << QByteArray("application/json; charset=utf-8") << QByteArray("{\"email\":\"zo\xc3\xab@ex\xc3\xa4mple.com\"}");
        QTest::newRow("email with quote") << "email:a\"b@c.d" << QByteArray("POST") << QByteArray("/api/check-email") << QByteArray("application/json; charset=utf-8") << QByteArray("{\"email\":\"a\\\"b@c.d\"}");
        QTest::newRow("country codes") << "codes:" << QByteArray("GET") << QByteArray("/api/list-country-codes") << QByteArray() << QByteArray();
        QTest::newRow("profile") << "profile:" << QByteArray("GET") << QByteArray("/api/get-profile") << QByteArray() << QByteArray();
        // clang-format on
    }
    void wireBytes()
    {
        QFETCH(QString, operation);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        useToken("tok-123");
        const QString kind = operation.section(':', 0, 0);
        // Takes everything after the first colon, so "name:" gives an empty argument and a colon
        // inside an argument would survive.
        const QString arg = operation.section(':', 1);
        const ServiceResponse r = await([&](ServiceClient::Done done) {
            if (kind == "name")
                client->updateCustomerName(arg, this, done);
            else if (kind == "phone")
                client->checkPhoneNumber(arg.section('|', 0, 0), arg.section('|', 1), this, done);
            else if (kind == "version")
                client->checkVersion(arg, this, done);
            else if (kind == "email")
                client->checkEmail(arg, this, done);
            else if (kind == "codes")
                client->listCountryCodes(this, done);
            else
                client->fetchProfileData(this, [done](const ProfileResult &p) { done({p.ok, 200, {}, p.error}); });
        });
        QVERIFY2(r.ok, qPrintable(r.error));
        // Exactly one request, which also makes first() below the one under test.
        QCOMPARE(service->requests.size(), 1);
        const FakeService::Request &req = service->requests.first();
        QCOMPARE(req.method, method);
        QCOMPARE(req.path, path);
        QCOMPARE(req.body, body);
        // Presence is checked apart from the value, because comparing the text alone might not
        // tell a missing header from an empty one.
        QCOMPARE(req.hasHeader("content-type"), !contentType.isEmpty());
        QCOMPARE(req.header("content-type"), contentType);
        // The length counts encoded bytes, not characters.
        if (method == "POST")
            QCOMPARE(req.header("content-length"), QByteArray::number(body.size()));
        QCOMPARE(req.header("connection").toLower(), QByteArray("close"));
    }

    void tokenOnExactlyTheProfileOperations()
    {
        useToken("tok-123");
        const QString upload = writeImage(QDir::temp().filePath("rovuder-token-test.png"), "PNG");
        runAllOperations(upload);
        QCOMPARE(service->requests.size(), 7);
        QStringList withToken;
        for (const auto &req : service->requests) {
            if (req.hasHeader("authorization")) {
                QCOMPARE(req.header("authorization"), QByteArray("Token tok-123"));
                withToken << QString::fromLatin1(req.path);
            }
        }
        // The order is that of runAllOperations(), which waits for each call before making the
        // next.
        QCOMPARE(withToken, (QStringList{"/api/get-profile", "/api/update-customer-name", "/api/update-profile"}));
        // One read for each of the three calls that carry the token: the other four do not touch
        // the store, and the value is not kept from one call to the next.
        QCOMPARE(tokens->reads, 3);
    }

    void noTokenAnywhereSendsNoHeader()
    {
        // The preferences hold no token here either, so both sources come up empty. The calls must
        // still go out, only without the header.
        tokens->outcome = Outcome::NotFound;
        const QString upload = writeImage(QDir::temp().filePath("rovuder-token-test.png"), "PNG");
        runAllOperations(upload);
        QCOMPARE(service->requests.size(), 7);
        for (const auto &req : service->requests)
            QVERIFY2(!req.hasHeader("authorization"), req.path.constData());
    }

    void preferencesTokenWhenTheStoreHasNone_data()
    {
        // clang-format off
        QTest::addColumn<int>("outcome");
        QTest::newRow("store without the entry") << int(Outcome::NotFound);
        QTest::newRow("no credential store") << int(Outcome::NoStore);
        // clang-format on
    }
    void preferencesTokenWhenTheStoreHasNone()
    {
        QFETCH(int, outcome);
        tokens->outcome = Outcome(outcome);
        // The fallback token lives under this key in the preferences file, which has to be written
        // before the call looks for it.
        prefs->writeRaw(R"({"rovuder.token": "legacy-42"})");
        QVERIFY(awaitProfile().ok);
        QCOMPARE(service->requests.first().header("authorization"), QByteArray("Token legacy-42"));
    }

    void multipartUpload_data()
    {
        // clang-format off
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QByteArray>("sentName");
        QTest::newRow("png") << "me.png" << QByteArray("PNG") << QByteArray("me.png");
        QTest::newRow("jpeg") << "holiday photo.jpg" << QByteArray("JPEG") << QByteArray("holiday photo.jpg");
        // Quotes and line breaks would end the quoted file name or the header line early, so they
        // are escaped. A lone line feed and a CR LF pair both come out as %0D%0A.
        QTest::newRow("quote and line break") << "a\"b\nc\r\nd.png" << QByteArray("PNG") << QByteArray("a%22b%0D%0Ac%0D%0Ad.png");
        // clang-format on
    }
    void multipartUpload()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, format);
        QFETCH(QByteArray, sentName);
        useToken("tok-123");
        QTemporaryDir dir;
        const QString path = writeImage(dir.filePath(fileName), format.constData());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The expected body is built from the bytes on disk, so the upload has to send the file as
        // it stands, without encoding the picture anew.
        const QByteArray content = file.readAll();
        QVERIFY(!content.isEmpty());

        const ServiceResponse r = await([&](auto done) { client->updateProfile(path, this, done); });
        QVERIFY2(r.ok, qPrintable(r.error));
        const FakeService::Request &req = service->requests.first();
        const QByteArray type = req.header("content-type");
        QVERIFY(type.startsWith("multipart/form-data; boundary="));
        const QByteArray boundary = type.mid(int(strlen("multipart/form-data; boundary=")));
        // Seventy characters is the longest boundary multipart allows: a fixed prefix of 19 and a
        // random tail of 51, which the two checks below look at separately.
        QCOMPARE(boundary.size(), 70);
        QVERIFY(boundary.startsWith("rovuder-form-bound-"));
        QVERIFY(QRegularExpression("^[A-Za-z0-9+_.-]{51}$").match(QString::fromLatin1(boundary.mid(19))).hasMatch());
        // The whole body is compared byte for byte, so header order and letter case count too. The
        // CR LF after the content belongs to the closing delimiter and is not part of the file.
        const QByteArray expected = "--" + boundary
            + "\r\ncontent-type: application/octet-stream\r\n"
              "content-disposition: form-data; name=\"profile_image\"; filename=\""
            + sentName + "\"\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
        QCOMPARE(req.body, expected);
        QCOMPARE(req.header("content-length"), QByteArray::number(expected.size()));
        QCOMPARE(req.header("authorization"), QByteArray("Token tok-123"));
    }

    void boundariesDiffer()
    {
        QSet<QByteArray> seen;
        for (int i = 0; i < 50; ++i)
            seen.insert(MultipartBody::makeBoundary());
        // The set drops duplicates, so a size of 50 means that no two of the 50 boundaries were
        // equal.
        QCOMPARE(seen.size(), 50);
    }

    void fetchProfileDataOutcomes_data()
    {
        // clang-format off
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Holds a part of the message, not all of it, since the test looks for it with contains().
        QTest::addColumn<QString>("error");
        QTest::newRow("401") << 401 << QByteArray(R"({"success":"0"})") << "Failed to load profile data";
        // The body is not JSON, yet the expected error is the one for the status: the status is
        // judged before the body is parsed.
        QTest::newRow("500") << 500 << QByteArray("oops") << "Failed to load profile data";
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << "parse error";
        // Valid JSON is not enough. The top level must be an object, so an array ends in a type
        // error.
        QTest::newRow("an array") << 200 << QByteArray("[]") << "type error";
        // clang-format on
    }
    void fetchProfileDataOutcomes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        service->on("/api/get-profile", jsonReply(status, body));
        const ProfileResult result = awaitProfile();
        QVERIFY(!result.ok);
        QVERIFY2(result.error.contains(error), qPrintable(result.error));
    }

    void fetchProfileDataKeepsTheReply()
    {
        service->on("/api/get-profile",
                    jsonReply(200, R"({"success":"1","data":{"z":1,"customer_name":"Zoë","n":12.0}})"));
        const ProfileResult result = awaitProfile();
        QVERIFY2(result.ok, qPrintable(result.error));
        // Both the order of the keys and the form of the number must survive: z stays ahead of
        // customer_name, and 12.0 does not shrink to 12. A QJsonObject would sort the keys and
        // lose the decimal.
        QCOMPARE(textForm(result.reply["data"]), QStringLiteral("{z: 1, customer_name: Zoë, n: 12.0}"));
    }

    void replyCharset_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("none named: UTF-8") << QByteArray("application/json") << QByteArray("{\"n\":\"Zo\xc3\xab\"}");
        QTest::newRow("UTF-8 named") << QByteArray("application/json; charset=utf-8") << QByteArray("{\"n\":\"Zo\xc3\xab\"}");
        // In Latin-1 "ë" is the single byte EB, which is not valid UTF-8 here, so this row passes
        // only if the named charset is used.
        QTest::newRow("Latin-1 named") << QByteArray("application/json; charset=ISO-8859-1") << QByteArray("{\"n\":\"Zo\xeb\"}");
        // A charset name that cannot be resolved falls back to UTF-8 and does not fail the call.
        QTest::newRow("unknown named: UTF-8") << QByteArray("application/json; charset=x-nothing") << QByteArray("{\"n\":\"Zo\xc3\xab\"}");
        // clang-format on
    }
    void replyCharset()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, bytes);
        FakeService::Response reply = jsonReply(200, bytes);
        // Replaces the whole header list, so the content type of the row is the only one sent.
        reply.headers = {{"Content-Type", contentType}};
        service->on("/api/list-country-codes", reply);
        const ServiceResponse r = await([&](auto done) { client->listCountryCodes(this, done); });
        QVERIFY(r.ok);
        QCOMPARE(r.body, QStringLiteral("{\"n\":\"Zoë\"}"));
    }

    void statusesAreRepliesNotFailures()
    {
        service->on("/api/check-version", jsonReply(503, "down"));
        const ServiceResponse r = await([&](auto done) { client->checkVersion("1.1", this, done); });
        // At this level ok means that a complete reply arrived, whatever its status.
        // fetchProfileData() is stricter and turns a status such as 500 into a failure.
        QVERIFY(r.ok);
        QCOMPARE(r.status, 503);
        QCOMPARE(r.body, QStringLiteral("down"));
    }

    void transportFailures()
    {
        // A port nobody listens on.
        QTcpServer probe;
        // Port 0 lets the system pick a free port. Closing the probe then leaves a number at which
        // the connection is refused.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        ServiceClient refused({QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port)), service->caFile()}, tokens);
        ServiceResponse r = await([&](auto done) { refused.listCountryCodes(this, done); });
        QVERIFY(!r.ok);
        QVERIFY(!r.error.isEmpty());

        // A server whose certificate nobody vouches for.
        FakeService stranger(false);
        QVERIFY(stranger.isValid());
        stranger.on("/api/list-country-codes", jsonReply(200, "{}"));
        ServiceClient wary({stranger.baseUrl(), service->caFile()}, tokens);
        r = await([&](auto done) { wary.listCountryCodes(this, done); });
        QVERIFY(!r.ok);
        // The handshake fails before any HTTP is written, so the server has no request on record.
        QVERIFY(stranger.requests.isEmpty());

        // A connection dropped in the middle of the reply.
        FakeService::Response cut = jsonReply(200, QByteArray(4000, 'x'));
        // The cut comes after 200 bytes, far short of the 4000 in the body. A status of 200 has
        // already arrived by then, but a partial body must still count as a failure.
        cut.dropAfterBytes = 200;
        service->on("/api/check-email", cut);
        r = await([&](auto done) { client->checkEmail("a@b.c", this, done); });
        QVERIFY(!r.ok);
    }

    void redirects()
    {
        // Five in a row are followed; a sixth fails.
        for (int i = 0; i < 6; ++i)
            service->on("/hop" + QByteArray::number(i), redirectTo("/hop" + QByteArray::number(i + 1)));
        service->on("/hop6", jsonReply(200, R"({"arrived":true})"));
        // Entering at hop2 makes five redirects: list to hop2, then 2 to 3, 3 to 4, 4 to 5 and 5
        // to 6. With the first request that makes six on the server.
        service->on("/api/list-country-codes", redirectTo("/hop2"));
        ServiceResponse r = await([&](auto done) { client->listCountryCodes(this, done); });
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(r.body, QStringLiteral(R"({"arrived":true})"));
        QCOMPARE(service->requests.size(), 6);

        service->requests.clear();
        // Entering at hop0 reaches hop4 after five redirects. The answer of hop4 is the sixth and
        // is not followed, so the server again sees six requests: the list and hops 0 to 4.
        service->on("/api/list-country-codes", redirectTo("/hop0"));
        r = await([&](auto done) { client->listCountryCodes(this, done); });
        QVERIFY(!r.ok);
        QVERIFY2(r.error.contains("redirects"), qPrintable(r.error));
        QCOMPARE(service->requests.size(), 6);
    }

    void theTokenStaysWithItsOrigin()
    {
        useToken("tok-123");
        FakeService other;
        other.on("/elsewhere", jsonReply(200, R"({"success":"1"})"));
        // The target is a full address on a second server, which makes it another origin. That
        // server's certificate is accepted, so the request does arrive and its headers can be
        // examined.
        service->on("/api/get-profile", redirectTo(other.baseUrl().toEncoded() + "/elsewhere", 307));
        QVERIFY(awaitProfile().ok);
        QCOMPARE(other.requests.size(), 1);
        QVERIFY(!other.requests.first().hasHeader("authorization"));

        // Same origin: the token goes along.
        service->requests.clear();
        service->on("/api/get-profile", redirectTo("/api/moved", 307));
        service->on("/api/moved", jsonReply(200, "{}"));
        QVERIFY(awaitProfile().ok);
        QCOMPARE(service->requests.last().header("authorization"), QByteArray("Token tok-123"));
    }

    void noDowngradeToPlainHttp()
    {
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
        service->on("/api/get-profile",
                    redirectTo(QStringLiteral("http://127.0.0.1:%1/x").arg(plain.serverPort()).toLatin1()));
        useToken("tok-123");
        const ProfileResult result = awaitProfile();
        QVERIFY(!result.ok);
        QVERIFY2(result.error.contains("Refused a redirect"), qPrintable(result.error));
        // Gives the loop time to carry out a connection the client might have started despite the
        // error it reported.
        QVERIFY(aLaterCallCompletes());
        QVERIFY(!plain.hasPendingConnections());
        QVERIFY(!plain.waitForNewConnection(0)); // nor one the loop has not looked at yet
    }

    void aSilentServiceKeepsTheCallWaiting()
    {
        FakeService::Response silent = jsonReply(200, R"({"success":"1","prepared_data":{}})");
        silent.held = true;
        service->on("/api/check-phone-number", silent);
        // Shared with the callback, because a failing check returns from this function at once and
        // the completion could still come after its locals are gone.
        auto response = std::make_shared<std::optional<ServiceResponse>>();
        client->checkPhoneNumber("GB", "1", this, [response](const ServiceResponse &r) { *response = r; });
        // The request must have reached the server before release() can find a reply to let go.
        QTRY_COMPARE(service->heldReplies("/api/check-phone-number"), 1);
        // The loop goes on all the while: other calls are made and answered.
        for (int i = 0; i < 3; ++i)
            QVERIFY(aLaterCallCompletes());
        QVERIFY(!response->has_value());
        // The held call and the three made meanwhile.
        QCOMPARE(service->requests.size(), 4);
        // Still waiting within its time limit: the reply, when it comes, is the call's outcome.
        QCOMPARE(service->release("/api/check-phone-number"), 1);
        QTRY_VERIFY(response->has_value());
        QVERIFY2((*response)->ok, qPrintable((*response)->error));
        QCOMPARE((*response)->body, QStringLiteral(R"({"success":"1","prepared_data":{}})"));
    }

    void callsWaitForTheStartGate()
    {
        useToken("t");
        // Declared before the client that points to it, so it is destroyed after that client.
        StartGate gate;
        ServiceClient held({service->baseUrl(), service->caFile(), ServiceClient::defaultInactivityLimit, &gate},
                           tokens);
        QStringList completed;
        // Later checks compare with this count, so they do not rely on the store starting from
        // zero.
        const int reads = tokens->reads;
        held.checkVersion("1.1", this,
                          [&](const ServiceResponse &r) { completed << "version " + QString::number(r.status); });
        held.updateCustomerName("n", this,
                                [&](const ServiceResponse &r) { completed << "name " + QString::number(r.status); });
        // Another client's call, made after them and answered: had they not been held, theirs
        // would have gone out first.
        QVERIFY(aLaterCallCompletes());
        // The one request comes from the fixture's client, which has no part in this gate. Both
        // held calls are still waiting.
        QCOMPARE(service->requests.size(), 1);
        QCOMPARE(tokens->reads, reads); // not even the token was read
        // Nor the trust list, which every call needs.
        QCOMPARE(held.tlsConfiguration().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        QVERIFY(completed.isEmpty());
        gate.open();
        // Sent in the order they were made; their replies, as ever, in any order.
        QTRY_COMPARE(completed.size(), 2);
        completed.sort();
        QCOMPARE(completed, (QStringList{"name 200", "version 200"}));
        QCOMPARE(service->requests.size(), 3);
        // Skips the first request, which came from the other client. Of the two released calls,
        // only the name update carries the token.
        for (const FakeService::Request &r : service->requests.mid(1))
            QCOMPARE(r.hasHeader("Authorization"), r.path == "/api/update-customer-name");
        // An open gate holds nothing.
        QVERIFY(await([&](auto done) { held.listCountryCodes(this, done); }).ok);
    }

    void aClientGoneBeforeItsGateOpensLeavesNobodyWaiting()
    {
        StartGate gate;
        std::shared_future<QSslConfiguration> tls;
        {
            ServiceClient held({service->baseUrl(), service->caFile(), ServiceClient::defaultInactivityLimit, &gate},
                               tokens);
            // The future is shared, so this copy stays usable after the client is destroyed at the
            // end of the block.
            tls = held.tlsConfiguration();
        }
        // Destroying the client has to settle the future even though the gate never opened.
        // Otherwise a thread waiting on it would block for good.
        QCOMPARE(tls.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        gate.open(); // its waiter went with it
    }

    void aCallerThatIsGoneIsNotCalled()
    {
        FakeService::Response late = jsonReply(200, "{}");
        late.held = true;
        service->on("/api/check-email", late);
        auto *caller = new QObject;
        bool called = false;
        client->checkEmail("a@b.c", caller, [&](const ServiceResponse &) { called = true; });
        // Deleted before the event loop has run again, so the caller is gone well before any
        // reply. The request itself still goes out, as the next check shows.
        delete caller;
        QTRY_COMPARE(service->heldReplies("/api/check-email"), 1);
        // Set up before the release, so that the signal cannot slip by unobserved.
        QSignalSpy sent(service, &FakeService::replySent);
        QCOMPARE(service->release("/api/check-email"), 1);
        QVERIFY(sent.wait());
        QCOMPARE(sent.first().first().toByteArray(), QByteArray("/api/check-email"));
        // The server having sent the reply does not mean the client has handled it. A full later
        // round trip gives a wrong callback the chance to show itself.
        QVERIFY(aLaterCallCompletes());
        QVERIFY(!called);
    }

    void nothingIsSentWithoutWhatTheCallNeeds()
    {
        // The credential store refuses.
        tokens->outcome = Outcome::Refused;
        // With a refusal, the value serves as the store's error text, which has to turn up in the
        // message the caller gets. It is not used as a token.
        tokens->value = "locked";
        const ProfileResult result = awaitProfile();
        QVERIFY(!result.ok);
        QVERIFY(result.error.contains("locked"));
        ServiceResponse r = await([&](auto done) { client->updateCustomerName("x", this, done); });
        QVERIFY(!r.ok);

        // The picture is missing, or is a folder.
        tokens->outcome = Outcome::Found;
        tokens->value = "t";
        QTemporaryDir dir;
        r = await([&](auto done) { client->updateProfile(dir.filePath("missing.png"), this, done); });
        QVERIFY(!r.ok);
        QVERIFY(r.error.contains("not found"));
        // A folder exists, so a test for existence alone would let it through.
        r = await([&](auto done) { client->updateProfile(dir.path(), this, done); });
        QVERIFY(!r.ok);
        QVERIFY(aLaterCallCompletes());
        QCOMPARE(service->requests.size(), 1); // the later call's alone
        QCOMPARE(service->requests.first().path, QByteArray("/api/check-version"));
        // Only the two refused calls read the store. Both uploads fail on the picture before they
        // ask for a token.
        QCOMPARE(tokens->reads, 2);
    }
};

// Runs with a core application and no display. QImage can paint and save pictures without a GUI
// application.
QTEST_GUILESS_MAIN(TestServiceClient)
#include "tst_serviceclient.moc"
