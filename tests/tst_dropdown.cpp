// The telephone card's drop-down of dialling codes.
#include "app/screens/searchbarcardstate.h"
#include "qmlharness.h"
#include "servicefixture.h"

#include <QTest>

using namespace rovuder;

// Every test starts from a new service and builds its own QmlHarness. Both pointers below lead
// into that harness's item tree, so each test sets them again after startApp, and they are stale
// once the test returns.
class TestDropDown : public ServiceTest
{
    Q_OBJECT

    QQuickItem *m_codes = nullptr;
    // Held as a plain QObject because a popup is not an item; what it shows is reached through its
    // contentItem property.
    QObject *m_popup = nullptr;

    // Opens the drop-down and picks the item a screen reader knows by label.
    void pick(QmlHarness &ui, const QString &label)
    {
        // On the arrow: the menu opens with the current item over the middle of the box, and two
        // clicks on one spot in quick succession would make a double click.
        QTest::mouseClick(ui.window(), Qt::LeftButton, Qt::NoModifier,
                          m_codes->mapToScene(QPointF(m_codes->width() - 12, m_codes->height() / 2)).toPoint());
        // Waits for "opened", which turns true after the opening transition, so the click below
        // meets an item that has stopped moving.
        QTRY_VERIFY(m_popup->property("opened").toBool());
        QQuickItem *item = QmlHarness::findAccessible(m_popup->property("contentItem").value<QQuickItem *>(), label);
        // A failed check here leaves pick alone and not the test that called it.
        QVERIFY2(item, qPrintable(label));
        ui.click(item);
        // The next pick needs a closed menu, otherwise its click on the arrow would not open one.
        QTRY_VERIFY(!m_popup->property("visible").toBool());
    }

private Q_SLOTS:
    void initTestCase() { initTestApplication(); }
    void init()
    {
        startService();
        // US stands before CA under the same code "1", which makes US the entry expected for
        // either of them.
        service->on("/api/list-country-codes",
                    jsonReply(200,
                              R"({"success":"1","data":[{"country_code":"GB","isd_code":"44"},)"
                              R"({"country_code":"US","isd_code":"1"},{"country_code":"CA","isd_code":"1"}]})"));
    }
    void cleanup() { stopService(); }

    // What shows is what is handed on: the first entry of the chosen code, whichever was picked.
    void sharedCodesShowTheEntryHandedOn()
    {
        service->on("/api/check-phone-number", jsonReply(200, R"({"success":"1","prepared_data":{}})"));
        QmlHarness ui(services());
        QVERIFY(ui.startApp());
        QQuickItem *card = QmlHarness::findItem(ui.dashboard(), "phoneCard");
        // The codes arrive after start-up, and the picks need the finished list.
        QTRY_VERIFY(!card->property("stateObject").value<SearchbarCardState *>()->loadingCodes());
        m_codes = QmlHarness::findItem(card, "dialCodes");
        m_popup = m_codes->property("popup").value<QObject *>();
        QQuickItem *field = QmlHarness::findItem(card, "inputField");
        QQuickItem *stack = QmlHarness::findItem(ui.window()->contentItem(), "mainStack");
        field->setProperty("text", QStringLiteral("2025550123"));

        // The order covers a change of code (44 to 1 and back) as well as picks that leave the
        // code at 1, CA to US and US to CA, where the box must still read US.
        for (const char *label : {"+(1) CA", "+(44) GB", "+(1) CA", "+(1) US", "+(1) CA"}) {
            pick(ui, QString::fromLatin1(label));
            // Stops the loop when a check inside pick has failed, since that failure returned from
            // pick only.
            if (QTest::currentTestFailed())
                return;
            const bool one = QString::fromLatin1(label).startsWith("+(1)");
            QCOMPARE(m_codes->property("displayText").toString(),
                     one ? QStringLiteral("+(1) US") : QStringLiteral("+(44) GB"));

            // Counted just before the click, so that the one request added is the submission and
            // last() is its body.
            const qsizetype before = service->requests.size();
            ui.click(QmlHarness::findItem(card, "submitButton"));
            QTRY_COMPARE(service->requests.size(), before + 1);
            QCOMPARE(service->requests.last().body,
                     QByteArray("country_code=") + (one ? "US" : "GB") + "&phone_number=2025550123");
            // Depth 2 means the report lies on the dashboard. The slide must also be over before
            // Back can be clicked.
            QTRY_VERIFY(stack->property("depth").toInt() == 2 && QmlHarness::stacksSettled(ui.window()->contentItem()));
            ui.click(QmlHarness::findAccessible(stack->property("currentItem").value<QQuickItem *>(), "Back"));
            // Back at depth 1 and at rest, the card can take the next pick.
            QTRY_VERIFY(stack->property("depth").toInt() == 1 && QmlHarness::stacksSettled(ui.window()->contentItem()));
        }
    }

    void theMenuIsInTheMainWindowsTypeface()
    {
        QmlHarness ui(services());
        QVERIFY(ui.startApp());
        QQuickItem *card = QmlHarness::findItem(ui.dashboard(), "phoneCard");
        QTRY_VERIFY(!card->property("stateObject").value<SearchbarCardState *>()->loadingCodes());
        m_codes = QmlHarness::findItem(card, "dialCodes");
        m_popup = m_codes->property("popup").value<QObject *>();
        ui.click(m_codes);
        QTRY_VERIFY(m_popup->property("opened").toBool());
        const QList<QQuickItem *> items = QmlHarness::allItems(m_popup->property("contentItem").value<QQuickItem *>());
        int labels = 0;
        for (QQuickItem *item : items) {
            // Passes over items that draw no text, whose font says nothing about the labels.
            if (!item->inherits("QQuickText") || item->property("text").toString().isEmpty())
                continue;
            ++labels;
            QCOMPARE(item->property("font").value<QFont>().family(), QStringLiteral("PublicaSans"));
        }
        // One label for each of the three codes. Without this count an empty menu would pass the
        // loop unchecked.
        QCOMPARE(labels, 3);
    }
};

// Supplies main(). The moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_MAIN(TestDropDown)
#include "tst_dropdown.moc"
