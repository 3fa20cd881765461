// The spam score, the spam categories' rules and the version comparison, as tables.
#include "verdicts/spamcategory.h"
#include "verdicts/spamscore.h"
#include "verdicts/versions.h"

#include <QTest>

#include <optional>
#include <string>
#include <vector>

using namespace rovuder::service;

namespace {

// A fixed clock, passed to SpamTally, keeps every row's age and score the same on whatever day the
// test runs.
constexpr std::int64_t now = 1'800'000'000;
// Seconds in a day; the tables count in days, and spamScore() multiplies by this before calling
// the tally.
constexpr std::int64_t day = 86400;

// An operator's report (accountDays < 0), or votes of accounts accountDays old when they voted.
struct Entry {
    // "not_spam" in a vote counts against the spam score, while in an operator's report it is an
    // ordinary spam category.
    std::string category;
    // Read for votes only. A report is added singly, so reports() makes n entries instead of one
    // entry with count n.
    std::int64_t count;
    // How long ago the report or vote was made; a negative age puts it in the future.
    double ageDays;
    // The default marks a report. Zero is already a vote, from an account created at that moment.
    double accountDays = -1;
};
using Entries = std::vector<Entry>;
constexpr double old = 60; // an established account's age, in days

// Builds n separate reports of the same age by leaving accountDays at its default, which sends
// each through SpamTally::add().
Entries reports(std::size_t n, const std::string &category, double ageDays = 0)
{
    return Entries(n, Entry{category, 1, ageDays});
}

// Lets a row mix reports and votes. The + binds tighter than <<, so the joined list goes into the
// row as one column.
Entries operator+(Entries a, const Entries &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Names the result type in full for versions(): no value means the text could not be read as a
// version.
std::optional<std::vector<long>> parts(const char *text) { return versionParts(text); }

} // namespace

// Qt Test's columns hold values of types known to Qt's meta-type system. The macro specialises a
// template at global scope, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(std::optional<std::string_view>)

class TstVerdicts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this slot first, matching it by the _data suffix, then runs spamScore() once
    // for each row. A row's values must follow the order and types of the columns.
    void spamScore_data()
    {
        // clang-format off
        QTest::addColumn<Entries>("entries");
        // The expected values are rounded: one fresh report has S = 1, and 100 (1 - e^(-1/3)) =
        // 28.3 gives 28.
        QTest::addColumn<int>("score");
        QTest::addColumn<QString>("category");
        // Counts entries as given, without ageing, trust or cap, so a flood of 1000 votes is
        // reported as 1000 though it weighs 1.
        QTest::addColumn<int>("spamReports");
        QTest::addColumn<int>("notSpamReports");

        // Reports alone: round(100 (1 - e^(-S/3))), S their weight, halved every 90 days, as before votes.
        QTest::newRow("none") << Entries{} << 0 << "" << 0 << 0;
        QTest::newRow("one fresh") << reports(1, "scam") << 28 << "scam" << 1 << 0;
        QTest::newRow("two fresh") << reports(2, "scam") << 49 << "scam" << 2 << 0;
        QTest::newRow("three fresh") << reports(3, "scam") << 63 << "scam" << 3 << 0;
        QTest::newRow("six fresh") << reports(6, "robocall") << 86 << "robocall" << 6 << 0;
        // At 90 days S = 0.5, and 100 (1 - e^(-1/6)) = 15.4 gives 15.
        QTest::newRow("one at the half-life") << reports(1, "scam", 90) << 15 << "scam" << 1 << 0;
        QTest::newRow("three at the half-life") << reports(3, "scam", 90) << 39 << "scam" << 3 << 0;
        QTest::newRow("three at two half-lives") << reports(3, "scam", 180) << 22 << "scam" << 3 << 0;
        // An age below zero must not raise the weight above 1; the score stays at the 28 of a
        // fresh report.
        QTest::newRow("dated in the future counts as fresh") << reports(1, "scam", -30) << 28 << "scam" << 1 << 0;
        // Both categories weigh 1, so the score is that of S = 2 and only the name needs the tie
        // rule.
        QTest::newRow("tie: the first alphabetically") << reports(1, "telemarketing") + reports(1, "scam") << 49 << "scam" << 2 << 0;
        // Weight, not count: one fresh report outweighs three of 180 days (1 against 0.75).
        QTest::newRow("weight over count") << reports(3, "scam", 180) + reports(1, "telemarketing") << 44 << "telemarketing" << 4 << 0;
        // Goes in through add(), so it raises the score and the spam count; the same text in a
        // vote would do the opposite.
        QTest::newRow("not_spam as a report's text is still spam") << reports(1, "not_spam") << 28 << "not_spam" << 1 << 0;

        // An established account's vote weighs as a report, and ages alike.
        QTest::newRow("an established vote") << Entries{{"scam", 1, 0, old}} << 28 << "scam" << 1 << 0;
        // The boundary belongs to the established side: at 30 days trust is already the full 1.
        QTest::newRow("established at exactly 30 days") << Entries{{"scam", 1, 0, 30}} << 28 << "scam" << 1 << 0;
        QTest::newRow("an established vote at the half-life") << Entries{{"scam", 1, 90, old}} << 15 << "scam" << 1 << 0;
        // S = 2 x 0.5 against N = 1: as one fresh vote each way, 100 (1 - e^(-1/3)) / 2.
        QTest::newRow("two votes at the half-life weigh one fresh")
            << Entries{{"scam", 2, 90, old}, {"not_spam", 1, 0, old}} << 14 << "scam" << 2 << 1;
        QTest::newRow("one fresh each way") << Entries{{"scam", 1, 0, old}, {"not_spam", 1, 0, old}} << 14 << "scam" << 1 << 1;
        // S = 1 and N = 0.5, so the 28.3 of one fresh vote is multiplied by 1 / 1.5, giving 18.9
        // and so 19.
        QTest::newRow("a not-spam vote ages too")
            << Entries{{"scam", 1, 0, old}, {"not_spam", 1, 90, old}} << 19 << "scam" << 1 << 1;

        // Not-spam weight takes its share of the score: x S / (S + N).
        QTest::newRow("not-spam votes alone") << Entries{{"not_spam", 5, 0, old}} << 0 << "" << 0 << 5;
        // S = 3 alone gives 63.2; the share 3 / (3 + 3) brings it to 31.6, rounded to 32.
        QTest::newRow("as much not-spam as spam halves it")
            << Entries{{"scam", 3, 0, old}, {"not_spam", 3, 0, old}} << 32 << "scam" << 3 << 3;
        // 28.3 x 1 / 11 = 2.6, so the score falls to 3 but the category is still named.
        QTest::newRow("ten not-spam against one report") << reports(1, "scam") + Entries{{"not_spam", 10, 0, old}} << 3 << "scam" << 1 << 10;

        // Young accounts: trust from 0.01 at creation to 1 at 30 days, and all of them together
        // at most one established vote on each side.
        QTest::newRow("a brand-new account's vote is near nothing") << Entries{{"scam", 1, 0, 0}} << 0 << "scam" << 1 << 0;
        // The young vote weighs 0.01 + 0.99 x 15/30 = 0.505 and the established one 1; S = 1.505
        // gives 39.4.
        QTest::newRow("an account half-way: 0.505") << Entries{{"scam", 1, 0, 15}, {"scam", 1, 0, old}} << 39 << "scam" << 2 << 0;
        QTest::newRow("two half-way reach the cap: 1.01 counts 1") << Entries{{"scam", 2, 0, 15}} << 28 << "scam" << 2 << 0;
        // 1000 x 0.01 would weigh 10, and the cap brings it down to 1, the score of a single
        // report.
        QTest::newRow("a flood of new accounts weighs one vote") << Entries{{"scam", 1000, 0, 0}} << 28 << "scam" << 1000 << 0;
        QTest::newRow("a flood of week-old accounts weighs one vote") << Entries{{"scam", 1000, 0, 7}} << 28 << "scam" << 1000 << 0;
        QTest::newRow("1000 new spam votes against 10 established not-spam")
            << Entries{{"scam", 1000, 0, 1}, {"not_spam", 10, 0, old}} << 3 << "scam" << 1000 << 10;
        // S = 10 alone gives 96.4; the capped N = 1 leaves 96.4 x 10 / 11 = 87.7, so the flood
        // takes off only a few points.
        QTest::newRow("1000 new not-spam votes against 10 reports")
            << reports(10, "scam") + Entries{{"not_spam", 1000, 0, 1}} << 88 << "scam" << 10 << 1000;
        QTest::newRow("1000 new not-spam votes against 10 established spam votes")
            << Entries{{"scam", 10, 0, old}, {"not_spam", 1000, 0, 1}} << 88 << "scam" << 10 << 1000;
        QTest::newRow("each side is capped on its own")
            << Entries{{"scam", 1000, 0, 0}, {"not_spam", 1000, 0, 0}} << 14 << "scam" << 1000 << 1000;
        // The cap scales the young votes of every category alike: 600 and 400 of them weigh 0.6 and
        // 0.4, so one established vote still names the category.
        QTest::newRow("a flood cannot choose the category")
            << Entries{{"scam", 600, 0, 0}, {"robocall", 400, 0, 0}, {"telemarketing", 1, 0, old}} << 49 << "telemarketing" << 1001 << 0;
        // clang-format on
    }

