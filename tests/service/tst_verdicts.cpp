// The spam score and the version comparison, as tables.
#include "verdicts/spamscore.h"
#include "verdicts/versions.h"

#include <QTest>

#include <optional>
#include <string>
#include <vector>

using namespace rovuder::service;

namespace {

// A fixed clock: each report's time is counted back from it, so the scores do not depend on when
// the test runs.
constexpr std::int64_t now = 1'800'000'000;
constexpr std::int64_t day = 86400;

struct Report {
    std::string category;
    std::int64_t ageDays;
};
using Reports = std::vector<Report>;

// The vector owns its numbers, so the result stays valid after the text it was read from is gone,
// as it is in versions().
std::optional<std::vector<long>> parts(const char *text) { return versionParts(text); }

} // namespace

Q_DECLARE_METATYPE(Reports)
Q_DECLARE_METATYPE(std::optional<std::string_view>)

class TstVerdicts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void spamScore_data()
    {
        // clang-format off
        QTest::addColumn<Reports>("reports");
        QTest::addColumn<int>("score");
        QTest::addColumn<QString>("category");

        // score = round(100 (1 - e^(-w/3))), w the reports' weight, halved every 90 days.
        QTest::newRow("none") << Reports{} << 0 << "None";
        // A weight of 1 gives 100 (1 - e^(-1/3)) = 28.3, rounded to 28.
        QTest::newRow("one fresh") << Reports{{"scam", 0}} << 28 << "scam";
        QTest::newRow("two fresh") << Reports{{"scam", 0}, {"scam", 0}} << 49 << "scam";
        QTest::newRow("three fresh") << Reports{{"scam", 0}, {"scam", 0}, {"scam", 0}} << 63 << "scam";
        // A weight of 6 gives 86.47: the score flattens out towards 100, so doubling three reports
        // adds only 23 points.
        QTest::newRow("six fresh") << Reports(6, {"robocall", 0}) << 86 << "robocall";
        QTest::newRow("one at the half-life") << Reports{{"scam", 90}} << 15 << "scam";
        QTest::newRow("three at the half-life") << Reports(3, {"scam", 90}) << 39 << "scam";
        // Each report has halved twice, so the weight is 3 × 0.25 = 0.75 and the score 22.1.
        QTest::newRow("three at two half-lives") << Reports(3, {"scam", 180}) << 22 << "scam";
        // Without a cap the weight would be 2^(30/90) = 1.26 and the score 34.
        QTest::newRow("dated in the future counts as fresh") << Reports{{"scam", -30}} << 28 << "scam";
        // Both categories weigh 1. The later one in the alphabet is added first, so a tally that
        // kept the first arrival would fail here.
        QTest::newRow("tie: the first alphabetically") << Reports{{"telemarketing", 0}, {"scam", 0}} << 49 << "scam";
        // Weight, not count: one fresh report outweighs three of 180 days (1 against 0.75).
        QTest::newRow("weight over count")
            << Reports{{"scam", 180}, {"scam", 180}, {"scam", 180}, {"telemarketing", 0}} << 44 << "telemarketing";
        // clang-format on
    }

    void spamScore()
    {
        QFETCH(Reports, reports);
        QFETCH(int, score);
        QFETCH(QString, category);
        SpamTally tally(now);
        for (const Report &r : reports)
            tally.add(r.category, now - r.ageDays * day);
        const SpamVerdict verdict = tally.verdict();
        QCOMPARE(verdict.score, score);
        QCOMPARE(QString::fromStdString(verdict.category), category);
        // The count ignores age: three reports of 180 days weigh 0.75 together and still count as
        // 3.
        QCOMPARE(verdict.reports, reports.size());
    }

    // Both thresholds are inclusive, so each is tried at its value and one below. From 30 up the
    // score decides even for a listed business; under 30 the listing does.
    void callerTypeAtEachThreshold_data()
    {
        // clang-format off
        QTest::addColumn<int>("score");
        // The rows are fetched after this function has returned, so a view must point to text that
        // outlives it, as string literals do.
        QTest::addColumn<std::optional<std::string_view>>("kind");
        QTest::addColumn<QString>("type");
        // Holding no value means the number is not listed, which differs from a listing that has
        // no kind.
        const std::optional<std::string_view> unlisted;
        QTest::newRow("100") << 100 << unlisted << "Likely spam";
        QTest::newRow("60, listed as a business") << 60 << std::optional<std::string_view>("Business") << "Likely spam";
        QTest::newRow("59") << 59 << std::optional<std::string_view>("Business") << "Possible spam";
        QTest::newRow("30") << 30 << unlisted << "Possible spam";
        QTest::newRow("29, a business") << 29 << std::optional<std::string_view>("Business") << "Business";
        QTest::newRow("29, listed without a kind") << 29 << std::optional<std::string_view>("") << "Listed";
        QTest::newRow("0, not listed") << 0 << unlisted << "Not listed";
        // clang-format on
    }

    void callerTypeAtEachThreshold()
    {
        QFETCH(int, score);
        QFETCH(std::optional<std::string_view>, kind);
        QFETCH(QString, type);
        QCOMPARE(QString::fromStdString(callerType(score, kind)), type);
    }

    void versions_data()
    {
        // clang-format off
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("minimum");
        QTest::addColumn<int>("below"); // 1 below, 0 not, -1 version unreadable
        // Parts compare as numbers, 9 < 10; compared as text, "1.10" would come first.
        QTest::newRow("1.9 < 1.10") << "1.9" << "1.10" << 1;
        QTest::newRow("1.10 ≥ 1.9") << "1.10" << "1.9" << 0;
        // A missing part counts as 0. The next row puts the shorter version on the other side.
        QTest::newRow("1.1.0 = 1.1") << "1.1.0" << "1.1" << 0;
        QTest::newRow("1.1 = 1.1.0") << "1.1" << "1.1.0" << 0;
        QTest::newRow("01.1 = 1.1") << "01.1" << "1.1" << 0;
        // The first differing part decides: 0 < 1, whatever the 9 after it.
        QTest::newRow("1.0.9 < 1.1") << "1.0.9" << "1.1" << 1;
        QTest::newRow("2 > 1.99") << "2" << "1.99" << 0;
        QTest::newRow("empty") << "" << "1.1" << -1;
        QTest::newRow("text") << "one" << "1.1" << -1;
        QTest::newRow("trailing text") << "1.1beta" << "1.1" << -1;
        QTest::newRow("trailing dot") << "1.1." << "1.1" << -1;
        QTest::newRow("double dot") << "1..1" << "1.1" << -1;
        QTest::newRow("sign") << "-1.1" << "1.1" << -1;
        QTest::newRow("plus") << "+1.1" << "1.1" << -1;
        QTest::newRow("space") << " 1.1" << "1.1" << -1;
        // The first part exceeds even a 64-bit long, and must make the version unreadable instead
        // of wrapping round.
        QTest::newRow("too large a part") << "99999999999999999999.1" << "1.1" << -1;
        // Sixteen times "1." is 32 characters and the last "1" makes 33, one over the limit.
        QTest::newRow("33 characters") << QString("1.").repeated(16) + "1" << "1.1" << -1;
        // Fifteen times "1." and "11" make exactly 32, the longest text accepted.
        QTest::newRow("32 characters") << QString("1.").repeated(15) + "11" << "1.1" << 0;
        // clang-format on
    }

    void versions()
    {
        QFETCH(QString, version);
        QFETCH(QString, minimum);
        QFETCH(int, below);
        const auto a = parts(version.toUtf8().constData());
        const auto b = parts(minimum.toUtf8().constData());
        // Stops the row here if the minimum cannot be read, since it is dereferenced below.
        QVERIFY(b);
        QCOMPARE(a.has_value(), below >= 0);
        if (a)
            QCOMPARE(versionIsBelow(*a, *b), below == 1);
    }
};

QTEST_APPLESS_MAIN(TstVerdicts)
#include "tst_verdicts.moc"
