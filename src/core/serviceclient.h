#pragma once

#include "core/replyvalue.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

class QIODevice;
class QNetworkReply;

namespace rovuder {

class StartGate;
class TokenStore;

// A reply as received (any status), or the transport failure that kept it from arriving.
struct ServiceResponse {
    bool ok = false;
    int status = 0;
    QString body;
    QString error;
};

// fetchProfileData's outcome: the decoded object, or why there is none.
struct ProfileResult {
    bool ok = false;
    Json reply;
    QString error;
};

// The lookup service's seven operations. Each call sends one request on a connection of its own
// and completes on the UI thread's loop; a caller (context) that is gone is never called back.
class ServiceClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxRedirects = 5;
    // Far above the largest real reply (a few kilobytes); a larger one is a transport failure.
    static constexpr qint64 maxReplyBytes = 8 * 1024 * 1024;
    static constexpr const char *profileLoadError = "Failed to load profile data";
    // A connection lost after the request went out and before its reply: never sent again.
    static constexpr const char *closedBeforeReply = "The connection closed before the reply came";
    // A request that moves no byte either way for this long has failed. Above the service's
    // slowest honest answer: an e-mail check may wait on a mail server for up to 30 s.
    static constexpr std::chrono::milliseconds defaultInactivityLimit{45'000};

    using Done = std::function<void(const ServiceResponse &)>;

    struct Settings {
        QUrl baseUrl;   // an origin: scheme, host, port
        QString caFile; // PEM trusted in addition to the system's; may be empty
        std::chrono::milliseconds inactivityLimit = defaultInactivityLimit;
        // While it is shut, calls wait (before even their token is read), and so does the read
        // of the trust list; it must outlive the client. None: nothing waits.
        StartGate *gate = nullptr;
    };

    // tokens: where the access token is read for each call; it must outlive the client.
    ServiceClient(Settings settings, TokenStore *tokens, QObject *parent = nullptr);
    ~ServiceClient() override;
    // The build's service address and extra CA.
    static Settings buildSettings();

    void fetchProfileData(QObject *context, std::function<void(const ProfileResult &)> done);
    void updateCustomerName(const QString &name, QObject *context, Done done);
    void updateProfile(const QString &path, QObject *context, Done done);
    void listCountryCodes(QObject *context, Done done);
    void checkPhoneNumber(const QString &countryCode, const QString &phoneNumber, QObject *context, Done done);
    void checkEmail(const QString &email, QObject *context, Done done);
    void checkVersion(const QString &version, QObject *context, Done done);

    // People's reports on a number (beyond the seven operations): the categories a report may
    // name, a person's report (a category's id, or "not_spam"), its withdrawal, and what that
    // person reported. The last three are authenticated.
    void listSpamCategories(QObject *context, Done done);
    void reportNumber(const QString &countryCode, const QString &phoneNumber, const QString &category, QObject *context,
                      Done done);
    void withdrawNumberReport(const QString &countryCode, const QString &phoneNumber, QObject *context, Done done);
    void numberVote(const QString &countryCode, const QString &phoneNumber, QObject *context, Done done);
    // Where the token of authenticated calls is read.
    TokenStore *tokens() const { return m_tokens; }

    // name=value&… with letters, digits and "-._~" kept, space as "+", every other byte as %XX.
    static QByteArray formEncode(const QList<QPair<QString, QString>> &fields);
    // A reply body as text: in the charset its Content-Type names, else (or with forceUtf8) UTF-8.
    static QString decodeBody(const QByteArray &bytes, const QString &contentType, bool forceUtf8);
    // What fetchProfileData makes of a get-profile reply.
    static ProfileResult profileResult(const ServiceResponse &response);
    // The configuration every request is sent with. With an extra CA it is made on a pool thread
    // (the system's roots are a few hundred files) and is ready some time after construction:
    // calls made before then wait for it, and get() on this waits too.
    std::shared_future<QSslConfiguration> tlsConfiguration() const { return m_tlsFuture; }
    // What a call that ran out of time fails with.
    static QString inactivityError(std::chrono::milliseconds limit);

private:
    struct Call;

    std::shared_ptr<Call> makeCall(const char *operation, QObject *context, Done done);
    void postForm(const char *operation, const QList<QPair<QString, QString>> &fields, bool authenticated,
                  QObject *context, Done done);
    void start(std::shared_ptr<Call> call);
    void send(std::shared_ptr<Call> call);
    void finished(std::shared_ptr<Call> call, QNetworkReply *reply);
    void complete(const std::shared_ptr<Call> &call, const ServiceResponse &response);

    void readTrustList();
    void tlsReady(const QSslConfiguration &tls);

    Settings m_settings;
    TokenStore *m_tokens;
    QSslConfiguration m_tls;
    std::shared_future<QSslConfiguration> m_tlsFuture;
    std::shared_ptr<std::promise<QSslConfiguration>> m_unreadTrust; // until the read begins
    bool m_tlsReady = false;
    std::vector<std::shared_ptr<Call>> m_waitingForTls;       // in the order they were sent
    std::shared_ptr<void> m_alive = std::make_shared<int>(0); // the trust-list read's view of this client
};

} // namespace rovuder
