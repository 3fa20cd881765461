#include "app/screens/startscreenstate.h"

#include "app/screens/appservices.h"
#include "app/screens/internet.h"
#include "core/buildconfig.h"
#include "core/logline.h"
#include "core/replyvalue.h"
#include "core/serviceclient.h"

#include <QQmlEngine>

namespace rovuder {
namespace {
// Set on the engine: one engine is one run of the application, however often it shows the start.
constexpr const char *versionGateRun = "rovuderVersionGateRun";
} // namespace

StartScreenState::StartScreenState(QObject *parent) : QObject(parent) {}

void StartScreenState::startConnectivityCheck()
{
    Internet::check(this, [this] { Q_EMIT internetNotConnected(); });
}

void StartScreenState::checkversionvalidation()
{
    ServiceClient *client = AppServices::of(this).client; // also makes sure there is an engine
    QQmlEngine *engine = qmlEngine(this);
    if (engine->property(versionGateRun).toBool())
        return;
    engine->setProperty(versionGateRun, true);
    client->checkVersion(QString::fromUtf8(build::appVersion), this, [this](const ServiceResponse &r) {
        judgeVersionReply(r);
        endVersionCheck();
    });
}

void StartScreenState::judgeVersionReply(const ServiceResponse &r)
{
    // Failures the gate does not catch go to the handler of uncaught errors, not to its log.
    if (!r.ok)
        return qWarning("Uncaught error in the version check: %s", qPrintable(r.error));
    if (r.status != 200)
        return logLine(QStringLiteral("Failed to load data. Status code: %1").arg(r.status));
    const DecodedReply decoded = decodeReplyObject(r.body);
    if (!decoded.value)
        return qWarning("Uncaught error in the version check: %s", qPrintable(decoded.error));
    const Json &reply = *decoded.value;
    const auto success = reply.find("success");
    if (success == reply.end() || !success->is_string() || success->get<std::string>() != "0")
        return;
    const auto message = reply.find("message");
    Q_EMIT versionRefused(message == reply.end() ? QStringLiteral("null") : textForm(*message));
}

void StartScreenState::endVersionCheck()
{
    m_versionChecked = true;
    Q_EMIT versionCheckedChanged();
}

} // namespace rovuder
