/*
 * Checks a picture widget with a change badge in a real window, and the file pickers behind that
 * badge, against a local test service. A display test puts bytes at a fresh address with serve(),
 * has makeScene() build the window and set that address, waits until settled() holds, then
 * compares geometry, grabbed pixels and recorded requests. Badge clicks reach the scripted picker
 * that init() installs, whose counters tell when an answer was delivered; the portal and dialog
 * tests call pick() on their own pickers instead. The image network must be installed on the
 * engine before a scene loads from the service, whose certificate comes from a test CA.
 */
#include "app/pictures/boundedpicturereply.h"
#include "app/pictures/dialogimagepicker.h"
#include "app/pictures/imagenetworkfactory.h"
#include "app/pictures/imagepicker.h"
#include "qmlharness.h"
#include "servicefixture.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#ifdef ROVUDER_LINUX_BACKENDS
#include "app/pictures/portalimagepicker.h"

#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#endif

using namespace rovuder;

namespace {

// Goes through an in-memory buffer, so the tests need no picture files on disk.
QByteArray encoded(const QImage &image, const char *format = "PNG")
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// One flat colour lets a test tell picture from background by sampling single pixels.
QByteArray solidPicture(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return encoded(image);
}

// Answers each pick as the test scripted it ("" closes the panel without a choice), on a later
// turn of the event loop as a real panel would.
class ScriptedPicker : public ImagePicker
{
public:
    // Consumed from the front, one per pick; once it runs out, further picks count as closed
    // without a choice.
    QStringList answers;
    int opened = 0;
    // Raised only after the completion has returned, so a test that waits for it knows the
    // answer's direct effects have already happened.
    int answered = 0;

    // The answer is taken now but delivered by a timer bound to context: if context is destroyed
    // first, the completion never runs and answered stays behind opened.
    void pick(QQuickItem *, QObject *context, Done done) override
    {
        ++opened;
        const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
        QTimer::singleShot(0, context, [this, done, answer] {
            done(answer);
            ++answered;
        });
    }
};

#ifdef ROVUDER_LINUX_BACKENDS
// The desktop portal's file chooser as the tests script it, on a bus connection of its own.
class FakeFileChooser : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
public:
    explicit FakeFileChooser(QDBusConnection bus) : m_bus(bus) {}

    // This and uris are read when the response is sent, not when OpenFile is called; the fields
    // from parentWindow on record what the caller passed.
    uint code = 0;
    QStringList uris;
    QString parentWindow;
    QString title;
    QVariantMap options;
    QString handle;
    int calls = 0;

public Q_SLOTS:
    // QtDBus fills in the trailing message parameter itself, so it is not part of the D-Bus
    // signature; it is needed here for the caller's bus name. The request path follows the
    // portal's convention: sender ":1.42" with token "abc" loses its colon, has its dot replaced
    // and gives ".../request/1_42/abc".
    QDBusObjectPath OpenFile(const QString &parent, const QString &givenTitle, const QVariantMap &givenOptions,
                             const QDBusMessage &message)
    {
        ++calls;
        parentWindow = parent;
        title = givenTitle;
        options = givenOptions;
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        handle = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                     .arg(sender, givenOptions.value("handle_token").toString());
        // The method returns its handle first and the outcome follows as a Response signal on that
        // path, so the caller has to be listening for the signal rather than reading the return
        // value.
        QTimer::singleShot(0, this, [this] {
            QDBusMessage response = QDBusMessage::createSignal(handle, "org.freedesktop.portal.Request", "Response");
            response << code << QVariantMap{{"uris", uris}};
            m_bus.send(response);
        });
        return QDBusObjectPath(handle);
    }

private:
    // A QDBusConnection is a handle to a shared connection, so this copy sends on the same
    // connection the test registered the object on.
    QDBusConnection m_bus;
};
#endif

} // namespace

class TestCircularImage : public ServiceTest
{
    Q_OBJECT

    int m_served = 0;
    // Owns the picker that the fixture's plain picker pointer refers to; init() and cleanup() keep
    // the two in step.
    std::unique_ptr<ScriptedPicker> m_picker;

    // Serves bytes at a path used once in the whole run: the toolkit keeps pictures by address.
    QUrl serve(const QByteArray &bytes, const QByteArray &type = "image/png")
    {
        // init() does not reset the counter, so the numbering runs on across tests and data rows,
        // and a picture cached by one row cannot satisfy the next without a request.
        const QByteArray path = "/media/picture-" + QByteArray::number(++m_served) + ".png";
        FakeService::Response r;
        r.headers = {{"Content-Type", type}};
        r.body = bytes;
        service->on(path, r);
        QUrl url = service->baseUrl();
        url.setPath(QString::fromLatin1(path));
        return url;
    }

