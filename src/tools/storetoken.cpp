// rovuder-store-token: puts the user's access token where the application reads it. The token
// comes on standard input, never from the arguments (which other users can see in the process
// list). With --check it only says whether a token is stored.
#include "core/buildconfig.h"
#include "core/credentialstoreprobe.h"
#include "core/preferencesstore.h"
#include "core/tokenstore.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

using namespace rovuder;

namespace {

// Prints the message and ends the event loop with the status, which it also returns, because
// exit() does nothing before exec() runs: main returns the value itself for early failures. The
// status is 0 for success, 1 for a failure or no stored token, 2 for bad usage or input, and 3
// when a different token is left in place.
int finish(int status, const QString &message)
{
    std::fprintf(status == 0 ? stdout : stderr, "%s\n", qPrintable(message));
    QCoreApplication::exit(status);
    return status;
}

// Takes 1 to 4096 UTF-16 units without spaces, control characters up to 0x20 or DEL. A line break
// inside the text fails too, so two tokens on two lines are refused.
bool acceptable(const QString &token)
{
    if (token.isEmpty() || token.size() > 4096)
        return false;
    for (const QChar c : token)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool check = args.contains(QStringLiteral("--check"));
    const bool replace = args.contains(QStringLiteral("--replace"));
    // Each argument must be accounted for by a flag: "--check x" has two arguments but one flag
    // and is refused, and so is a repeated --check.
    if (args.size() != int(check) + int(replace) || (check && replace)) {
        std::fprintf(stderr,
                     "Usage: rovuder-store-token [--replace] < token-file\n       rovuder-store-token --check\n"
                     "Stores the access token for %s (credential store entry \"%s\").\n",
                     build::serviceUrl, TokenStore::key);
        return 2;
    }

    QString token;
    if (!check) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            return finish(2, QStringLiteral("Standard input cannot be read."));
        // A token file usually ends in a line break, which acceptable() would refuse, so the ends
        // are trimmed first.
        token = QString::fromUtf8(in.read(8192)).trimmed();
        if (!acceptable(token))
            return finish(2, QStringLiteral("Give one token on standard input: printable text without spaces."));
    }

    // Both stores belong to `app`, so they are still there when their callbacks run from the event
    // loop.
    PreferencesStore *prefs = new PreferencesStore(PreferencesStore::defaultFilePath(), &app);
    prefs->open();
    TokenStore *tokens = new TokenStore(prefs, &app);
    tokens->read(nullptr, [&, prefs](const TokenStore::Result &stored) {
        // When it is unknown whether a token is stored, nothing is written.
        if (!stored.ok)
            return void(finish(1, stored.error));
        if (check)
            return void(finish(stored.token ? 0 : 1,
                               stored.token ? QStringLiteral("An access token is stored.")
                                            : QStringLiteral("No access token is stored.")));
        // Comes before the --replace test, so giving the same token again succeeds without the
        // flag and without a write.
        if (stored.token && *stored.token == token)
            return void(finish(0, QStringLiteral("This access token is already stored.")));
        if (stored.token && !replace)
            return void(finish(3,
                               QStringLiteral("Another access token is already stored for %1; "
                                              "give --replace to replace it.")
                                   .arg(QString::fromUtf8(build::serviceUrl))));
        // Captures copies of the token and the pointer, as this callback runs after the enclosing
        // one may have returned.
        tokens->store(token, nullptr, [prefs, token](bool ok, const QString &error) {
            if (ok)
                return void(finish(0, QStringLiteral("The access token is stored in the credential store.")));
            // A credential store that is there but refuses is a final failure; the token goes to
            // the preferences file only when the session has no such store.
            if (credentialStoreInSession())
                return void(finish(1, QStringLiteral("The credential store refused the token: ") + error));
            // No credential store at all: the preferences file (readable by its owner only) is
            // where earlier installations kept it too.
            prefs->whenReady(prefs, [prefs, token] {
                // Another non-empty string under this key is kept, with status 3. A missing,
                // empty, non-string or equal value goes on to the write.
                const std::optional<QJsonValue> kept = prefs->value(QString::fromLatin1(TokenStore::preferencesKey));
                if (kept && kept->isString() && !kept->toString().isEmpty() && kept->toString() != token)
                    return void(finish(3,
                                       QStringLiteral("No credential store answers, and %1 already keeps another "
                                                      "access token; it is left as it is.")
                                           .arg(prefs->filePath())));
                // Success is reported from the write's own callback, so the program does not end
                // before the outcome is known.
                prefs->setValue(QString::fromLatin1(TokenStore::preferencesKey), token, nullptr,
                                [prefs](bool written, const QString &why) {
                                    if (!written)
                                        return void(finish(1, QStringLiteral("The token could not be stored: ") + why));
                                    finish(
                                        0,
                                        QStringLiteral("No credential store answers; the access token is kept in %1, "
                                                       "readable by you only.")
                                            .arg(prefs->filePath()));
                                });
            });
        });
    });
    return app.exec();
}
