// Phone number verdicts against libphonenumber's example numbers, the country list, and the carrier table
// (the converter's real output, small tables written here from the documented format, and damaged files).
#include "verdicts/carriertable.h"
#include "verdicts/phoneanalyzer.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

using namespace rovuder::service;

namespace {

// One prefix record, eight bytes when written by bytes(). The prefix is held twice over: value is
// its digits read as a decimal number and digits is how many there are, so "4477" becomes value
// 4477 with digits 4.
struct RawEntry {
    quint32 value;
    // Position of the carrier name in the name list, counted from zero. Entries with the same
    // carrier share one position.
    quint16 name;
    quint8 digits;
    // Zero in a well-formed table. It is a field of its own so that one of the malformed tables
    // can set it.
    quint8 reserved = 0;
};

// A carrier table written straight from the format described in make-carrier-table.py, so the loader is
// checked against bytes it did not produce itself. Fields stay editable to make well-checksummed bad tables.
struct RawTable {
    quint32 version = 1;
    std::vector<RawEntry> entries;
    // Name i runs from offsets[i] up to offsets[i + 1], so there is one more offset than there are
    // names, and the list starts with the 0 that opens the first name.
    std::vector<quint32> offsets{0};
    // The UTF-8 names one after another with nothing between them. Only the offsets tell where one
    // ends.
    QByteArray names;

    // Stores a carrier name the first time it appears and reuses its index afterwards, then sorts
    // the entries. For smallTable() this gives seven entries but six names, because "4477" and
    // "4478" both use "Seven". The offsets come out as 0, 5, 10, 15, 20, 31 and 42: "Ålands Tel"
    // takes 11 bytes, since Å needs two.
    RawTable(std::initializer_list<std::pair<const char *, const char *>> prefixes)
    {
        std::map<QByteArray, quint16> nameIndex;
        for (const auto &[prefix, name] : prefixes) {
            if (!nameIndex.contains(name)) {
                // The size is read before the insertion, so the first name gets 0 and the next new
                // one 1, in step with the offsets pushed below.
                nameIndex.emplace(name, quint16(nameIndex.size()));
                names += name;
                offsets.push_back(quint32(names.size()));
            }
            const QByteArray digits(prefix);
            // A prefix of up to nine digits fits, since 999,999,999 is below the 32-bit limit. The
            // length has to come from the text, because the number alone would not show a leading
            // zero.
            entries.push_back({digits.toUInt(), nameIndex[name], quint8(digits.size())});
        }
        // Shorter prefixes come first, and equal lengths are ordered by value. smallTable() ends
        // up as 1, 44, 358, 4477, 4478, 447700, 123456789, and the malformed tables below pick
        // entries by these positions.
        std::sort(entries.begin(), entries.end(), [](const RawEntry &a, const RawEntry &b) {
            return std::pair(a.digits, a.value) < std::pair(b.digits, b.value);
        });
    }

