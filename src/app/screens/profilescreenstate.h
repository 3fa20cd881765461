#pragma once

#include "app/screens/windowsizechanges.h"

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QUrl>

namespace rovuder {

struct ProfileResult;

// The profile screen's state. It keeps only what the newest drawing's profile request brought:
// every drawing (opening, "Save", a successful upload, a change of the window's size) fetches the
// profile again, and only the newest reply is shown.
class ProfileScreenState : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool hasProfile READ hasProfile NOTIFY changed)
    Q_PROPERTY(QString customerName READ customerName NOTIFY changed)
    Q_PROPERTY(QString nameRowText READ nameRowText NOTIFY changed)
    Q_PROPERTY(QUrl pictureUrl READ pictureUrl NOTIFY changed)
    Q_PROPERTY(int drawCount READ drawCount NOTIFY redrawn)
    Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
    Q_PROPERTY(QUrl websiteUrl READ websiteUrl CONSTANT)
    Q_PROPERTY(QString websiteLabel READ websiteLabel CONSTANT)
public:
    static constexpr const char *couldNotLaunchEmail = "Could not launch email";

    explicit ProfileScreenState(QObject *parent = nullptr);

    bool hasProfile() const { return m_hasProfile; }
    QString customerName() const { return m_customerName; }
    QString nameRowText() const;
    QUrl pictureUrl() const { return m_pictureUrl; }
    int drawCount() const { return m_drawCount; }
    static QString supportEmail();
    static QUrl websiteUrl();
    static QString websiteLabel() { return websiteUrl().host(); }
    // mailto: the support address, subject Hello, body How can I help you?
    static QUrl supportEmailLink();

    // Draws the screen again: a new profile request.
    Q_INVOKABLE void redraw();
    // The window's size as the screen sees it; a change of a known size redraws.
    Q_INVOKABLE void setWindowSize(qreal width, qreal height);
    // Sends name to the service (after the updates typed before it) and logs the outcome.
    Q_INVOKABLE void changenamebtn(const QString &name);
    // Uploads file as the new picture, logs the outcome and redraws on success.
    Q_INVOKABLE void _handleImageChange(const QUrl &file);
    Q_INVOKABLE void launchEmail();
    Q_INVOKABLE void openWebsite();

    void classBegin() override {}
    void componentComplete() override;
    // The get-profile outcome of drawing number call.
    void takeProfile(quint64 call, const ProfileResult &result);

Q_SIGNALS:
    // The screen's connectivity check found no way out: the connectivity dialog.
    void internetNotConnected();
    void changed();
    void redrawn();

private:
    void startConnectivityCheck();
    void fetch(quint64 call);

    bool m_hasProfile = false;
    QString m_customerName;
    QUrl m_pictureUrl;
    int m_drawCount = 0;
    quint64 m_latest = 0;
    quint64 m_lastNameUpdate = 0; // this screen's newest name update, by its place in line
    WindowSizeChanges m_windowSizes;
};

} // namespace rovuder
