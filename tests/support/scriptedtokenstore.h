#pragma once

#include "core/tokenstore.h"

#include <QTimer>

// A credential store whose answer the test sets; the preferences fallback stays real.
class ScriptedTokenStore : public rovuder::TokenStore
{
public:
    using TokenStore::Outcome;
    using TokenStore::TokenStore;
    Outcome outcome = Outcome::NotFound;
    QString value; // the token when Found, the store's message when Refused
    int reads = 0;
    bool refuseStores = false; // a credential store that refuses every write (a cancelled prompt)
    int stores = 0;

    void store(const QString &token, QObject *context, std::function<void(bool, const QString &)> done) override
    {
        ++stores;
        if (!refuseStores)
            return TokenStore::store(token, context, std::move(done));
        QTimer::singleShot(0, this, [done] { done(false, QStringLiteral("refused")); });
    }

protected:
    void readCredential(std::function<void(Outcome, const QString &)> done) override
    {
        ++reads;
        QTimer::singleShot(0, this, [this, done] { done(outcome, value); });
    }
};