    // Writes the fields as they stand, without checking them, so an edited table goes out broken
    // in just the edited way and still gets a matching checksum. The body is built first because
    // the header carries its checksum. The header takes 32 bytes: magic at 0, version at 8, entry
    // count at 12, name count at 16, name bytes at 20 and checksum at 24.
    QByteArray bytes() const
    {
        QByteArray body;
        // Appends the lowest size bytes of value, low byte first, whatever the byte order of the
        // machine. 4477 is 0x117D, so in four bytes it becomes 7D 11 00 00.
        const auto put = [](QByteArray &out, quint64 value, int size) {
            for (int i = 0; i < size; ++i)
                out += char((value >> (8 * i)) & 0xFF);
        };
        for (const RawEntry &entry : entries) {
            put(body, entry.value, 4);
            put(body, entry.name, 2);
            put(body, entry.digits, 1);
            put(body, entry.reserved, 1);
        }
        for (quint32 offset : offsets)
            put(body, offset, 4);
        body += names;
        // 64-bit FNV-1a over the body alone: xor with the byte, then multiply, wrapping at 64
        // bits. The header is not covered, so a change to the version or a count leaves the
        // checksum correct.
        quint64 checksum = 0xCBF29CE484222325ULL;
        // The cast to quint8 in the loop matters where char is signed: a UTF-8 byte such as 0xC3
        // would otherwise be widened with ones and change the upper bits of the sum as well.
        for (const char byte : body)
            checksum = (checksum ^ quint8(byte)) * 0x100000001B3ULL;
        // The length is given because the magic ends in a NUL that counts as its eighth byte.
        // Without it the constructor would stop at the NUL and shift the fields that follow by
        // one.
        QByteArray header("RVCARRT\0", 8);
        put(header, version, 4);
        put(header, entries.size(), 4);
        // The number of names, one less than the number of offsets.
        put(header, offsets.size() - 1, 4);
        put(header, names.size(), 4);
        put(header, checksum, 8);
        return header + body;
    }
};

// Prefixes chosen to overlap: 44, 4477 and 447700 nest inside one another, 4477 and 4478 share a
// name, one name is not ASCII, and one prefix has nine digits, the longest length the tests
// accept. A change here also changes the expected count of 7 and the positions the malformed
// tables edit.
RawTable smallTable()
{
    return RawTable{{"1", "North"},    {"44", "Isles"},       {"4477", "Seven"},           {"447700", "Drama"},
                    {"4478", "Seven"}, {"358", "Ålands Tel"}, {"123456789", "Nine digits"}};
}

// Returns an empty array when the file cannot be opened. The caller has to check the size before
// it indexes into the result.
QByteArray builtTableBytes()
{
    QFile file(QStringLiteral(ROVUDER_CARRIER_TABLE_BUILT));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Overwrites four bytes, low byte first, in its own copy, so the caller's array stays as it was.
// The position must leave room for four bytes. The checksum is not recomputed, which is harmless
// for header fields because the checksum covers only what follows the header.
QByteArray withU32At(QByteArray bytes, int at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xFF);
    return bytes;
}

// A valid GB mobile number in national form. With the real table its carrier is "Three", which
// makes it useful for showing that a damaged table removes the carrier and nothing else.
const char *const kGbMobile = "07400 123456";

// Turns the analyzer's UTF-8 strings into QString, so that a failed comparison prints readable
// text. The length is passed along, so a NUL inside the text would not cut it short.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

} // namespace

// Qt Test runs the private slots in the order of their declaration and feeds each row of an
// x_data() slot to x(). The number and country tests share one analyzer with the real table, while
// the table tests load bytes or files of their own.
class TestPhoneAnalyzer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void validNumbers_data();
    void validNumbers();
    void invalidNumbers_data();
    void invalidNumbers();
    void numberOfAnotherRegion_data();
    void numberOfAnotherRegion();
    void concurrentCallsAgree();
    void countryCodes_data();
    void countryCodes();
    void tableLongestPrefix_data();
    void tableLongestPrefix();
    void malformedTablesRefused_data();
    void malformedTablesRefused();
    void damagedTableFilesMeanNoCarrier_data();
    void damagedTableFilesMeanNoCarrier();

private:
    // Made once in initTestCase() and shared from then on, including by four threads at once in
    // concurrentCallsAgree().
    std::unique_ptr<PhoneAnalyzer> m_analyzer;
};

// A failure here keeps Qt Test from running the other test functions, so a table that does not
// load is reported once and not as a wrong carrier in many rows.
void TestPhoneAnalyzer::initTestCase()
{
    m_analyzer = std::make_unique<PhoneAnalyzer>(ROVUDER_CARRIER_TABLE_BUILT);
    QVERIFY2(m_analyzer->hasCarrierData(), "the table built from python3-phonenumbers did not load");
}

