#include "app/startup/entrysequence.h"

#include "app/items/accessibleitems.h"
#include "app/pictures/imagenetworkfactory.h"
#include "app/pictures/imagepicker.h"
#include "app/startup/dashboardframes.h"
#include "app/startup/librarywarmup.h"
#include "app/startup/rendererchoice.h"
#include "app/startup/windowlimits.h"
#include "core/buildconfig.h"
#include "core/connectivitychecker.h"
#include "core/logline.h"
#include "core/notifier.h"
#include "core/preferencesstore.h"
#include "core/reminderscheduler.h"
#include "core/serviceclient.h"
#include "core/tokenstore.h"
#include "media/mpvlibrary.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <clocale>

namespace rovuder {

EntrySequence::EntrySequence(StartupOptions options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    if (m_options.mpvLibrary.isEmpty())
        m_options.mpvLibrary = QString::fromUtf8(build::mpvLibrary);
}

EntrySequence::~EntrySequence()
{
    // A load still running ends first (start-up stopped early); its answer then goes nowhere.
    if (m_mediaLoader.joinable())
        m_mediaLoader.join();
}

void EntrySequence::step(const char *name)
{
    if (m_options.trace)
        m_options.trace(QString::fromLatin1(name));
}

bool EntrySequence::run()
{
    // What the screens need is made (and what it loads from disk loaded) before the media
    // engine's load begins: the dynamic loader holds its locks for the whole load.
    // libmpv refuses to run unless numbers are parsed the C way; set before start-up starts any
    // thread of its own, since setlocale is not safe beside them.
    std::setlocale(LC_NUMERIC, "C");
    makeServices();
    m_warmup = std::make_unique<LibraryWarmup>();
    makeEngine();
    loadMediaEngine();
    return makeRootApplication();
}

QQuickWindow *EntrySequence::window() const
{
    // nullptr before the engine exists, when the QML failed to load, and when the root object is
    // not a window.
    if (!m_engine || m_engine->rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
}

void EntrySequence::loadMediaEngine()
{
    step("media engine");
    m_mediaLoader = std::thread([this, library = m_options.mpvLibrary] {
        const MpvLibrary::Result result = MpvLibrary::load(library);
        QMetaObject::invokeMethod(
            this, [this, result] { mediaEngineLoaded(result); }, Qt::QueuedConnection);
    });
}

void EntrySequence::mediaEngineLoaded(const MpvLibrary::Result &result)
{
    m_mediaLoader.join();
    if (!result.ok) {
        logLines(MpvLibrary::diagnostic(m_options.mpvLibrary, result));
        Q_EMIT started(false);
        QCoreApplication::exit(1);
        return;
    }
    requestMinimumSize();
    requestMaximumSize();
    setUpNotifications();
    startReminderLoaders();
    showRootApplication();
}

// The size requests are not waited for and apply on a later turn of the event loop.
void EntrySequence::requestMinimumSize()
{
    step("minimum size");
    // With this as context the request is dropped if the sequence is destroyed first; if no window
    // was made it does nothing.
    QTimer::singleShot(0, this, [this] {
        if (QQuickWindow *w = window())
            w->setMinimumSize(WindowLimits::smallest);
    });
}

void EntrySequence::requestMaximumSize()
{
    step("maximum size");
    QTimer::singleShot(0, this, [this] {
        if (QQuickWindow *w = window())
            w->setMaximumSize(WindowLimits::largest);
    });
}

void EntrySequence::setUpNotifications()
{
    step("notifications");
    m_notifier =
        Notifier::createForPlatform(QString::fromLatin1(notificationAppName), QString::fromLatin1(build::desktopId));
    m_notifier->setUp();
}

void EntrySequence::startReminderLoaders()
{
    step("reminder loaders");
    // None of them waited for; each waits for the store on its own.
    m_reminders = std::make_unique<ReminderScheduler>(m_preferences.get(), m_notifier.get());
    m_reminders->retrieveMedicineReminders();
    m_reminders->retrieveWaterReminders();
    m_reminders->retrieveExerciseReminders();
    m_reminders->retrieveWalkReminders();
}

void EntrySequence::makeServices()
{
    m_preferences = std::make_unique<PreferencesStore>(PreferencesStore::defaultFilePath());
    m_preferences->open();
    m_tokens = std::make_unique<TokenStore>(m_preferences.get());
    ServiceClient::Settings settings = ServiceClient::buildSettings();
    settings.gate = &m_outside;
    m_client = std::make_unique<ServiceClient>(std::move(settings), m_tokens.get());
    m_connectivity = std::make_unique<ConnectivityChecker>(ConnectivityChecker::buildTargets());
    m_connectivity->holdUntil(&m_outside);
    // The platform's picker is made now, not at the first click: nothing of it runs until then.
    m_services = {m_preferences.get(), m_client.get(), m_connectivity.get(), ImagePicker::createForPlatform(this)};
}

// Made before the media engine's load begins: the engine starts its type loader's thread, and a
// new thread waits for the dynamic loader as a library load does.
void EntrySequence::makeEngine()
{
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    AppServices::provide(*m_engine, &m_services);
    // Pictures from the service trust what the client trusts.
    installImageNetwork(m_engine.get(), m_client->tlsConfiguration());
}

bool EntrySequence::makeRootApplication()
{
    // Made now, shown once the media engine is there.
    m_engine->setInitialProperties({{QStringLiteral("visible"), false}});
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Rovuder/MyApp.qml")));
    if (!window()) {
        logLine(QStringLiteral("The main window could not be created"));
        return false;
    }
    // The platform's window too, unmapped: showing it later only maps it.
    window()->create();
    return true;
}

void EntrySequence::showRootApplication()
{
    step("show");
    QQuickWindow *shown = window();
    reportDashboardFrames(shown);
    // What the screens asked for meanwhile (token reads, handshakes, the trust list) goes out
    // once the first frame is out, which it would only slow down; at the latest a moment after
    // showing, for a window the desktop keeps from drawing.
    const auto openGate = [this] { m_outside.open(); };
    connect(shown, &QQuickWindow::frameSwapped, this, openGate,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    QTimer::singleShot(firstFrameGrace, this, openGate);
    shown->show();
    Q_EMIT started(true);
}

// The style has to be set before QML that imports Qt Quick Controls is loaded; afterwards it can
// no longer be changed.
void registerPlatformIntegrationsEarly() { QQuickStyle::setStyle(QStringLiteral("Material")); }

void registerPlatformIntegrations()
{
    installAccessibleItems();
    chooseRenderLoop();
    // Code that formats through a default-constructed QLocale gets US English whatever the system
    // is set to.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    for (const char *file :
         {"PublicaSans-Regular.otf", "PublicaSans-Medium.otf", "PublicaSans-Bold.otf", "PublicaSans-ExtraBold.otf"}) {
        const QString path = QStringLiteral(":/assets/fonts/") + QString::fromLatin1(file);
        // addApplicationFont returns -1 on failure. A font that cannot be loaded is logged and
        // start-up goes on with the others.
        if (QFontDatabase::addApplicationFont(path) < 0)
            logLine(QStringLiteral("Font registration failed: %1 could not be loaded").arg(path));
    }
}

int rovuderMain(int argc, char **argv, StartupOptions options)
{
    registerPlatformIntegrationsEarly();
    QGuiApplication app(argc, argv);
    if (options.trace)
        options.trace(QStringLiteral("toolkit"));
    QGuiApplication::setApplicationName(QStringLiteral("Rovuder"));
    // The installed desktop entry: Wayland's app id; X11's WM_CLASS comes from the name above.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(build::desktopId));
    registerPlatformIntegrations();
    chooseSceneGraphBackend();

    // Declared after app and so destroyed before it: the engine, its window and the services go
    // while the application object still exists.
    EntrySequence sequence(std::move(options));
    if (!sequence.run())
        return 1;
    return app.exec();
}

} // namespace rovuder
