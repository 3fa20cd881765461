#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariantList>

namespace rovuder {

// The e-mail report: one check-email request on creation, then the five lines or an error text.
class SearchEmailScreenState : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString lookupEmail MEMBER lookupEmail NOTIFY configured)
    Q_PROPERTY(bool loading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString failureText READ failure NOTIFY changed)
    Q_PROPERTY(QVariantList emailDetails READ details NOTIFY changed)
    Q_PROPERTY(bool statusValid READ isStatusValid NOTIFY changed)
public:
    explicit SearchEmailScreenState(QObject *parent = nullptr);

    bool isLoading() const { return loading; }
    QString failure() const { return failureText; }
    QVariantList details() const;
    bool isStatusValid() const;

    // "N/A" for none or empty; otherwise the first character in upper case.
    Q_INVOKABLE static QString capitalize(const QString &text);

    void classBegin() override {}
    void componentComplete() override { _fetchEmailDetails(); }

signals:
    void configured();
    void changed();

private:
    void _fetchEmailDetails();
    void handle(int status, const QString &body);

    QString lookupEmail;
    bool loading = true;
    QString failureText;
    QList<QPair<QString, QString>> emailDetails;
};

} // namespace rovuder