// The first two columns are the input and the others the expected answer. An empty carrier means
// that no name may be given, which is the case for the fixed lines, the toll-free numbers and the
// +1 numbers here.
void TestPhoneAnalyzer::validNumbers_data()
{
    // clang-format off
    QTest::addColumn<QString>("region");
    // Bytes and not QString, so that the text reaches the analyzer exactly as written, malformed
    // UTF-8 in the other table included.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("e164");
    QTest::addColumn<QString>("dialingCode");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("carrier");

    QTest::newRow("GB fixed line") << "GB" << QByteArray("020 7946 0000") << "+442079460000" << "+44" << "Fixed line"
                                   << "London" << "";
    // The trunk 0 gives way to +44. A mobile number has no town, so the location expected is the
    // name of the country.
    QTest::newRow("GB mobile") << "GB" << QByteArray(kGbMobile) << "+447400123456" << "+44" << "Mobile"
                               << "United Kingdom" << "Three";
    // 447378 and the longer 4473780 name different operators.
    QTest::newRow("GB mobile, longer prefix") << "GB" << QByteArray("07378 012345") << "+447378012345" << "+44"
                                              << "Mobile" << "United Kingdom" << "Limitless";
    // After 447378 comes a 1, so the longer prefix 4473780 does not match and the shorter one
    // decides.
    QTest::newRow("GB mobile, shorter prefix") << "GB" << QByteArray("07378 112345") << "+447378112345" << "+44"
                                               << "Mobile" << "United Kingdom" << "Three";
    QTest::newRow("GB toll free") << "GB" << QByteArray("0800 123 4567") << "+448001234567" << "+44" << "Toll free"
                                  << "United Kingdom" << "";
    // The extension is accepted in the input but is no part of the E.164 form.
    QTest::newRow("GB international form, extension") << "GB" << QByteArray("+44 20 7946 0000 ext. 123")
                                                       << "+442079460000" << "+44" << "Fixed line" << "London" << "";
    // 5048 is a mobile operator's prefix in the carrier data; a toll-free number must not take its name.
    QTest::newRow("HN toll free in an operator's prefix") << "HN" << QByteArray("800 2123 4567") << "+50480021234567"
                                                          << "+504" << "Toll free" << "Honduras" << "";
    QTest::newRow("US toll free") << "US" << QByteArray("800 234 5678") << "+18002345678" << "+1" << "Toll free"
                                  << "United States" << "";
    // validNumbers() compares the region in upper case, so "us" has to come back as "US". In this
    // numbering plan the number itself does not tell a fixed line from a mobile one, hence the
    // double type.
    QTest::newRow("US, region in lower case") << "us" << QByteArray("(201) 555-0123") << "+12015550123" << "+1"
                                              << "Fixed line or mobile" << "New Jersey" << "";
    QTest::newRow("DE fixed line") << "DE" << QByteArray("030 123456") << "+4930123456" << "+49" << "Fixed line"
                                   << "Berlin" << "";
    QTest::newRow("DE mobile") << "DE" << QByteArray("0151 23456789") << "+4915123456789" << "+49" << "Mobile"
                               << "Germany" << "T-Mobile";
    QTest::newRow("FR mobile") << "FR" << QByteArray("06 12 34 56 78") << "+33612345678" << "+33" << "Mobile"
                               << "France" << "SFR";
    QTest::newRow("IN mobile") << "IN" << QByteArray("081234 56789") << "+918123456789" << "+91" << "Mobile"
                               << "India" << "Tata Docomo";
    // 64 characters but 89 bytes: the limit counts characters. Full-width digits are digits to libphonenumber.
    QTest::newRow("64 characters, multi-byte") << "GB" << QByteArray(51, ' ') + "０２０ ７９４６ ００００"
                                               << "+442079460000" << "+44" << "Fixed line" << "London" << "";
    // clang-format on
}

// QTEST compares with the column of the row named in its second argument. The reason is checked to
// be empty as well, so a valid answer cannot carry a leftover refusal.
void TestPhoneAnalyzer::validNumbers()
{
    QFETCH(QString, region);
    QFETCH(QByteArray, text);

    const PhoneAnalysis analysis = m_analyzer->analyze(region.toStdString(), text.toStdString());

    QVERIFY2(analysis.valid, analysis.reason.c_str());
    QCOMPARE(q(analysis.reason), QString());
    QCOMPARE(q(analysis.region), region.toUpper());
    QTEST(q(analysis.e164), "e164");
    QTEST(q(analysis.dialingCode), "dialingCode");
    QTEST(q(analysis.numberType), "type");
    QTEST(q(analysis.location), "location");
    QTEST(q(analysis.carrier), "carrier");
}

