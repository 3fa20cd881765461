#include "core/serviceclient.h"

#include "core/backgroundtask.h"
#include "core/buildconfig.h"
#include "core/callerguard.h"
#include "core/logline.h"
#include "core/multipartbody.h"
#include "core/startgate.h"
#include "core/tokenstore.h"

#include <QBuffer>
#include <QHostAddress>
#include <QIODevice>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QStringDecoder>
#include <QThreadPool>

#include <utility>

namespace rovuder {

namespace {
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int effectivePort(const QUrl &url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && effectivePort(a) == effectivePort(b);
}

// Transport failures, as opposed to replies whose HTTP status Qt also reports as an error.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied)
        || error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolFailure;
}

// A request body that can be read through once and never rewound. Qt sends a request again, on a
// new connection, when the first closed before the reply came, and rewinds the body to do so;
// every operation sends exactly one request, so the resend fails instead (ContentReSendError).
class SentOnce : public QIODevice
{
public:
    explicit SentOnce(std::unique_ptr<QIODevice> source) : m_source(std::move(source)) { open(ReadOnly | Unbuffered); }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_source->size(); }
    bool seek(qint64) override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override { return m_source->read(data, maxSize); }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::unique_ptr<QIODevice> m_source;
};

} // namespace

struct ServiceClient::Call {
    QByteArray method;
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString uploadPath; // multipart: a redirect that keeps the body reopens the file
    QByteArray boundary;
    std::unique_ptr<MultipartBody> upload; // opened before the token is read, sent by the first send
    // A manager of its own: Qt queues a host's requests behind six connections per manager, and a
    // stalled operation must never hold up another.
    QPointer<QNetworkAccessManager> network;
    bool tooLarge = false;
    bool authenticated = false;
    QByteArray authorization;
    bool forceUtf8 = false;
    int redirects = 0;
    CallerGuard caller;
    Done done;
};

ServiceClient::ServiceClient(Settings settings, TokenStore *tokens, QObject *parent)
    : QObject(parent), m_settings(std::move(settings)), m_tokens(tokens)
{
    m_tls = QSslConfiguration::defaultConfiguration();
    if (m_settings.caFile.isEmpty()) {
        std::promise<QSslConfiguration> ready;
        ready.set_value(m_tls);
        m_tlsFuture = ready.get_future().share();
        m_tlsReady = true;
        return;
    }
    m_unreadTrust = std::make_shared<std::promise<QSslConfiguration>>();
    m_tlsFuture = m_unreadTrust->get_future().share();
    // Nothing is sent before the gate opens: the read would only compete with start-up for the
    // processor.
    if (m_settings.gate && !m_settings.gate->isOpen())
        m_settings.gate->whenOpen(this, [this] { readTrustList(); });
    else
        readTrustList();
}

ServiceClient::~ServiceClient()
{
    // Gone before its read began (start-up stopped): whoever waits for it waits no longer.
    if (m_unreadTrust)
        m_unreadTrust->set_value(m_tls);
}

void ServiceClient::readTrustList()
{
    auto promise = std::exchange(m_unreadTrust, nullptr);
    runInBackground<bool>(
        backgroundPool(), this,
        [caFile = m_settings.caFile, base = m_tls, promise, client = std::weak_ptr<void>(m_alive)] {
            if (client.expired()) {
                // Nothing will be sent: spare the read, but leave nobody waiting for ever.
                promise->set_value(base);
                return true;
            }
            const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
            QSslConfiguration tls = base;
            // Adding to the default list would switch off the on-demand loading of the system's
            // roots: the extra CA comes on top of them, explicitly.
            tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
            // Set here, not on the UI thread: a picture loader waiting in get() must not depend on
            // the UI thread turning its loop.
            promise->set_value(tls);
            return !extra.isEmpty();
        },
        [this](bool extraRead) {
            if (!extraRead)
                logLine(QStringLiteral("No certificate could be read from %1").arg(m_settings.caFile));
            tlsReady(m_tlsFuture.get());
        },
        {},
        // Every call waits for it: ahead of any banner decoding still queued.
        1);
}

