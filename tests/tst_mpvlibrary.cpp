/*
 * Checks that loading libmpv at run time refuses unsuitable libraries with a readable reason, then
 * accepts the installed one. Each refused path goes through load, and the result is handed to
 * diagnostic, whose text is searched for the expected reason. Qt Test runs the slots in
 * declaration order, so the successful load has to stay last: after it, isLoaded could no longer
 * be false.
 */
#include "media/mpvlibrary.h"

#include <QTest>

using rovuder::MpvLibrary;

class TestMpvLibrary : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs first: once a library is loaded it stays for the life of the process.
    void refusedLibrariesGetTheDiagnostic_data()
    {
        // clang-format off
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("reason");
        QTest::newRow("another major version") << QStringLiteral(FAKE_MPV_OLD) << QStringLiteral("client API 1.7");
        QTest::newRow("a newer major version") << QStringLiteral(FAKE_MPV_NEW) << QStringLiteral("client API 3.7");
        QTest::newRow("not libmpv at all") << QStringLiteral(NOT_MPV) << QStringLiteral("does not provide");
        QTest::newRow("missing") << QStringLiteral("/nonexistent/libmpv.so.2") << QStringLiteral("nonexistent");
        // clang-format on
    }
    void refusedLibrariesGetTheDiagnostic()
    {
        QFETCH(QString, library);
        QFETCH(QString, reason);
        const MpvLibrary::Result result = MpvLibrary::load(library);
        QVERIFY(!result.ok);
        QVERIFY(!MpvLibrary::isLoaded());
        const QString diagnostic = MpvLibrary::diagnostic(library, result);
        QVERIFY2(diagnostic.contains(reason), qPrintable(diagnostic));
        // The text has to open and close with a rule of 80 dashes, so a bare reason without its
        // frame fails.
        QVERIFY(diagnostic.startsWith(QString(80, '-')) && diagnostic.endsWith(QString(80, '-')));
    }

    void theInstalledLibraryLoads()
    {
        const MpvLibrary::Result result = MpvLibrary::load(QStringLiteral("libmpv.so.2"));
        QVERIFY2(result.ok, qPrintable(result.error));
        QVERIFY(MpvLibrary::resolve("mpv_create"));
    }
};

QTEST_GUILESS_MAIN(TestMpvLibrary)
#include "tst_mpvlibrary.moc"