    // A white window holding one CircularImageWidget in a space of the given size.
    struct Scene {
        // Owns the whole window; window and widget point into it and are valid only as long as
        // this Scene lives. They stay null when the QML could not be created.
        std::unique_ptr<QObject> root;
        QQuickWindow *window = nullptr;
        QQuickItem *widget = nullptr;
        QQuickItem *item(const char *name) const { return QmlHarness::findItem(widget, name); }
        // The widget itself exposes its picture and badge items through properties, so the tests
        // depend on those property names and not on the item tree inside.
        QQuickItem *picture() const { return widget->property("pictureItem").value<QQuickItem *>(); }
        QQuickItem *badge() const { return widget->property("badgeItem").value<QQuickItem *>(); }
        int status() const { return widget->property("status").toInt(); }
    };

    // On a QML error this prints the errors and returns an empty Scene, so callers verify
    // scene.widget before using anything else. The harness must outlive the returned Scene, whose
    // objects belong to its engine.
    Scene makeScene(QmlHarness &ui, const QUrl &url, QSizeF space)
    {
        QQmlComponent component(&ui.engine());
        component.setData(QStringLiteral("import QtQuick\nimport Rovuder\n"
                                         "Window { width: 640; height: 480; visible: true; color: 'white'\n"
                                         "  CircularImageWidget { objectName: 'widget'; width: %1; height: %2 } }")
                              .arg(space.width())
                              .arg(space.height())
                              .toUtf8(),
                          QUrl());
        Scene scene;
        scene.root.reset(component.create());
        if (!scene.root) {
            qWarning() << component.errors();
            return scene;
        }
        scene.window = qobject_cast<QQuickWindow *>(scene.root.get());
        scene.widget = QmlHarness::findItem(scene.window->contentItem(), "widget");
        // Set as a property after creation, so the address never has to be quoted into the QML
        // text.
        scene.widget->setProperty("imageUrl", url);
        return scene;
    }

    // Failure ends the wait as well as success, so a broken load shows up at once in the status
    // comparison that follows instead of as a timeout.
    static bool settled(const Scene &scene)
    {
        const int s = scene.status();
        return s == 1 /* Ready */ || s == 3 /* Error */;
    }

    // The point is in the item's own coordinates. Using scene coordinates directly as pixel
    // positions requires a grab with one pixel per scene unit.
    static QColor pixelAt(const QImage &grab, QQuickItem *item, QPointF point)
    {
        return grab.pixelColor(item->mapToScene(point).toPoint());
    }
    // Allows each channel to differ by up to 23, which absorbs small rendering differences yet
    // keeps red, white and the badge's blue apart.
    static bool near(QColor a, QColor b)
    {
        return qAbs(a.red() - b.red()) < 24 && qAbs(a.green() - b.green()) < 24 && qAbs(a.blue() - b.blue()) < 24;
    }

private Q_SLOTS:
    void initTestCase() { initTestApplication(); }
    void init()
    {
        startService();
        m_picker = std::make_unique<ScriptedPicker>();
        picker = m_picker.get();
    }
    // The shared pointer is cleared before the picker is freed, so it never dangles while the
    // service is being stopped.
    void cleanup()
    {
        picker = nullptr;
        m_picker.reset();
        stopService();
    }