// reasonPart is a fragment that has to occur somewhere in the refusal. Some rows give nearly the
// whole sentence because the region or the digits it names are the point of the row.
void TestPhoneAnalyzer::invalidNumbers_data()
{
    // clang-format off
    QTest::addColumn<QString>("region");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reasonPart");

    QTest::newRow("unknown region") << "XX" << QByteArray("020 7946 0000") << "region XX is not supported";
    // libphonenumber uses 001 for calling codes that belong to no country, such as +800. It must
    // be refused as a selected region even though the number fits it.
    QTest::newRow("non-geographic entity") << "001" << QByteArray("+800 1234 5678") << "region 001 is not supported";
    // There is no code to quote here, so the wording differs from that for an unknown region.
    QTest::newRow("empty region") << "" << QByteArray("020 7946 0000") << "region code is not supported";
    // 52 spaces and the 13 characters of the number make 65, one more than allowed. Without the
    // spaces the number would be accepted, so only the length can cause the refusal.
    QTest::newRow("65 characters") << "GB" << QByteArray(52, ' ') + "020 7946 0000" << "at most 64 characters";
    QTest::newRow("letters") << "GB" << QByteArray("call me") << "not a phone number";
    QTest::newRow("empty") << "GB" << QByteArray() << "not a phone number";
    // The bytes after the first two form a valid number, so the row fails if the malformed start
    // is merely skipped.
    QTest::newRow("malformed UTF-8") << "GB" << QByteArray("\xff\xfe") + kGbMobile << "not a phone number";
    QTest::newRow("bad country code") << "GB" << QByteArray("+999 1234 5678") << "valid country calling code";
    QTest::newRow("too short to parse") << "GB" << QByteArray("+44 7") << "too short";
    QTest::newRow("too long to parse") << "GB" << QByteArray("020 7946 0000 0000 0000") << "too long";
    QTest::newRow("too short for US") << "US" << QByteArray("201 555") << "too short for US";
    QTest::newRow("too long for US") << "US" << QByteArray("1 800 234 5678 9") << "too long for US";
    QTest::newRow("length between NO's lengths") << "NO" << QByteArray("123456") << "length is not valid for NO";
    // The number names its own country with +1, so the refusal has to speak of US and not of the
    // selected GB.
    QTest::newRow("foreign number too short") << "GB" << QByteArray("+1 201") << "too short for US";
    QTest::newRow("not a GB number") << "GB" << QByteArray("0207946") << "0207946 is not a valid number for GB";
    QTest::newRow("invalid US number written with +1, asked as GB") << "GB" << QByteArray("+1 123 456 7890")
                                                                   << "is not a valid number for US";
    // From GB, 00 is the international prefix. It leaves 1 as the calling code and 1234567890 as
    // the number, so the reason names US.
    QTest::newRow("invalid US number after GB's 00") << "GB" << QByteArray("001 123 456 7890")
                                                     << "+1 1234567890 is not a valid number for US.";
    // 00 is no international prefix in the US: these are national digits there.
    QTest::newRow("GB's 00 asked as US") << "US" << QByteArray("0044 20 7946 0000") << "too long for US";
    // The number fits no region that shares +1, so there is no better region to name and the
    // refusal falls back to the selected CA.
    QTest::newRow("valid in no region of +1") << "CA" << QByteArray("212 000 0000")
                                              << "+1 212-000-0000 is not a valid number for CA.";
    // A national form says nothing about France. The leading 0 is taken as the GB trunk prefix and
    // the rest is judged under +44.
    QTest::newRow("FR mobile in national form, asked as GB") << "GB" << QByteArray("06 12 34 56 78")
                                                             << "+44 612345678 is not a valid number for GB.";
    // clang-format on
}

// Besides the reason, the fields of a result have to be empty, so that a caller that overlooks
// valid does not show half an answer.
void TestPhoneAnalyzer::invalidNumbers()
{
    QFETCH(QString, region);
    QFETCH(QByteArray, text);
    QFETCH(QString, reasonPart);

    const PhoneAnalysis analysis = m_analyzer->analyze(region.toStdString(), text.toStdString());

    QVERIFY(!analysis.valid);
    QVERIFY2(q(analysis.reason).contains(reasonPart), analysis.reason.c_str());
    QVERIFY(analysis.e164.empty() && analysis.region.empty() && analysis.carrier.empty());
}

