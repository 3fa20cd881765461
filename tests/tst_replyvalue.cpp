/*
 * Checks how a server reply is decoded from JSON, turned into display text and judged as accepted
 * or not. The tests pass a text to decodeReply(), which gives either a value or an error message,
 * and hand the value on to textForm() or isAccepted(). Tables of small replies cover the exact
 * rules, and one large reply shows that they hold at size.
 */
#include "core/replyvalue.h"

#include <QTest>

using namespace rovuder;

class TestReplyValue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void textForm_data()
    {
        // clang-format off
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("text") << R"("Blue Sky")" << "Blue Sky";
        QTest::newRow("text, non-ASCII") << R"("Zoë Ørsted")" << "Zoë Ørsted";
        QTest::newRow("whole number") << "12" << "12";
        QTest::newRow("negative") << "-7" << "-7";
        QTest::newRow("zero") << "0" << "0";
        QTest::newRow("int64 max") << "9223372036854775807" << "9223372036854775807";
        QTest::newRow("int64 min") << "-9223372036854775808" << "-9223372036854775808";
        // Above the int64 maximum, so it needs an unsigned type; a double would lose the last
        // digits.
        QTest::newRow("uint64 max") << "18446744073709551615" << "18446744073709551615";
        // A number written with a fraction keeps one, which sets 12.0 apart from 12.
        QTest::newRow("fraction zero") << "12.0" << "12.0";
        // The text is made from the value, not copied from the source, so the extra zero goes.
        QTest::newRow("trailing zero") << "12.50" << "12.5";
        // An exponent makes it a floating-point number, hence the .0 at the end.
        QTest::newRow("exponent") << "1e3" << "1000.0";
        QTest::newRow("small") << "0.1" << "0.1";
        QTest::newRow("negative fraction") << "-2.25" << "-2.25";
        QTest::newRow("true") << "true" << "true";
        QTest::newRow("false") << "false" << "false";
        QTest::newRow("null") << "null" << "null";
        QTest::newRow("empty list") << "[]" << "[]";
        QTest::newRow("list") << R"(["a", 1, 2.0, null, [true]])" << "[a, 1, 2.0, null, [true]]";
        // Members stay in the order of the reply, z before a, and neither keys nor texts get
        // quotes.
        QTest::newRow("object keeps order") << R"({"z": 1, "a": {"m": "x", "b": []}})" << "{z: 1, a: {m: x, b: []}}";
        QTest::newRow("empty object") << "{}" << "{}";
        // clang-format on
    }
    void textForm()
    {
        QFETCH(QString, json);
        QFETCH(QString, text);
        const DecodedReply decoded = decodeReply(json);
        // Must come before the value is dereferenced, and prints the decoder's message on failure.
        QVERIFY2(decoded.value, qPrintable(decoded.error));
        // Qualified because the test method of the same name hides the free function inside this
        // class.
        QCOMPARE(rovuder::textForm(*decoded.value), text);
    }

    // Markup, an empty text and a cut-off object all give no value, and the error says something.
    void decodeFailures()
    {
        QVERIFY(!decodeReply("<html>").value);
        QVERIFY(!decodeReply("").value);
        QVERIFY(!decodeReply("{\"a\": 1").value);
        QVERIFY(!decodeReply("<html>").error.isEmpty());
    }

    void acceptedOnlyForTheTextOne_data()
    {
        // clang-format off
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("text 1") << R"({"success": "1"})" << true;
        QTest::newRow("text 0") << R"({"success": "0"})" << false;
        QTest::newRow("number 1") << R"({"success": 1})" << false;
        QTest::newRow("true") << R"({"success": true})" << false;
        QTest::newRow("absent") << R"({"message": "x"})" << false;
        // The text is compared as it is, without trimming.
        QTest::newRow("text 1 with space") << R"({"success": "1 "})" << false;
        // A reply that is not an object is turned down like the others, without failing on the
        // lookup.
        QTest::newRow("array") << R"(["1"])" << false;
        // clang-format on
    }
    void acceptedOnlyForTheTextOne()
    {
        QFETCH(QString, json);
        QFETCH(bool, accepted);
        // The value is used unchecked, so the rows here must be valid JSON.
        QCOMPARE(isAccepted(*decodeReply(json).value), accepted);
    }

    // A large reply (over 5 MB) is decoded whole and turned into text whole; how fast is
    // bench_decode's to measure.
    void largeReply()
    {
        // The longest entries take 51 characters with their comma, about 5.6 million in all, which
        // clears the size check below.
        constexpr int entries = 110000;
        QString body = QStringLiteral("{\"success\":\"1\",\"data\":[");
        // The first entry gets no comma. Scores end in .5, which a double holds exactly, so they
        // come back unchanged.
        for (int i = 0; i < entries; ++i)
            body +=
                QStringLiteral("%1{\"name\":\"Entry %2\",\"score\":%3.5,\"ok\":true}").arg(i ? "," : "").arg(i).arg(i);
        body += QStringLiteral("]}");
        QVERIFY(body.size() > 5'000'000);
        const DecodedReply decoded = decodeReply(body);
        QVERIFY2(decoded.value, qPrintable(decoded.error));
        QCOMPARE(decoded.value->at("data").size(), size_t(entries));
        const QString text = rovuder::textForm(*decoded.value);
        QVERIFY(text.startsWith(
            "{success: 1, data: [{name: Entry 0, score: 0.5, ok: true}, {name: Entry 1, score: 1.5, ok: true}"));
        QVERIFY(text.endsWith("{name: Entry 109999, score: 109999.5, ok: true}]}"));
        // The start and end are compared above; the count shows that no entry in between was
        // dropped.
        QCOMPARE(text.count(QStringLiteral("ok: true}")), qsizetype(entries));
    }
};

QTEST_GUILESS_MAIN(TestReplyValue)
#include "tst_replyvalue.moc"