    // The picture at its own size, scaled down to fit the space less 19 each side, cut to the
    // ellipse of its bounds, with the badge on its lower right.
    void pictureShapes_data()
    {
        // clang-format off
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSizeF>("space");
        QTest::addColumn<QSizeF>("shown");
        // The space less its margin is 562 x 400, larger than the picture both ways; it is not
        // enlarged to fill it.
        QTest::newRow("square, room to spare: a circle at its own size") << QSize(300, 300) << QSizeF(600, 400) << QSizeF(300, 300);
        // The margin comes off the width only: (438 - 38) / 800 and 300 / 600 are both 0.5, which
        // gives 400 x 300.
        QTest::newRow("800 x 600 in a smaller space: a scaled ellipse") << QSize(800, 600) << QSizeF(438, 300) << QSizeF(400, 300);
        // The width would allow (638 - 38) / 800 = 0.75, but the height allows only 150 / 600 =
        // 0.25, so the smaller factor gives 200 x 150.
        QTest::newRow("height the limit") << QSize(800, 600) << QSizeF(638, 150) << QSizeF(200, 150);
        // clang-format on
    }
    void pictureShapes()
    {
        QFETCH(QSize, picture);
        QFETCH(QSizeF, space);
        QFETCH(QSizeF, shown);
        QmlHarness ui(services());
        installImageNetwork(&ui.engine(), client->tlsConfiguration());
        Scene scene = makeScene(ui, serve(solidPicture(picture, Qt::red)), space);
        QVERIFY(scene.widget);
        QVERIFY(QTest::qWaitForWindowExposed(scene.window));
        QTRY_VERIFY_WITH_TIMEOUT(settled(scene), 10000);
        QCOMPARE(scene.status(), 1);
        QCOMPARE(service->requests.size(), 1);
        QVERIFY(!service->requests.first().hasHeader("Authorization"));
        // The implicit width follows the picture's own width and not the scaled one: the 800-wide
        // picture asks for 838 even where it is shown 400 or 200 wide.
        QCOMPARE(scene.widget->implicitWidth(), picture.width() + 38.0);

        QQuickItem *p = scene.picture();
        QCOMPARE(QSizeF(p->width(), p->height()), shown);
        // Centre is compared with centre, so spare room must be shared equally on both axes.
        QCOMPARE(p->mapToItem(scene.widget, QPointF(p->width() / 2, p->height() / 2)),
                 QPointF(space.width() / 2, space.height() / 2));
        QQuickItem *badge = scene.badge();
        QCOMPARE(badge->width(), 40.0);
        // The badge's corner meets the corner of the picture's bounding box, which lies outside
        // the ellipse, so the badge partly overhangs the visible picture.
        QCOMPARE(badge->mapToItem(p, QPointF(badge->width(), badge->height())), QPointF(shown.width(), shown.height()));
        QCOMPARE(QmlHarness::accessible(badge)->text(QAccessible::Name), QStringLiteral("Change picture"));

        // The spy exists before the update is requested, so the swap cannot be missed; waiting for
        // it means a frame has been drawn since the picture settled.
        QSignalSpy swapped(scene.window, &QQuickWindow::frameSwapped);
        scene.window->update();
        QVERIFY(swapped.wait());
        const QImage grab = scene.window->grabWindow();
        const qreal a = shown.width() / 2, b = shown.height() / 2;
        // Takes offsets as fractions of the half axes, so one list of points fits each row: a
        // point is inside when dx² + dy² < 1. (0.6, -0.6) gives 0.72 and is inside; (0.78, -0.78)
        // gives about 1.22 and is outside. For 400 x 300 the former is the picture's point (320,
        // 60). The lower right corner is not among the points because the badge covers it.
        auto at = [&](qreal dx, qreal dy) { return pixelAt(grab, p, QPointF(a + dx * a, b + dy * b)); };
        // Inside the ellipse, near its ends on both axes: the picture.
        for (const QPointF d :
             {QPointF(0, 0), QPointF(0.93, 0), QPointF(-0.93, 0), QPointF(0, -0.93), QPointF(0.6, -0.6)})
            QVERIFY2(near(at(d.x(), d.y()), Qt::red), qPrintable(QStringLiteral("%1,%2").arg(d.x()).arg(d.y())));
        // Inside the box but outside the ellipse: cut away.
        for (const QPointF d : {QPointF(-0.9, -0.9), QPointF(0.9, -0.9), QPointF(-0.9, 0.9), QPointF(0.78, -0.78)})
            QVERIFY2(near(at(d.x(), d.y()), Qt::white), qPrintable(QStringLiteral("%1,%2").arg(d.x()).arg(d.y())));
        // The badge: its circle's colour, the white pencil in its middle, round at its corner.
        QVERIFY(near(pixelAt(grab, badge, QPointF(20, 4)), QColor(0x68, 0xAE, 0xE7)));
        QVERIFY(near(pixelAt(grab, badge, QPointF(20, 20)), Qt::white));
        // (1, 1) is about 26.9 from the badge's centre, beyond its radius of 20, so a square badge
        // would fail here.
        QVERIFY(!near(pixelAt(grab, badge, QPointF(1, 1)), QColor(0x68, 0xAE, 0xE7)));
    }

