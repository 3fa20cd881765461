#pragma once

#include "core/replyvalue.h"
#include "core/serviceclient.h"

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>

#include <functional>

namespace rovuder {

// What the report screens share: one request on creation, a progress indicator while it is
// awaited, then the outcome or an error text in its place.
class ReportScreenState : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ANONYMOUS
    Q_PROPERTY(bool loading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString failureText READ failure NOTIFY changed)
public:
    explicit ReportScreenState(QObject *parent = nullptr);

    bool isLoading() const { return loading; }
    QString failure() const { return failureText; }

    void classBegin() override {}

Q_SIGNALS:
    void configured();
    void changed();

protected:
    // Takes the screen's reply: a transport failure, a body that is not a JSON
    // object ("Error: " and the description) or a status other than 200 (statusText) become the
    // error text; a 200 reply object goes to handle. Either way loading ends and the screen redraws.
    void reportReply(const ServiceResponse &r, const std::function<QString(int status)> &statusText,
                     const std::function<void(const Json &reply)> &handle);

    bool loading = true;
    QString failureText;
};

} // namespace rovuder