void ServiceClient::tlsReady(const QSslConfiguration &tls)
{
    m_tls = tls;
    m_tlsReady = true;
    for (auto &call : std::exchange(m_waitingForTls, {}))
        send(std::move(call));
}

ServiceClient::Settings ServiceClient::buildSettings()
{
#ifdef ROVUDER_TEST_HOOKS
    // Test builds only: tests that run the whole program point it at a service they started,
    // which is always on this machine.
    const QUrl testUrl(qEnvironmentVariable("ROVUDER_TEST_SERVICE_URL"));
    if (testUrl.isValid() && QHostAddress(testUrl.host()).isLoopback())
        return {testUrl, qEnvironmentVariable("ROVUDER_TEST_SERVICE_CA")};
#endif
    return {QUrl(QString::fromUtf8(build::serviceUrl)), QString::fromUtf8(build::serviceCa)};
}

QByteArray ServiceClient::formEncode(const QList<QPair<QString, QString>> &fields)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    auto encode = [](const QString &text) {
        QByteArray out;
        for (const char ch : text.toUtf8()) {
            const auto c = static_cast<unsigned char>(ch);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
                || c == '_' || c == '~') {
                out += char(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
        return out;
    };
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += encode(name) + '=' + encode(value);
    }
    return body;
}