// region is the region selected by the user and numberRegion the one the number turns out to
// belong to. They differ in all these rows, and the numbers are valid all the same.
void TestPhoneAnalyzer::numberOfAnotherRegion_data()
{
    // clang-format off
    QTest::addColumn<QString>("region");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("numberRegion");
    QTest::addColumn<QString>("e164");
    QTest::addColumn<QString>("dialingCode");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("location");

    // Dialled with the selected region's international prefix: the number names its own country.
    QTest::newRow("GB 00, FR fixed line") << "GB" << QByteArray("0033 1 23 45 67 89") << "FR" << "+33123456789"
                                          << "+33" << "Fixed line" << "France";
    QTest::newRow("DE 00, GB fixed line") << "DE" << QByteArray("0044 20 7946 0000") << "GB" << "+442079460000"
                                          << "+44" << "Fixed line" << "London";
    QTest::newRow("FR 00, DE mobile") << "FR" << QByteArray("0049 151 23456789") << "DE" << "+4915123456789" << "+49"
                                      << "Mobile" << "Germany";
    QTest::newRow("US 011, GB fixed line") << "US" << QByteArray("011 44 20 7946 0000") << "GB" << "+442079460000"
                                           << "+44" << "Fixed line" << "London";
    QTest::newRow("CA 011, FR mobile") << "CA" << QByteArray("011 33 6 12 34 56 78") << "FR" << "+33612345678"
                                       << "+33" << "Mobile" << "France";
    // The prefix 0011 is dropped, which leaves calling code 1. Several countries share that code,
    // so the area code 416 has to settle on Canada.
    QTest::newRow("AU 0011, CA number") << "AU" << QByteArray("0011 1 416 555 0123") << "CA" << "+14165550123"
                                        << "+1" << "Fixed line or mobile" << "Ontario";
    QTest::newRow("RU 810, DE fixed line") << "RU" << QByteArray("810 49 30 123456") << "DE" << "+4930123456"
                                           << "+49" << "Fixed line" << "Berlin";
    QTest::newRow("+ after a bracket") << "GB" << QByteArray("(+33) 1 23 45 67 89") << "FR" << "+33123456789"
                                       << "+33" << "Fixed line" << "France";
    // National forms valid in another region that shares the selected region's calling code.
    QTest::newRow("US, CA number") << "US" << QByteArray("416 555 0123") << "CA" << "+14165550123" << "+1"
                                   << "Fixed line or mobile" << "Ontario";
    QTest::newRow("US, JM number") << "US" << QByteArray("876 523 0123") << "JM" << "+18765230123" << "+1"
                                   << "Fixed line or mobile" << "Jamaica";
    QTest::newRow("CA, US number") << "CA" << QByteArray("(201) 555-0123") << "US" << "+12015550123" << "+1"
                                   << "Fixed line or mobile" << "New Jersey";
    QTest::newRow("GB, JE number") << "GB" << QByteArray("01534 456789") << "JE" << "+441534456789" << "+44"
                                   << "Fixed line" << "Jersey";
    QTest::newRow("IM, GB number") << "IM" << QByteArray("020 7946 0000") << "GB" << "+442079460000" << "+44"
                                   << "Fixed line" << "London";
    // Russia and Kazakhstan share +7. The 8 is the Russian trunk prefix and is dropped, and the
    // digits after it decide for Kazakhstan.
    QTest::newRow("RU, KZ mobile") << "RU" << QByteArray("8 771 000 9998") << "KZ" << "+77710009998" << "+7"
                                   << "Mobile" << "Kazakhstan";
    QTest::newRow("NO, SJ number") << "NO" << QByteArray("79 12 34 56") << "SJ" << "+4779123456" << "+47"
                                   << "Fixed line" << "Svalbard & Jan Mayen";
    QTest::newRow("SJ, NO number") << "SJ" << QByteArray("21 23 45 67") << "NO" << "+4721234567" << "+47"
                                   << "Fixed line" << "Oslo";
    QTest::newRow("RE, YT number") << "RE" << QByteArray("0269 60 12 34") << "YT" << "+262269601234" << "+262"
                                   << "Fixed line" << "Mayotte";
    // clang-format on
}

