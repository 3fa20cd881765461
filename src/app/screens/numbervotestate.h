#pragma once

#include "core/replyvalue.h"

#include <QObject>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariantList>

#include <optional>

namespace rovuder {

struct ServiceResponse;

// The row under a phone report where a person says what a number is: only with a token stored.
// It reads what they reported before, sends a report ("spam, of this kind" or "not spam") or its
// withdrawal, and asks for the report to be fetched again after either.
class NumberVoteState : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString lookupCountry MEMBER m_country NOTIFY configured)
    Q_PROPERTY(QString lookupNumber MEMBER m_number NOTIFY configured)
    Q_PROPERTY(bool available READ available NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool hasVote READ hasVote NOTIFY changed)
    Q_PROPERTY(QString voteText READ voteText NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QVariantList categories READ categories NOTIFY categoriesChanged)
    Q_PROPERTY(bool categoriesLoading READ categoriesLoading NOTIFY categoriesChanged)
    Q_PROPERTY(QString categoriesError READ categoriesError NOTIFY categoriesChanged)
public:
    static constexpr const char *notSpam = "not_spam";
    static constexpr const char *votePrefix = "You reported this number: ";
    // Far above what a service keeps (six today): a dialog's worth. Longer ids are not ids.
    static constexpr int maxCategories = 100;
    static constexpr qsizetype maxCategoryIdLength = 64;

    explicit NumberVoteState(QObject *parent = nullptr);

    bool available() const { return m_available; }
    bool busy() const { return m_busy; }
    bool hasVote() const { return m_voteName.has_value(); }
    QString voteText() const;
    QString message() const { return m_message; }
    QVariantList categories() const { return m_categories; }
    bool categoriesLoading() const { return m_categoriesLoading; }
    QString categoriesError() const { return m_categoriesError; }

    // The categories for the report dialog, asked once per screen (again after a failure).
    Q_INVOKABLE void loadCategories();
    Q_INVOKABLE void reportSpam(const QString &categoryId);
    Q_INVOKABLE void reportNotSpam();
    Q_INVOKABLE void withdraw();

    void classBegin() override {}
    void componentComplete() override;

    // What a reply says of the person's report: the report's name (none when there is none), or
    // why it cannot be read.
    struct Outcome {
        bool ok = false;
        std::optional<QString> vote;
        QString failure;
    };
    static Outcome readVote(const ServiceResponse &response);

Q_SIGNALS:
    void configured();
    void changed();
    void categoriesChanged();
    // A report or withdrawal was recorded: the number's report has changed.
    void reportChanged();

private:
    // Starts an action unless one is on its way: busy, the old message gone, what is sent logged.
    bool begin(const QString &sending);
    void send(const QString &category);
    void finish(const char *success, const ServiceResponse &response);
    void takeCategories(const ServiceResponse &response);

    QString m_country;
    QString m_number;
    bool m_available = false;
    bool m_busy = false;
    std::optional<QString> m_voteName;
    QString m_message;
    QVariantList m_categories;
    bool m_categoriesLoading = false;
    QString m_categoriesError;
};

} // namespace rovuder
