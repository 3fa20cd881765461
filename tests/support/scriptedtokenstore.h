#pragma once

#include "tokenstore.h"

#include <QTimer>

// A credential store whose answer the test sets; the preferences fallback stays real.
class ScriptedTokenStore : public rovuder::TokenStore
{
public:
    using TokenStore::Outcome;
    Outcome outcome = Outcome::NotFound;
    QString value; // the token when Found, the store's message when Refused
    int reads = 0;

protected:
    void readCredential(std::function<void(Outcome, const QString &)> done) override
    {
        ++reads;
        QTimer::singleShot(0, this, [this, done] { done(outcome, value); });
    }
};
