#include "app/screens/profilescreenstate.h"

#include "app/screens/appservices.h"
#include "app/screens/internet.h"
#include "app/screens/nameupdatequeue.h"
#include "app/screens/shorttext.h"
#include "core/buildconfig.h"
#include "core/logline.h"
#include "core/replyvalue.h"
#include "core/serviceclient.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>

namespace rovuder {

ProfileScreenState::ProfileScreenState(QObject *parent) : QObject(parent) {}

void ProfileScreenState::componentComplete()
{
    startConnectivityCheck();
    redraw();
}

void ProfileScreenState::startConnectivityCheck()
{
    Internet::check(this, [this] { Q_EMIT internetNotConnected(); });
}

QString ProfileScreenState::supportEmail() { return QString::fromUtf8(build::supportEmail); }

QUrl ProfileScreenState::websiteUrl() { return QUrl(QString::fromUtf8(build::websiteUrl)); }

QString ProfileScreenState::nameRowText() const { return QStringLiteral("Name:  ") + shortText(m_customerName); }

void ProfileScreenState::setWindowSize(qreal width, qreal height)
{
    if (m_windowSizes.isChange(QSizeF(width, height)))
        redraw();
}

void ProfileScreenState::redraw()
{
    ++m_drawCount;
    Q_EMIT redrawn();
    const quint64 call = ++m_latest;
    if (m_hasProfile) {
        m_hasProfile = false;
        Q_EMIT changed();
    }
    // After "Save" the profile should hold what was typed: the request waits for the name updates
    // this screen sent. Not for those of an earlier screen, which may never be answered.
    NameUpdateQueue::of(AppServices::of(this).client)->whenAnswered(m_lastNameUpdate, this, [this, call] {
        fetch(call);
    });
}

void ProfileScreenState::fetch(quint64 call)
{
    AppServices::of(this).client->fetchProfileData(
        this, [this, call](const ProfileResult &result) { takeProfile(call, result); });
}

void ProfileScreenState::takeProfile(quint64 call, const ProfileResult &result)
{
    // A failure leaves the progress indicator; an earlier drawing's reply is not shown.
    if (call != m_latest || !result.ok)
        return;
    const auto data = result.reply.find("data");
    // Without a data object there is no profile to show: the indicator stays.
    if (data == result.reply.end() || !data->is_object())
        return;
    const auto name = data->find("customer_name");
    m_customerName = name == data->end() || name->is_null() ? QString() : textForm(*name);
    const auto image = data->find("profile_image");
    m_pictureUrl = image == data->end() || image->is_null() ? QUrl(QString::fromUtf8(build::placeholderImageUrl))
                                                            : QUrl(textForm(*image));
    m_hasProfile = true;
    Q_EMIT changed();
}

void ProfileScreenState::changenamebtn(const QString &name)
{
    logLine(name);
    m_lastNameUpdate = NameUpdateQueue::of(AppServices::of(this).client)->enqueue(name);
}

void ProfileScreenState::_handleImageChange(const QUrl &file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    logLine(QStringLiteral("New image selected: ") + path);
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        // Dropped before sending; not one of the screen's own lines.
        qWarning("The picture %s cannot be read; nothing was uploaded", qPrintable(escapedForLog(path)));
        return;
    }
    // Not tied to the screen: the outcome is logged even after the screen has gone, and only
    // the redraw needs the screen.
    QPointer<ProfileScreenState> screen(this);
    AppServices::of(this).client->updateProfile(path, nullptr, [screen](const ServiceResponse &r) {
        if (!r.ok)
            return logLine(QStringLiteral("Error updating profile image: ") + r.error);
        if (r.status != 200)
            return logLine(QStringLiteral("Failed to update profile image. Status code: %1").arg(r.status));
        const DecodedReply decoded = decodeReply(r.body);
        if (!decoded.value)
            return logLine(QStringLiteral("Error updating profile image: ") + decoded.error);
        logLine(QStringLiteral("Profile image updated successfully: ") + textForm(*decoded.value));
        if (screen)
            screen->redraw();
    });
}

QUrl ProfileScreenState::supportEmailLink()
{
    const QByteArray query =
        ServiceClient::formEncode({{QStringLiteral("subject"), QStringLiteral("Hello")},
                                   {QStringLiteral("body"), QStringLiteral("How can I help you?")}});
    return QUrl::fromEncoded("mailto:" + QUrl::toPercentEncoding(supportEmail(), "@") + '?' + query, QUrl::StrictMode);
}

void ProfileScreenState::launchEmail()
{
    if (!QDesktopServices::openUrl(supportEmailLink()))
        logLine(QString::fromLatin1(couldNotLaunchEmail));
}

void ProfileScreenState::openWebsite() { QDesktopServices::openUrl(websiteUrl()); }

} // namespace rovuder
