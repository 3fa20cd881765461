#include "core/callerguard.h"

#include <QTest>

#include <memory>

using namespace rovuder;

// Every late answer of the client, the stores, the connectivity check and the pickers passes
// through this guard; their own tests show a closed screen is not called through each of them.
class TestCallerGuard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void anAnswerReachesOnlyACallerThatExists_data()
    {
        // clang-format off
        QTest::addColumn<bool>("named");
        QTest::addColumn<bool>("destroyed");
        QTest::addColumn<bool>("called");
        QTest::newRow("no caller named") << false << false << true;
        QTest::newRow("a caller that exists") << true << false << true;
        QTest::newRow("a caller destroyed before the answer") << true << true << false;
        // clang-format on
    }

    void anAnswerReachesOnlyACallerThatExists()
    {
        QFETCH(bool, named);
        QFETCH(bool, destroyed);
        QFETCH(bool, called);
        auto caller = std::make_unique<QObject>();
        QObject *const asked = named ? caller.get() : nullptr;
        const CallerGuard guard(asked);
        // A move-only answer, as the stores' completions may be, with its argument forwarded.
        auto answer = std::make_unique<QString>();
        QString *const got = answer.get();
        auto done = guarded(asked, [answer = std::move(answer)](const QString &value) { *answer = value; });
        if (destroyed)
            caller.reset();

        done(QStringLiteral("reply"));
        QCOMPARE(*got, called ? QStringLiteral("reply") : QString());
        QCOMPARE(guard.gone(), named && destroyed);
        QCOMPARE(guard.caller(), destroyed ? nullptr : asked);
    }
};

QTEST_GUILESS_MAIN(TestCallerGuard)
#include "tst_callerguard.moc"