    // Whatever cannot be shown leaves its place empty and the badge usable.
    void nothingDrawnForWhatCannotBeShown_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QString>("why");
        // 48,000,000 pixels, above the limit of 40,000,000. At one bit each and all alike they
        // compress to a small file, so the byte limit cannot be what refuses it.
        QImage many(8000, 6000, QImage::Format_Mono);
        many.fill(0);
        QByteArray padded = solidPicture(QSize(10, 10), Qt::red);
        // Brings the body to exactly one byte over the limit. The picture at its head is valid and
        // tiny, which leaves the size as the only ground for refusal.
        padded.append(QByteArray(BoundedPictureReply::maxBytes + 1 - padded.size(), '\0'));
        QTest::newRow("not a picture") << QByteArray("<html><body>Not here</body></html>") << QByteArray("text/html") << "The reply is not a picture";
        QTest::newRow("more pixels than a screen shows (a small file)") << encoded(many) << QByteArray("image/png") << "The picture has more than 40000000 pixels and was refused";
        QTest::newRow("more bytes than allowed (a picture with a long tail)") << padded << QByteArray("image/png") << "The picture is larger than 20971520 bytes and was refused";
        // clang-format on
    }
    // The ignored warning is also a check: Qt Test fails a test whose expected message never
    // arrives, so each row has to fail for its own stated reason.
    void nothingDrawnForWhatCannotBeShown()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, type);
        QFETCH(QString, why);
        QmlHarness ui(services());
        installImageNetwork(&ui.engine(), client->tlsConfiguration());
        // Refused by the bounds (the toolkit reports why), so never handed to the decoder.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("QML .*Image.*: " + why));
        Scene scene = makeScene(ui, serve(body, type), QSizeF(300, 200));
        QVERIFY(scene.widget);
        QTRY_VERIFY_WITH_TIMEOUT(settled(scene), 20000);
        QCOMPARE(scene.status(), 3);
        QVERIFY(!scene.picture()->isVisible());
        // No width may remain either, so a failed picture takes up no room in the layout.
        QCOMPARE(scene.picture()->width(), 0.0);
        QVERIFY(scene.badge()->isVisible());

        QVERIFY(QTest::qWaitForWindowExposed(scene.window));
        QSignalSpy swapped(scene.window, &QQuickWindow::frameSwapped);
        scene.window->update();
        QVERIFY(swapped.wait());
        const QImage grab = scene.window->grabWindow();
        // Rounded outwards to whole pixels, so those the badge covers only in part are also left
        // out of the white check.
        const QRect badge = scene.badge()->mapRectToScene(QRectF(0, 0, 40, 40)).toAlignedRect();
        // Samples every fourth pixel in both directions across the widget's 300 x 200 area, which
        // starts at the window's origin.
        for (int y = 0; y < 200; y += 4) {
            for (int x = 0; x < 300; x += 4) {
                if (!badge.contains(x, y))
                    QVERIFY2(grab.pixelColor(x, y) == QColor(Qt::white),
                             qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
            }
        }
        // The failed picture must not disable the badge: a click still opens the picker and its
        // file is handed on.
        m_picker->answers = {"/tmp/chosen.png"};
        QSignalSpy selected(scene.widget, SIGNAL(imageSelected(QUrl)));
        QTest::mouseClick(scene.window, Qt::LeftButton, {}, badge.center());
        QTRY_COMPARE(m_picker->answered, 1);
        QCOMPARE(selected.size(), 1);
    }

    // A picture from the service's own CA shows only through the application's picture network.
    void theServiceCaIsTrustedThroughTheApplicationsNetwork_data()
    {
        // clang-format off
        QTest::addColumn<bool>("installed");
        QTest::addColumn<int>("status");
        QTest::newRow("application's network") << true << 1;
        QTest::newRow("toolkit's own network") << false << 3;
        // clang-format on
    }
    void theServiceCaIsTrustedThroughTheApplicationsNetwork()
    {
        QFETCH(bool, installed);
        QFETCH(int, status);
        // A token is made available so that finding no Authorization header below means it was
        // withheld from the picture request, not that there was none to send.
        tokens->outcome = ScriptedTokenStore::Outcome::Found;
        tokens->value = "secret-token";
        QmlHarness ui(services());
        // Only this call differs between the rows. Without it the engine uses Qt's default network
        // access, which does not know the test CA, and the handshake fails.
        if (installed)
            installImageNetwork(&ui.engine(), client->tlsConfiguration());
        else
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("QML .*Image.*: SSL handshake failed"));
        Scene scene = makeScene(ui, serve(solidPicture(QSize(64, 64), Qt::blue)), QSizeF(200, 200));
        QVERIFY(scene.widget);
        QTRY_VERIFY_WITH_TIMEOUT(settled(scene), 10000);
        QCOMPARE(scene.status(), status);
        QCOMPARE(scene.picture()->isVisible(), installed);
        // Only a request that passed the TLS handshake reaches the service; it never carries the token.
        QCOMPARE(service->requests.size(), installed ? 1 : 0);
        for (const FakeService::Request &r : service->requests) {
            QCOMPARE(r.method, QByteArray("GET"));
            QVERIFY(!r.hasHeader("Authorization"));
            QVERIFY(!r.hasHeader("Cookie"));
        }
    }

    // Every pick is handed on by itself; a closed panel hands on nothing.
    void picks_data()
    {
        // clang-format off
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("handedOn");
        QTest::newRow("closed without a choice") << QStringList{""} << QStringList{};
        QTest::newRow("one file") << QStringList{"/home/u/Pictures/me.png"} << QStringList{"/home/u/Pictures/me.png"};
        // Choosing the same file again must signal again, which a notification sent only on a
        // changed value would miss.
        QTest::newRow("the same file twice") << QStringList{"/tmp/same.jpg", "/tmp/same.jpg"}
                                             << QStringList{"/tmp/same.jpg", "/tmp/same.jpg"};
        // The space in the name checks that the path survives being turned into a URL and back.
        QTest::newRow("closed, then a file") << QStringList{"", "/tmp/b c.png"} << QStringList{"/tmp/b c.png"};
        // clang-format on
    }
    void picks()
    {
        QFETCH(QStringList, answers);
        QFETCH(QStringList, handedOn);
        QmlHarness ui(services());
        installImageNetwork(&ui.engine(), client->tlsConfiguration());
        Scene scene = makeScene(ui, serve(solidPicture(QSize(120, 120), Qt::green)), QSizeF(300, 200));
        QVERIFY(scene.widget);
        QVERIFY(QTest::qWaitForWindowExposed(scene.window));
        QTRY_COMPARE(scene.status(), 1);
        QSignalSpy selected(scene.widget, SIGNAL(imageSelected(QUrl)));
        m_picker->answers = answers;
        // Each pick is answered before the next click, so the answers are used in order and no two
        // picks overlap.
        for (int i = 0; i < answers.size(); ++i) {
            QQuickItem *badge = scene.badge();
            QTest::mouseClick(scene.window, Qt::LeftButton, {},
                              badge->mapToScene(QPointF(badge->width() / 2, badge->height() / 2)).toPoint());
            QTRY_COMPARE(m_picker->answered, i + 1);
        }
        // One click opens the picker exactly once, including the clicks whose panel is closed
        // without a choice.
        QCOMPARE(m_picker->opened, answers.size());
        QStringList got;
        for (const QList<QVariant> &call : selected)
            got << call.first().toUrl().toLocalFile();
        QCOMPARE(got, handedOn);
    }

