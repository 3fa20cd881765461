#include "core/tokenstore.h"

#include "core/buildconfig.h"
#include "core/callerguard.h"
#include "core/credentialstoreprobe.h"
#include "core/preferencesstore.h"

#include <qt6keychain/keychain.h>

namespace rovuder {

const char *const TokenStore::key = build::credentialKey;

TokenStore::TokenStore(PreferencesStore *preferences, QObject *parent) : QObject(parent), m_preferences(preferences) {}

// Jobs have no parent: the keychain backend calls back into a job after it finishes, so a job
// must outlive a store that goes away meanwhile; it deletes itself.
void TokenStore::readCredential(std::function<void(Outcome, const QString &)> done)
{
    auto *job = new QKeychain::ReadPasswordJob(QString::fromLatin1(service));
    job->setKey(QString::fromLatin1(key));
    job->setAutoDelete(true);
    connect(job, &QKeychain::Job::finished, this, [this, job, done = std::move(done)] {
        switch (job->error()) {
        case QKeychain::NoError:
            done(job->textData().isEmpty() ? Outcome::NotFound : Outcome::Found, job->textData());
            return;
        case QKeychain::EntryNotFound: done(Outcome::NotFound, {}); return;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented: done(Outcome::NoStore, {}); return;
        case QKeychain::OtherError: {
            // Without a Secret Service on the bus this generic error means "no credential
            // store", not "the store refused". Asked without blocking the UI thread.
            const QString error = job->errorString();
            credentialStoreInSessionAsync(this, [done, error](bool present) {
                if (present)
                    done(Outcome::Refused, error);
                else
                    done(Outcome::NoStore, {});
            });
            return;
        }
        default: done(Outcome::Refused, job->errorString());
        }
    });
    job->start();
}

void TokenStore::read(QObject *context, Done done)
{
    readCredential([this, guard = CallerGuard(context), done = std::move(done)](Outcome outcome, const QString &value) {
        if (guard.gone())
            return;
        switch (outcome) {
        case Outcome::Found:
            dropClearCopyOf(value);
            done({true, value, {}});
            return;
        case Outcome::Refused:
            done({false, std::nullopt,
                  QStringLiteral("The credential store refused to give the access token: ") + value});
            return;
        case Outcome::NotFound:
        case Outcome::NoStore: readPreferences(outcome == Outcome::NotFound, guard.caller(), done); return;
        }
    });
}

void TokenStore::readPreferences(bool keychainAvailable, QObject *context, Done done)
{
    PreferencesStore *prefs = m_preferences;
    prefs->whenReady(this, [this, prefs, guard = CallerGuard(context), keychainAvailable, done = std::move(done)] {
        if (guard.gone())
            return;
        const std::optional<QJsonValue> stored = prefs->value(QString::fromLatin1(preferencesKey));
        if (!stored || !stored->isString() || stored->toString().isEmpty()) {
            done({true, std::nullopt, {}});
            return;
        }
        const QString token = stored->toString();
        if (keychainAvailable)
            moveIntoCredentialStore(token);
        done({true, token, {}});
    });
}

// The clear copy goes only once the credential store has confirmed that it holds the token. A
// store that refuses (a cancelled unlock prompt) is not asked again in this run.
void TokenStore::moveIntoCredentialStore(const QString &token)
{
    if (m_moveTried)
        return;
    m_moveTried = true;
    store(token, this, [this, token](bool ok, const QString &) {
        if (ok)
            dropClearCopyOf(token);
    });
}

// A clear copy in the preferences of a token the credential store holds has no reason to stay,
// also when an earlier run could not remove it.
void TokenStore::dropClearCopyOf(const QString &token)
{
    PreferencesStore *prefs = m_preferences;
    prefs->whenReady(this, [prefs, token] {
        const std::optional<QJsonValue> stored = prefs->value(QString::fromLatin1(preferencesKey));
        if (stored && stored->isString() && stored->toString() == token)
            prefs->remove(QString::fromLatin1(preferencesKey));
    });
}

void TokenStore::store(const QString &token, QObject *context, std::function<void(bool, const QString &)> done)
{
    auto *job = new QKeychain::WritePasswordJob(QString::fromLatin1(service));
    job->setKey(QString::fromLatin1(key));
    job->setTextData(token);
    job->setAutoDelete(true);
    connect(job, &QKeychain::Job::finished, this, [job, done = guarded(context, std::move(done))]() mutable {
        done(job->error() == QKeychain::NoError, job->errorString());
    });
    job->start();
}

} // namespace rovuder
