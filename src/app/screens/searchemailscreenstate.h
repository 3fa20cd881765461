#pragma once

#include "app/screens/reportscreenstate.h"

#include <QVariantList>

namespace rovuder {

// The e-mail report: one check-email request on creation, then the five lines or an error text.
class SearchEmailScreenState : public ReportScreenState
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString lookupEmail MEMBER lookupEmail NOTIFY configured)
    Q_PROPERTY(QVariantList emailDetails READ details NOTIFY changed)
    Q_PROPERTY(bool statusValid READ isStatusValid NOTIFY changed)
public:
    explicit SearchEmailScreenState(QObject *parent = nullptr);

    QVariantList details() const;
    bool isStatusValid() const;

    // "N/A" for none or empty; otherwise the first character in upper case.
    Q_INVOKABLE static QString capitalize(const QString &text);

    void componentComplete() override { _fetchEmailDetails(); }
    // The check-email request's completion.
    void takeReply(const ServiceResponse &response);

private:
    void _fetchEmailDetails();
    void handle(const Json &reply);

    QString lookupEmail;
    QList<QPair<QString, QString>> emailDetails;
};

} // namespace rovuder