#ifdef ROVUDER_LINUX_BACKENDS
    // The desktop portal: one image file, no folders, no multiple choice; its answer handed on.
    void portal_data()
    {
        // clang-format off
        QTest::addColumn<uint>("code");
        QTest::addColumn<QStringList>("uris");
        QTest::addColumn<QString>("path");
        // The portal answers with URIs, so the escaped space has to be decoded to get a usable
        // path.
        QTest::newRow("chosen") << 0u << QStringList{"file:///home/u/Pictures/sky%20blue.png"} << "/home/u/Pictures/sky blue.png";
        QTest::newRow("closed by the user") << 1u << QStringList{} << "";
        QTest::newRow("failed") << 2u << QStringList{} << "";
        // The code reports success here, yet a URI that is not a local file still ends as an empty
        // path, just as a closed panel does.
        QTest::newRow("not a local file") << 0u << QStringList{"https://127.0.0.1/x.png"} << "";
        // clang-format on
    }
    void portal()
    {
        QFETCH(uint, code);
        QFETCH(QStringList, uris);
        QFETCH(QString, path);
        // A separately named connection has its own unique bus name, so the picker's call and the
        // response really travel over the session bus, as they would between two processes.
        QDBusConnection portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fakePortal");
        QVERIFY(portalBus.isConnected());
        FakeFileChooser chooser(portalBus);
        chooser.code = code;
        chooser.uris = uris;
        // The object is registered before the name is claimed, so a call that arrives as soon as
        // the name is owned finds it.
        QVERIFY(portalBus.registerObject(PortalImagePicker::objectPath, &chooser, QDBusConnection::ExportAllSlots));
        QVERIFY(portalBus.registerService(PortalImagePicker::service));
        // Runs on a failed check too, since those return early, and before chooser is destroyed.
        // It frees the service name for the next row and for the test that needs the portal to be
        // absent.
        auto unregister = qScopeGuard([&] {
            portalBus.unregisterService(PortalImagePicker::service);
            portalBus.unregisterObject(PortalImagePicker::objectPath);
            QDBusConnection::disconnectFromBus("fakePortal");
        });

        ScriptedPicker fallback;
        PortalImagePicker picker(&fallback);
        QQuickItem owner;
        // Tells "not answered yet" from an answer with an empty path, which is how a pick without
        // a usable file completes.
        std::optional<QString> result;
        picker.pick(&owner, this, [&](const QString &p) { result = p; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QCOMPARE(*result, path);
        // Closing or failing in the portal is an answer in itself; the fallback must not then open
        // a second panel.
        QCOMPARE(fallback.opened, 0);
        QCOMPARE(chooser.calls, 1);
        QVERIFY(chooser.handle.endsWith("/" + chooser.options.value("handle_token").toString()));
        QCOMPARE(chooser.options.value("multiple"), QVariant(false));
        QCOMPARE(chooser.options.value("directory"), QVariant(false));
        // The nested filter structure arrives still marshalled in a QDBusArgument, so it has to be
        // cast to the registered type before it can be read.
        const auto filters = qdbus_cast<QList<PortalFilter>>(chooser.options.value("filters").value<QDBusArgument>());
        QCOMPARE(filters.size(), 1);
        QCOMPARE(filters.first().rules.size(), 1);
        // In the portal's filter rules, type 1 marks the pattern as a MIME type; 0 would make it a
        // file name glob.
        QCOMPARE(filters.first().rules.first().type, 1u);
        QCOMPARE(filters.first().rules.first().pattern, QStringLiteral("image/*"));
    }
#endif

    // The toolkit's own dialog (no native one under the test display): closed without a choice.
    void theToolkitsDialogClosed()
    {
        QmlHarness ui(services());
        // With an empty address nothing is loaded, so this scene needs no image network.
        Scene scene = makeScene(ui, QUrl(), QSizeF(300, 200));
        QVERIFY(scene.widget);
        QVERIFY(QTest::qWaitForWindowExposed(scene.window));
        DialogImagePicker picker;
        std::optional<QString> result;
        picker.pick(scene.widget, this, [&](const QString &p) { result = p; });
        // The dialog has to be a child of the picker and exist as soon as pick() returns, because
        // it is looked up without waiting.
        QObject *dialog = picker.findChild<QObject *>();
        QVERIFY(dialog);
        QCOMPARE(dialog->property("fileMode").toInt(), 0); // one existing file
        QVERIFY(dialog->property("nameFilters").toStringList().first().contains("*.png"));
        // The key is sent only once the dialog is showing; sent earlier, it could go to the scene
        // and leave the pick unanswered.
        QTRY_VERIFY(dialog->property("visible").toBool());
        // Where Qt can (6.8 on X11), the dialog is a window of its own; the key goes where the
        // dialog is, as a person's would.
        QWindow *shown = scene.window;
        // Starts from the scene's window, which is right when the dialog is drawn inside it, and
        // switches if another visible top-level window is found.
        for (QWindow *window : QGuiApplication::topLevelWindows())
            if (window != scene.window && window->isVisible())
                shown = window;
        QTest::keyClick(shown, Qt::Key_Escape);
        // Cancelling still has to call the completion, with an empty path, so a caller is not left
        // waiting.
        QTRY_VERIFY(result.has_value());
        QCOMPARE(*result, QString());
    }

#ifdef ROVUDER_LINUX_BACKENDS
    // Depends on nothing on the session bus owning the portal's name. The pick must then pass to
    // the fallback exactly once and its answer must come back unchanged.
    void withoutAPortalTheToolkitsDialog()
    {
        ScriptedPicker fallback;
        fallback.answers = {"/tmp/from-dialog.png"};
        PortalImagePicker picker(&fallback);
        QQuickItem owner;
        std::optional<QString> result;
        picker.pick(&owner, this, [&](const QString &p) { result = p; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
        QCOMPARE(*result, QStringLiteral("/tmp/from-dialog.png"));
        QCOMPARE(fallback.opened, 1);
    }
#endif
};

// These tests show and grab windows, so they need a GUI application and a display platform to run.
QTEST_MAIN(TestCircularImage)
#include "tst_circularimage.moc"
