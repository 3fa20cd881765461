#pragma once

#include "app/screens/reportscreenstate.h"

#include <QVariantList>

#include <optional>

namespace rovuder {

// The phone-number report: one check-phone-number request on creation, then the report, an error
// text, or "No data available.".
class SearchPhoneNumberScreenState : public ReportScreenState
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString lookupCountry MEMBER lookupCountry NOTIFY configured)
    Q_PROPERTY(QString lookupNumber MEMBER lookupNumber NOTIFY configured)
    Q_PROPERTY(bool hasReport READ hasReport NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QStringList badges READ badges NOTIFY changed)
    Q_PROPERTY(QStringList addresses READ addresses NOTIFY changed)
public:
    explicit SearchPhoneNumberScreenState(QObject *parent = nullptr);

    bool hasReport() const { return reportData.has_value(); }
    QVariantList rows() const;
    QStringList badges() const;
    QStringList addresses() const;

    // One row: {label, value}, the value's text form or "N/A".
    static QVariantMap _buildInfoRow(const QString &label, const Json *value);
    // Chip labels; empty means "None".
    static QStringList _buildBadgeList(const Json *list);
    // "- address (type)" lines; empty means "None".
    static QStringList _buildAddressList(const Json *list);

    void componentComplete() override { _checkPhoneNumber(); }
    // Asks for the report again (after the person reported the number) and shows the newest
    // reply in place of the current one, without the progress indicator in between.
    Q_INVOKABLE void refresh() { _checkPhoneNumber(); }
    // The check-phone-number request's completion.
    void takeReply(const ServiceResponse &response);

private:
    void _checkPhoneNumber();
    void handle(const Json &reply);
    const Json *member(const char *key) const;

    QString lookupCountry;
    QString lookupNumber;
    std::optional<Json> reportData;
    quint64 m_latestCheck = 0;
};

} // namespace rovuder