QString ServiceClient::decodeBody(const QByteArray &bytes, const QString &contentType, bool forceUtf8)
{
    if (!forceUtf8) {
        for (const QString &param : contentType.split(QLatin1Char(';')).mid(1)) {
            const QString p = param.trimmed();
            if (!p.startsWith(QLatin1String("charset="), Qt::CaseInsensitive))
                continue;
            QString name = p.mid(8).trimmed();
            if (name.size() >= 2 && name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')))
                name = name.mid(1, name.size() - 2);
            QStringDecoder decoder(name.toLatin1().constData());
            if (decoder.isValid())
                return decoder.decode(bytes);
        }
    }
    // JSON's own encoding when the reply names none (or one we do not know).
    return QString::fromUtf8(bytes);
}

QString ServiceClient::inactivityError(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    const QString span = ms % 1000 == 0 ? QStringLiteral("%1 seconds").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
    return QStringLiteral("The request timed out: nothing was sent or received for %1").arg(span);
}

ProfileResult ServiceClient::profileResult(const ServiceResponse &r)
{
    if (!r.ok)
        return {false, {}, r.error};
    if (r.status != 200)
        return {false, {}, QString::fromLatin1(profileLoadError)};
    DecodedReply decoded = decodeReplyObject(r.body);
    if (!decoded.value)
        return {false, {}, decoded.error};
    return {true, std::move(*decoded.value), {}};
}

std::shared_ptr<ServiceClient::Call> ServiceClient::makeCall(const char *operation, QObject *context, Done done)
{
    auto call = std::make_shared<Call>();
    call->url = m_settings.baseUrl;
    call->url.setPath(QStringLiteral("/api/") + QString::fromLatin1(operation));
    call->caller = CallerGuard(context);
    call->done = std::move(done);
    return call;
}

void ServiceClient::fetchProfileData(QObject *context, std::function<void(const ProfileResult &)> done)
{
    auto call = makeCall("get-profile", context,
                         [done = std::move(done)](const ServiceResponse &r) { done(profileResult(r)); });
    call->method = "GET";
    call->authenticated = true;
    start(call);
}

void ServiceClient::postForm(const char *operation, const QList<QPair<QString, QString>> &fields, bool authenticated,
                             QObject *context, Done done)
{
    auto call = makeCall(operation, context, std::move(done));
    call->method = "POST";
    call->authenticated = authenticated;
    call->headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    call->body = formEncode(fields);
    start(call);
}

void ServiceClient::updateCustomerName(const QString &name, QObject *context, Done done)
{
    postForm("update-customer-name", {{QStringLiteral("customer_name"), name}}, true, context, std::move(done));
}

void ServiceClient::updateProfile(const QString &path, QObject *context, Done done)
{
    auto call = makeCall("update-profile", context, std::move(done));
    call->method = "POST";
    call->authenticated = true;
    call->uploadPath = path;
    call->boundary = MultipartBody::makeBoundary();
    call->headers = {{"Content-Type", "multipart/form-data; boundary=" + call->boundary}};
    call->forceUtf8 = true;
    start(call);
}

void ServiceClient::listCountryCodes(QObject *context, Done done)
{
    auto call = makeCall("list-country-codes", context, std::move(done));
    call->method = "GET";
    start(call);
}

void ServiceClient::checkPhoneNumber(const QString &countryCode, const QString &phoneNumber, QObject *context,
                                     Done done)
{
    postForm("check-phone-number",
             {{QStringLiteral("country_code"), countryCode}, {QStringLiteral("phone_number"), phoneNumber}}, false,
             context, std::move(done));
}

void ServiceClient::checkEmail(const QString &email, QObject *context, Done done)
{
    auto call = makeCall("check-email", context, std::move(done));
    call->method = "POST";
    call->headers = {{"Content-Type", "application/json; charset=utf-8"}};
    const Json body = {{"email", email.toStdString()}};
    call->body = QByteArray::fromStdString(body.dump(-1, ' ', false, Json::error_handler_t::replace));
    start(call);
}

void ServiceClient::checkVersion(const QString &version, QObject *context, Done done)
{
    postForm("check-version", {{QStringLiteral("version"), version}}, false, context, std::move(done));
}

void ServiceClient::listSpamCategories(QObject *context, Done done)
{
    auto call = makeCall("spam-categories", context, std::move(done));
    call->method = "GET";
    start(call);
}

void ServiceClient::reportNumber(const QString &countryCode, const QString &phoneNumber, const QString &category,
                                 QObject *context, Done done)
{
    postForm("report-number",
             {{QStringLiteral("country_code"), countryCode},
              {QStringLiteral("phone_number"), phoneNumber},
              {QStringLiteral("category"), category}},
             true, context, std::move(done));
}

void ServiceClient::withdrawNumberReport(const QString &countryCode, const QString &phoneNumber, QObject *context,
                                         Done done)
{
    postForm("withdraw-number-report",
             {{QStringLiteral("country_code"), countryCode}, {QStringLiteral("phone_number"), phoneNumber}}, true,
             context, std::move(done));
}

void ServiceClient::numberVote(const QString &countryCode, const QString &phoneNumber, QObject *context, Done done)
{
    postForm("number-vote",
             {{QStringLiteral("country_code"), countryCode}, {QStringLiteral("phone_number"), phoneNumber}}, true,
             context, std::move(done));
}

void ServiceClient::start(std::shared_ptr<Call> call)
{
    if (m_settings.gate && !m_settings.gate->isOpen())
        return m_settings.gate->whenOpen(this, [this, call] { start(call); });
    if (!call->uploadPath.isEmpty()) {
        QString error;
        call->upload = MultipartBody::create(call->uploadPath, call->boundary, &error);
        if (!call->upload)
            return complete(call, {false, 0, {}, error});
    }
    if (!call->authenticated)
        return send(call);
    // The token is read afresh for every call and lives only in this request.
    m_tokens->read(this, [this, call](const TokenStore::Result &token) {
        if (!token.ok)
            return complete(call, {false, 0, {}, token.error});
        if (token.token)
            call->authorization = "Token " + token.token->toUtf8();
        send(call);
    });
}

void ServiceClient::send(std::shared_ptr<Call> call)
{
    if (!m_tlsReady) {
        m_waitingForTls.push_back(std::move(call));
        return;
    }
    QNetworkRequest request(call->url);
    request.setSslConfiguration(m_tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // One connection per operation: no HTTP/2 multiplexing, no keep-alive, nothing carried over.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Connection", "close");
    // Restarted by every byte sent or received: a slow upload that moves goes on, a silent one ends.
    request.setTransferTimeout(int(m_settings.inactivityLimit.count()));
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray("Rovuder/") + build::appVersion);
    for (const auto &[name, value] : call->headers)
        request.setRawHeader(name, value);
    if (!call->authorization.isEmpty())
        request.setRawHeader("Authorization", call->authorization);

    if (!call->network) {
        call->network = new QNetworkAccessManager(this);
        call->network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    QNetworkAccessManager &network = *call->network;
    std::unique_ptr<QIODevice> body;
    if (!call->uploadPath.isEmpty()) {
        QString error;
        std::unique_ptr<MultipartBody> file =
            call->upload ? std::move(call->upload) : MultipartBody::create(call->uploadPath, call->boundary, &error);
        if (!file)
            return complete(call, {false, 0, {}, error});
        body = std::make_unique<SentOnce>(std::move(file));
    } else {
        auto bytes = std::make_unique<QBuffer>();
        bytes->setData(call->body);
        bytes->open(QIODevice::ReadOnly);
        body = std::make_unique<SentOnce>(std::move(bytes));
    }
    QNetworkReply *reply = nullptr;
    if (call->method == "GET") {
        // Given a body (an empty one), so that it is not sent twice either.
        reply = network.sendCustomRequest(request, "GET", body.get());
    } else {
        request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
        reply = network.post(request, body.get());
    }
    body.release()->setParent(reply);
    connect(reply, &QNetworkReply::finished, this, [this, call, reply] { finished(call, reply); });
    // A reply that claims or brings more than any real one is abandoned, not held in memory.
    const auto guardSize = [call, reply](qint64 size) {
        if (size > maxReplyBytes && !call->tooLarge) {
            call->tooLarge = true;
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, this,
            [reply, guardSize] { guardSize(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()); });
    connect(reply, &QNetworkReply::downloadProgress, this,
            [guardSize](qint64 received, qint64) { guardSize(received); });
}

void ServiceClient::finished(std::shared_ptr<Call> call, QNetworkReply *reply)
{
    reply->deleteLater();
    if (call->tooLarge)
        return complete(
            call,
            {false, 0, {}, QStringLiteral("The reply was larger than %1 bytes and was abandoned").arg(maxReplyBytes)});
    // Only the transfer timeout cancels a reply besides the size guard above.
    if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError)
        return complete(call, {false, 0, {}, inactivityError(m_settings.inactivityLimit)});
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int code = status.toInt();
    // Qt also rewinds the body on a 307 or 308 answer, to be ready to follow it: refused, but the
    // answer is here and is followed below. Without an answer the rewind was for a resend.
    const bool rewindRefused = reply->error() == QNetworkReply::ContentReSendError;
    if (rewindRefused && !(status.isValid() && isRedirect(code)))
        return complete(call, {false, 0, {}, QString::fromLatin1(closedBeforeReply)});
    if (!status.isValid() || (!rewindRefused && isTransportFailure(reply->error())))
        return complete(call, {false, 0, {}, reply->errorString()});

    if (isRedirect(code) && reply->hasRawHeader("Location")) {
        const QUrl target = call->url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
        if (++call->redirects > maxRedirects)
            return complete(call,
                            {false, 0, {}, QStringLiteral("Too many redirects (more than %1)").arg(maxRedirects)});
        const QString scheme = target.scheme();
        if (scheme != QLatin1String("https")
            && (scheme != QLatin1String("http") || call->url.scheme() == QLatin1String("https")))
            return complete(
                call,
                {false, 0, {}, QStringLiteral("Refused a redirect from %1 to %2").arg(call->url.scheme(), scheme)});
        // The token never follows the request to another origin.
        if (!sameOrigin(call->url, target))
            call->authorization.clear();
        if (code == 303 || ((code == 301 || code == 302) && call->method == "POST")) {
            call->method = "GET";
            call->body.clear();
            call->uploadPath.clear();
            call->headers.removeIf(
                [](const auto &h) { return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0; });
        }
        call->url = target;
        return send(call);
    }
    const QString body =
        decodeBody(reply->readAll(), reply->header(QNetworkRequest::ContentTypeHeader).toString(), call->forceUtf8);
    complete(call, {true, code, body, {}});
}

void ServiceClient::complete(const std::shared_ptr<Call> &call, const ServiceResponse &response)
{
    if (call->network)
        call->network->deleteLater();
    if (call->caller.gone())
        return;
    call->done(response);
}

} // namespace rovuder