    void spamScore()
    {
        QFETCH(Entries, entries);
        // A fresh tally for each row, so no weight carries over from one row to the next.
        SpamTally tally(now);
        for (const Entry &e : entries) {
            // The sign alone picks the path. Votes also pass their count and the account's age in
            // seconds at the time of voting, not its age now.
            if (e.accountDays < 0)
                tally.add(e.category, now - std::int64_t(e.ageDays * day));
            else
                tally.addVotes(e.category, e.count, double(now) - e.ageDays * day, e.accountDays * day);
        }
        const SpamVerdict verdict = tally.verdict();
        QTEST(verdict.score, "score");
        QTEST(QString::fromStdString(verdict.category), "category");
        // The columns are int, and the comparison with the expected value wants the same type on
        // both sides.
        QTEST(int(verdict.reports), "spamReports");
        QTEST(int(verdict.notSpamReports), "notSpamReports");
    }

    // Each row spoils either the id or the name and leaves the other valid, so a refusal points to
    // one rule.
    void spamCategoryRules_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("id");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("kept");
        QTest::newRow("letters, digits, _") << QByteArray("fake_bank_2") << QByteArray("Fake bank") << true;
        QTest::newRow("40 characters") << QByteArray(40, 'a') << QByteArray("A") << true;
        QTest::newRow("41 characters") << QByteArray(41, 'a') << QByteArray("A") << false;
        QTest::newRow("empty id") << QByteArray() << QByteArray("A") << false;
        QTest::newRow("capitals") << QByteArray("Scam") << QByteArray("Scam") << false;
        QTest::newRow("hyphen") << QByteArray("fake-bank") << QByteArray("Fake bank") << false;
        QTest::newRow("space") << QByteArray("fake bank") << QByteArray("Fake bank") << false;
        QTest::newRow("a letter outside ASCII") << QByteArray("caf\xc3\xa9") << QByteArray("Caf\xc3\xa9") << false;
        // Well formed as an id, yet refused as a category, since votes use this word for the
        // not-spam side.
        QTest::newRow("not_spam") << QByteArray("not_spam") << QByteArray("Not spam") << false;
        // 120 bytes but 60 characters: the limit on names counts characters, not bytes.
        QTest::newRow("60 characters outside ASCII") << QByteArray("accents") << QByteArray("\xc3\xa9").repeated(60) << true;
        QTest::newRow("61 characters") << QByteArray("long") << QByteArray(61, 'n') << false;
        QTest::newRow("emoji and punctuation") << QByteArray("prize") << QByteArray("Prize \xf0\x9f\x8e\x81 (fake)") << true;
        QTest::newRow("empty name") << QByteArray("blank") << QByteArray() << false;
        QTest::newRow("only spaces") << QByteArray("blank") << QByteArray("   ") << false;
        QTest::newRow("a tab") << QByteArray("tab") << QByteArray("Fake\tbank") << false;
        QTest::newRow("a line break") << QByteArray("line") << QByteArray("Fake\nbank") << false;
        QTest::newRow("DEL") << QByteArray("del") << QByteArray("Fake\x7f") << false;
        // U+0085 takes two bytes in UTF-8, so a check of single bytes below 0x20 would miss it.
        QTest::newRow("a C1 control (NEL)") << QByteArray("nel") << QByteArray("Fake\xc2\x85") << false;
        QTest::newRow("line separator") << QByteArray("ls") << QByteArray("Fake\xe2\x80\xa8") << false;
        QTest::newRow("not UTF-8") << QByteArray("latin1") << QByteArray("Caf\xe9") << false;
        // C0 AF spells "/" in two bytes where one is enough, which UTF-8 forbids.
        QTest::newRow("overlong slash") << QByteArray("overlong") << QByteArray("a\xc0\xaf") << false;
        // ED A0 80 would decode to U+D800, half of a UTF-16 pair and not a character of its own.
        QTest::newRow("a surrogate") << QByteArray("surrogate") << QByteArray("a\xed\xa0\x80") << false;
        // E2 opens a sequence of three bytes and only two are there.
        QTest::newRow("cut short") << QByteArray("cut") << QByteArray("a\xe2\x82") << false;
        // clang-format on
    }

    void spamCategoryRules()
    {
        QFETCH(QByteArray, id);
        QFETCH(QByteArray, name);
        QFETCH(bool, kept);
        const std::string problem = categoryProblem(id.toStdString(), name.toStdString());
        // An empty problem means the pair is accepted; otherwise its text becomes the failure
        // message.
        QVERIFY2(problem.empty() == kept, problem.c_str());
        // Reached by the 41-character and the empty id, where the name "A" is valid and the id's
        // form must be at fault.
        if (!kept && name == "A")
            QVERIFY(!isCategoryIdForm(id.toStdString()));
    }

    void callerTypeAtEachThreshold_data()
    {
        // clang-format off
        QTest::addColumn<int>("score");
        // The views point at string literals, which outlive the rows that hold them.
        QTest::addColumn<std::optional<std::string_view>>("kind");
        QTest::addColumn<QString>("type");
        // No value at all means the number is not listed, unlike a listing whose kind is blank.
        const std::optional<std::string_view> unlisted;
        QTest::newRow("100") << 100 << unlisted << "Likely spam";
        // From 60 up the score overrides the listing, from 30 to 59 it gives the milder warning,
        // and below 30 the listing decides.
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
        // Parts compare as numbers: 9 is below 10, though as text "1.9" would sort after "1.10".
        QTest::newRow("1.9 < 1.10") << "1.9" << "1.10" << 1;
        QTest::newRow("1.10 ≥ 1.9") << "1.10" << "1.9" << 0;
        // A missing part counts as 0, so the two are equal whichever side is shorter.
        QTest::newRow("1.1.0 = 1.1") << "1.1.0" << "1.1" << 0;
        QTest::newRow("1.1 = 1.1.0") << "1.1" << "1.1.0" << 0;
        QTest::newRow("01.1 = 1.1") << "01.1" << "1.1" << 0;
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
        // Twenty digits exceed even a 64-bit long; the version must be unreadable, not wrapped or
        // clamped.
        QTest::newRow("too large a part") << "99999999999999999999.1" << "1.1" << -1;
        // Sixteen times "1." makes 32 characters and the last digit 33. The next row, with 30 + 2
        // characters, is still read.
        QTest::newRow("33 characters") << QString("1.").repeated(16) + "1" << "1.1" << -1;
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
        // Every row's minimum must be readable, because *b is dereferenced below without another
        // check.
        QVERIFY(b);
        // Stops the test on a mismatch, so the comparison below runs only for versions expected to
        // be readable.
        QCOMPARE(a.has_value(), below >= 0);
        if (a)
            QCOMPARE(versionIsBelow(*a, *b), below == 1);
    }
};

// No application object is created; the functions under test are called directly and need no event
// loop.
QTEST_APPLESS_MAIN(TstVerdicts)
#include "tst_verdicts.moc"
