/*
 * Checks which backend each createForPlatform factory returns in this build, and how the portable
 * backends behave on their own. ROVUDER_LINUX_BACKENDS selects the expected types at compile time
 * and leaves out the credential store test, so one build runs only one side of those checks. The
 * log notifier and null inhibitor tests construct their objects directly and run either way.
 */
#include "app/pictures/dialogimagepicker.h"
#include "app/pictures/imagepicker.h"
#include "core/credentialstoreprobe.h"
#include "core/displaysleepinhibitor.h"
#include "core/lognotifier.h"
#include "stdoutcapture.h"

#include <QSignalSpy>
#include <QTest>

#ifdef ROVUDER_LINUX_BACKENDS
#include "app/pictures/portalimagepicker.h"
#include "core/freedesktopnotifier.h"
#include "core/screensaverinhibitor.h"
#endif

#include <memory>
#include <optional>

using namespace rovuder;

// The backend the build makes for each platform service, and the portable backends themselves.
class TestPlatformServices : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void theBuildMakesItsBackends()
    {
        const std::unique_ptr<Notifier> notifier = Notifier::createForPlatform("Rovuder", "com.rovuder.Rovuder");
        // Deletes the inhibitor and the picker as its children at the end of the test, while the
        // notifier belongs to its unique_ptr.
        QObject owner;
        DisplaySleepInhibitor *inhibitor = DisplaySleepInhibitor::createForPlatform("Rovuder", "Playing", &owner);
        ImagePicker *picker = ImagePicker::createForPlatform(&owner);
        QCOMPARE(inhibitor->parent(), &owner);
        QCOMPARE(picker->parent(), &owner);
#ifdef ROVUDER_LINUX_BACKENDS
        auto *freedesktop = dynamic_cast<FreedesktopNotifier *>(notifier.get());
        // A wrong type casts to null, and QVERIFY leaves the test here, before appName is called
        // on it.
        QVERIFY(freedesktop);
        QCOMPARE(freedesktop->appName(), QStringLiteral("Rovuder"));
        QVERIFY(qobject_cast<ScreenSaverInhibitor *>(inhibitor));
        QVERIFY(qobject_cast<PortalImagePicker *>(picker));
        // The portal's fallback is the toolkit's dialog.
        QVERIFY(owner.findChild<DialogImagePicker *>());
#else
        QVERIFY(dynamic_cast<LogNotifier *>(notifier.get()));
        QVERIFY(qobject_cast<NullSleepInhibitor *>(inhibitor));
        QVERIFY(qobject_cast<DialogImagePicker *>(picker));
        // findChildren searches the whole tree below owner, so a count of 1 also rules out a
        // second picker nested inside the first.
        QCOMPARE(owner.findChildren<ImagePicker *>().size(), 1);
#endif
    }

    void theLogNotifierWritesEachNotification_data()
    {
        // clang-format off
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << "Water" << "Time for a glass of water" << "Notification: Water: Time for a glass of water";
        // A control character becomes \x and two upper-case hex digits, so the newline in the
        // title gives \x0A and the notification stays on one line. The printable [2J after the
        // escape character is kept as it is.
        QTest::newRow("control characters") << "Walk\n" << "a\rb\x1b[2J" << "Notification: Walk\\x0A: a\\x0Db\\x1B[2J";
        QTest::newRow("empty body") << "Medicine" << "" << "Notification: Medicine: ";
        // clang-format on
    }
    void theLogNotifierWritesEachNotification()
    {
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QString, line);
        LogNotifier notifier;
        StdoutCapture out;
        // False does not stop show from writing: the capture must hold the unavailable line from
        // setUp first, then the notification.
        QVERIFY(!notifier.setUp());
        notifier.show(title, body);
        QCOMPARE(out.lines(), (QStringList{QString::fromLatin1(LogNotifier::unavailableLine), line}));
    }

    // Without a backend the wish is kept and never reported as granted.
    void theNullInhibitorKeepsTheWishOnly()
    {
        NullSleepInhibitor inhibitor;
        QSignalSpy granted(&inhibitor, &DisplaySleepInhibitor::grantedChanged);
        QVERIFY(!inhibitor.isHeld());
        inhibitor.setHeld(true);
        QVERIFY(inhibitor.isHeld());
        QVERIFY(!inhibitor.isGranted());
        inhibitor.setHeld(false);
        QVERIFY(!inhibitor.isHeld());
        // qWaitFor runs the event loop and returns early once a signal is counted, so this also
        // catches a grant sent on a later turn, which reading the count at once would miss.
        QVERIFY(!QTest::qWaitFor([&] { return granted.count() > 0; }, 50));
    }

#ifndef ROVUDER_LINUX_BACKENDS
    // QtKeychain's own stores count as present: a generic error is theirs. The answer comes on a
    // later turn, and not at all once its context is gone.
    void theCredentialStoreCountsAsPresent()
    {
        QVERIFY(credentialStoreInSession());
        QObject context;
        // Empty means no answer yet, which a plain bool could not tell from an answer of false.
        std::optional<bool> answer;
        credentialStoreInSessionAsync(&context, [&](bool present) { answer = present; });
        QVERIFY(!answer);
        QTRY_COMPARE(answer, std::optional<bool>(true));

        auto *gone = new QObject;
        bool called = false;
        credentialStoreInSessionAsync(gone, [&](bool) { called = true; });
        // Deleted before the event loop runs again, so the answer is still pending when its
        // context goes.
        delete gone;
        QVERIFY(!QTest::qWaitFor([&] { return called; }, 50));
    }
#endif
};

QTEST_GUILESS_MAIN(TestPlatformServices)
#include "tst_platformservices.moc"