// Compares the region with numberRegion, where validNumbers() expects the selected one. The
// carrier is not compared here.
void TestPhoneAnalyzer::numberOfAnotherRegion()
{
    QFETCH(QString, region);
    QFETCH(QByteArray, text);

    const PhoneAnalysis analysis = m_analyzer->analyze(region.toStdString(), text.toStdString());

    QVERIFY2(analysis.valid, analysis.reason.c_str());
    QTEST(q(analysis.region), "numberRegion");
    QTEST(q(analysis.e164), "e164");
    QTEST(q(analysis.dialingCode), "dialingCode");
    QTEST(q(analysis.numberType), "type");
    QTEST(q(analysis.location), "location");
}

// Collects the answers on one thread first, then has four threads repeat the same five questions
// 20 times, 400 comparisons in all. The threads only count differences, because a failing QCOMPARE
// returns from the function it stands in, which inside a thread would be just the lambda.
void TestPhoneAnalyzer::concurrentCallsAgree()
{
    // The last input is refused, so the text of a refusal is compared across threads too.
    const std::vector<std::pair<std::string, std::string>> inputs{
        {"GB", "020 7946 0000"}, {"GB", kGbMobile}, {"DE", "030 123456"}, {"US", "(201) 555-0123"}, {"GB", "0207946"}};
    std::vector<PhoneAnalysis> expected;
    for (const auto &[region, text] : inputs)
        expected.push_back(m_analyzer->analyze(region, text));

    // Each thread builds its own geocoder on first use, while the others use theirs.
    std::atomic<int> mismatches = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The lambda refers to locals of this function, so the threads must be joined before it
        // returns. No check that can return early may stand between here and the join: destroying
        // a running std::thread ends the program.
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    const PhoneAnalysis got = m_analyzer->analyze(inputs[i].first, inputs[i].second);
                    const PhoneAnalysis &want = expected[i];
                    if (got.valid != want.valid || got.reason != want.reason || got.e164 != want.e164
                        || got.location != want.location || got.carrier != want.carrier
                        || got.numberType != want.numberType)
                        ++mismatches;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(mismatches.load(), 0);
}

// first is the region expected at the head of the list. Empty means that no entry is moved to the
// front and the whole list is in order.
void TestPhoneAnalyzer::countryCodes_data()
{
    // clang-format off
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("first");

    QTest::newRow("home GB") << "GB" << "GB";
    QTest::newRow("home in lower case") << "us" << "US";
    QTest::newRow("unsupported home") << "001" << "";
    QTest::newRow("no home") << "" << "";
    // clang-format on
}

void TestPhoneAnalyzer::countryCodes()
{
    QFETCH(QString, home);
    QFETCH(QString, first);

    const std::vector<CountryCode> countries = m_analyzer->countryCodes(home.toStdString());

    QVERIFY(!countries.empty());
    if (!first.isEmpty())
        QCOMPARE(q(countries.front().regionCode), first);
    // A home entry at the front stands outside the alphabetical order. With one, the first pair
    // compared is entries 1 and 2; without one, it is entries 0 and 1.
    const std::size_t sortedFrom = first.isEmpty() ? 0 : 1;
    // Names are compared by English collation and not by code point, which would put "Åland
    // Islands" after Z.
    QCollator english{QLocale(QLocale::English)};
    std::map<std::string, std::string> isdByRegion;
    for (std::size_t i = 0; i < countries.size(); ++i) {
        const CountryCode &country = countries[i];
        QVERIFY2(country.regionCode.size() == 2, country.regionCode.c_str());
        QVERIFY2(!country.name.empty() && !country.isdCode.empty(), country.regionCode.c_str());
        // emplace() reports false for a region seen before. This catches a home country that was
        // put in front but also left in its usual place.
        QVERIFY2(isdByRegion.emplace(country.regionCode, country.isdCode).second, country.regionCode.c_str());
        if (i > sortedFrom) {
            const QString previous = q(countries[i - 1].name);
            QVERIFY2(english.compare(previous, q(country.name)) <= 0,
                     qPrintable(previous + " before " + q(country.name)));
        }
    }
    QVERIFY(!isdByRegion.contains("001"));
    // For a missing region, operator[] yields an empty string, so the comparison fails with a
    // message and does not throw.
    QCOMPARE(q(isdByRegion["US"]), "1");
    QCOMPARE(q(isdByRegion["GB"]), "44");
    QCOMPARE(q(isdByRegion["IN"]), "91");
    // The check of GB's calling code above has already returned if there is no such entry, so the
    // search finds one.
    const auto unitedKingdom =
        std::find_if(countries.begin(), countries.end(), [](const CountryCode &c) { return c.regionCode == "GB"; });
    QCOMPARE(q(unitedKingdom->name), "United Kingdom");
}

