#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariantList>

namespace rovuder {

// The lookup card's state: its mode, the dialling codes from the service, the error line.
class SearchbarCardState : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool phoneMode READ phoneMode WRITE setPhoneMode NOTIFY phoneModeChanged)
    Q_PROPERTY(QString inputError READ inputError NOTIFY inputErrorChanged)
    Q_PROPERTY(QString selectedDialCode READ selectedDialCode WRITE setSelectedDialCode NOTIFY selectedDialCodeChanged)
    Q_PROPERTY(QVariantList dialCodes READ dialCodes NOTIFY dialCodesChanged)
    Q_PROPERTY(bool loadingCodes READ loadingCodes NOTIFY loadingCodesChanged)
public:
    struct DialCode {
        QString countryCode;
        QString code;
    };

    explicit SearchbarCardState(QObject *parent = nullptr);

    bool phoneMode() const { return m_phoneMode; }
    void setPhoneMode(bool phoneMode);
    QString inputError() const { return m_inputErrorText; }
    QString selectedDialCode() const { return m_selectedDialCode; }
    // Choosing an item of the drop-down.
    void setSelectedDialCode(const QString &code);
    QVariantList dialCodes() const;
    bool loadingCodes() const { return m_loadingCodes; }

    // The message of the first rule that text breaks; a null string when it is accepted.
    Q_INVOKABLE QString _validateInput(const QString &text) const;
    // Validates text and, when it is accepted, asks for the next screen through navigate().
    Q_INVOKABLE void _handleSubmit(const QString &text);

    void classBegin() override {}
    void componentComplete() override;

    // The list-country-codes reply: the list and its first code selected, or a log line.
    void takeCountryCodes(int status, const QString &body);

Q_SIGNALS:
    void phoneModeChanged();
    void inputErrorChanged();
    void selectedDialCodeChanged();
    void dialCodesChanged();
    void loadingCodesChanged();
    // The card pushes the screen that its builder makes of these.
    void navigate(const QString &countryCode, const QString &input);

private:
    void _fetchCountryCodes();
    void setLoadingCodes(bool loading);

    bool m_phoneMode = false;
    bool m_created = false;
    QString m_inputErrorText;
    QString m_selectedDialCode = QStringLiteral("+1");
    QList<DialCode> m_dialCodes;
    bool m_loadingCodes = false;
};

} // namespace rovuder
