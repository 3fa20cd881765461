#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace rovuder {

class PreferencesStore;

// Where the access token lives: the platform's credential store, or (left by earlier
// installations) the preferences key "token". Read afresh for every call; never cached, never
// logged.
class TokenStore : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *service = "Rovuder";
    static const char *const key; // the build's entry name (one per service address)
    static constexpr const char *preferencesKey = "token";

    struct Result {
        bool ok = false;
        std::optional<QString> token; // none anywhere: nullopt
        QString error;
    };
    using Done = std::function<void(const Result &)>;

    // preferences: where earlier installations left the token; it must outlive this store.
    explicit TokenStore(PreferencesStore *preferences, QObject *parent = nullptr);

    // Calls done (unless context is gone) with the token, no token, or why it could not be read.
    void read(QObject *context, Done done);

    // Puts a token into the credential store (set-up and tests).
    virtual void store(const QString &token, QObject *context, std::function<void(bool ok, const QString &error)> done);

protected:
    enum class Outcome { Found, NotFound, NoStore, Refused };
    // The credential store's answer; virtual so that a platform without QtKeychain can plug in.
    virtual void readCredential(std::function<void(Outcome, const QString &value)> done);

private:
    void readPreferences(bool keychainAvailable, QObject *context, Done done);
    void moveIntoCredentialStore(const QString &token);
    void dropClearCopyOf(const QString &token);

    PreferencesStore *m_preferences;
    bool m_moveTried = false;
};

} // namespace rovuder