// The digits are those of a full international number without the plus, looked up in smallTable().
// An empty carrier means that no prefix matches.
void TestPhoneAnalyzer::tableLongestPrefix_data()
{
    // clang-format off
    QTest::addColumn<QString>("digits");
    QTest::addColumn<QString>("carrier");

    // 44, 4477 and 447700 all match, and the longest wins. In the next row the digits go on with
    // 447712, so 4477 is the longest left.
    QTest::newRow("longest of three") << "447700900123" << "Drama";
    QTest::newRow("middle of three") << "447712345678" << "Seven";
    QTest::newRow("shared name") << "447812345678" << "Seven";
    QTest::newRow("only the country") << "442079460000" << "Isles";
    QTest::newRow("exactly a prefix") << "4477" << "Seven";
    // Three digits cannot match the four of 4477, so the lookup must fall back to 44 and not read
    // past the end.
    QTest::newRow("shorter than the longer prefixes") << "447" << "Isles";
    QTest::newRow("one digit prefix") << "12015550123" << "North";
    QTest::newRow("nine digit prefix") << "123456789012" << "Nine digits";
    QTest::newRow("nine digit prefix exactly") << "123456789" << "Nine digits";
    QTest::newRow("non-ASCII name") << "358401234567" << "Ålands Tel";
    QTest::newRow("no prefix") << "33612345678" << "";
    QTest::newRow("empty") << "" << "";
    // If the plus were skipped, the digits would read 447700900 and give "Drama". The lookup has
    // to stop at it with only 44 matched.
    QTest::newRow("stops at a non-digit") << "44+7700900" << "Isles";
    // clang-format on
}

void TestPhoneAnalyzer::tableLongestPrefix()
{
    QFETCH(QString, digits);

    std::string error;
    const auto table = CarrierTable::fromBytes(smallTable().bytes().toStdString(), error);
    QVERIFY2(table, error.c_str());
    // Counts prefixes, not names: the table has seven of the former and six of the latter.
    QCOMPARE(table->size(), std::size_t(7));
    QTEST(q(table->find(digits.toStdString())), "carrier");
}

// Each table starts as a fresh smallTable() and gets one kind of damage. Where an entry is edited
// for something other than its order, its place in the sort order still holds, so the order check
// cannot be what refuses it.
void TestPhoneAnalyzer::malformedTablesRefused_data()
{
    // clang-format off
    QTest::addColumn<QByteArray>("bytes");

    // Each of these has a correct checksum, so only the structure checks can catch it.
    RawTable table = smallTable();
    std::swap(table.entries[0], table.entries[1]);
    QTest::newRow("entries out of order") << table.bytes();
    table = smallTable();
    // Two equal neighbours are not out of order in the loose sense, so the loader has to demand
    // strictly rising entries.
    table.entries[1] = table.entries[0];
    QTest::newRow("duplicate entry") << table.bytes();
    table = smallTable();
    // There are six names, so 5 is the last index in use and 6 the first one past them.
    table.entries[0].name = quint16(table.offsets.size() - 1);
    QTest::newRow("name index past the names") << table.bytes();
    table = smallTable();
    table.entries[0].value = 10; // "1" has one digit
    QTest::newRow("value longer than its digits") << table.bytes();
    table = smallTable();
    table.entries.back().digits = 10;
    QTest::newRow("more than nine digits") << table.bytes();
    table = smallTable();
    // Value and length agree with each other here, but an empty prefix would match any number.
    table.entries.front().digits = 0;
    table.entries.front().value = 0;
    QTest::newRow("no digits") << table.bytes();
    table = smallTable();
    table.entries[0].reserved = 1;
    QTest::newRow("reserved byte set") << table.bytes();
    table = smallTable();
    // The offsets then begin 0, 10, 5, which would give the second name a negative length.
    std::swap(table.offsets[1], table.offsets[2]);
    QTest::newRow("name offsets out of order") << table.bytes();
    table = smallTable();
    // The last offset becomes 41 while the block has 42 bytes, so its last byte belongs to no
    // name.
    table.offsets.back() -= 1;
    QTest::newRow("names not filling their block") << table.bytes();
    table = smallTable();
    table.offsets.front() = 1;
    QTest::newRow("first name not at zero") << table.bytes();
    table = smallTable();
    // 0xC3 opens a two-byte sequence, but the "o" after it cannot continue one. The length stays
    // the same, so the offsets still fit.
    table.names[0] = '\xC3';
    QTest::newRow("malformed UTF-8 name") << table.bytes();
    table = smallTable();
    table.version = 2;
    QTest::newRow("unknown version") << table.bytes();
    // Bytes 12 and 20 hold the entry count and the size of the names. Entries of eight bytes would
    // need about 34 GB, and in 32-bit arithmetic that product wraps, so the sizes have to be
    // compared in a wider type.
    QTest::newRow("huge counts") << withU32At(withU32At(smallTable().bytes(), 12, 0xFFFFFFFF), 20, 0xFFFFFFFF);
    // clang-format on
}

void TestPhoneAnalyzer::malformedTablesRefused()
{
    QFETCH(QByteArray, bytes);

    std::string error;
    QVERIFY(!CarrierTable::fromBytes(bytes.toStdString(), error));
    QVERIFY(!error.empty());
}

// kind says what stands at the path: a file with the given bytes, a directory, or nothing at all.
void TestPhoneAnalyzer::damagedTableFilesMeanNoCarrier_data()
{
    // clang-format off
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("kind");

    const QByteArray built = builtTableBytes();
    // More than a header must be there, since the rows below flip a byte in the middle and cut the
    // file at several points.
    QVERIFY(built.size() > 32);
    QByteArray flipped = built;
    // Flips the lowest bit of the middle byte. The file keeps its length, so a check of the size
    // alone would miss it.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
    QByteArray otherMagic = built;
    otherMagic[0] = 'X';

    QTest::newRow("empty file") << QByteArray() << "file";
    QTest::newRow("header cut short") << built.left(20) << "file";
    QTest::newRow("cut in half") << built.left(built.size() / 2) << "file";
    QTest::newRow("last byte missing") << built.chopped(1) << "file";
    QTest::newRow("extra byte") << built + '\0' << "file";
    QTest::newRow("one bit flipped") << flipped << "file";
    QTest::newRow("other magic") << otherMagic << "file";
    QTest::newRow("text file") << QByteArray("447400,Three\n") << "file";
    QTest::newRow("directory") << QByteArray() << "directory";
    QTest::newRow("missing") << QByteArray() << "missing";
    // clang-format on
}

// Whatever is wrong with the file, the analyzer must still be constructed and must still judge
// numbers. Only the carrier is lost.
void TestPhoneAnalyzer::damagedTableFilesMeanNoCarrier()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("carriers.bin"));
    if (kind == "directory") {
        // On Linux a directory can be opened for reading and fails only at the read, which makes
        // it a different case from a missing file.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("carriers.bin")));
    } else if (kind == "file") {
        // The file object ends with this block, which closes it, so all bytes are written out
        // before the analyzer opens the path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    const PhoneAnalyzer analyzer(path.toStdString());

    QVERIFY(!analyzer.hasCarrierData());
    const PhoneAnalysis analysis = analyzer.analyze("GB", kGbMobile);
    QVERIFY2(analysis.valid, analysis.reason.c_str());
    QCOMPARE(q(analysis.carrier), QString());
}

// Creates no application object. The analyzer is called directly, without an event loop.
QTEST_APPLESS_MAIN(TestPhoneAnalyzer)

#include "tst_phoneanalyzer.moc"
