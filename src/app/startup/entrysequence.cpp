/*
 * Takes the program from process start to the event loop. rovuderMain sets the style, makes the
 * application object and settles fonts, locale and renderer before EntrySequence creates a window;
 * run() then goes through its steps in order. Later steps lean on earlier ones: the reminders take
 * the notifier and the preferences store, the service client takes the token store, and the QML
 * engine comes last. A media engine that fails to load or a missing main window ends the start,
 * and the process returns 1.
 */
#include "app/startup/entrysequence.h"

#include "app/items/accessibleitems.h"
#include "app/pictures/imagenetworkfactory.h"
#include "app/pictures/imagepicker.h"
#include "app/startup/dashboardframes.h"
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

// Defined here, where the service types are complete: the header only forward-declares them, and
// unique_ptr needs the full type to delete its object.
EntrySequence::~EntrySequence() = default;

void EntrySequence::step(const char *name)
{
    if (m_options.trace)
        m_options.trace(QString::fromLatin1(name));
}

bool EntrySequence::run()
{
    // Tried before anything else, so a failure here leaves no service made and no size request
    // queued.
    if (!loadMediaEngine())
        return false;
    requestMinimumSize();
    requestMaximumSize();
    setUpNotifications();
    startReminderLoaders();
    return showRootApplication();
}

QQuickWindow *EntrySequence::window() const
{
    // nullptr before the engine exists, when the QML failed to load, and when the root object is
    // not a window.
    if (!m_engine || m_engine->rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
}

// Needs the application object to exist already: on Unix its constructor takes the locale from the
// environment, which would undo the number format set at the end here.
bool EntrySequence::loadMediaEngine()
{
    step("media engine");
    const MpvLibrary::Result result = MpvLibrary::load(m_options.mpvLibrary);
    if (!result.ok) {
        logLines(MpvLibrary::diagnostic(m_options.mpvLibrary, result));
        return false;
    }
    // libmpv refuses to run unless numbers are parsed the C way.
    std::setlocale(LC_NUMERIC, "C");
    return true;
}

// The window only exists once step 7 has run; the size requests are not waited for and apply on
// a later turn of the event loop.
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
    m_preferences = std::make_unique<PreferencesStore>(PreferencesStore::defaultFilePath());
    m_preferences->open();
    // None of them waited for; each waits for the store on its own.
    m_reminders = std::make_unique<ReminderScheduler>(m_preferences.get(), m_notifier.get());
    m_reminders->retrieveMedicineReminders();
    m_reminders->retrieveWaterReminders();
    m_reminders->retrieveExerciseReminders();
    m_reminders->retrieveWalkReminders();
}

bool EntrySequence::showRootApplication()
{
    step("show");
    // The token store borrows the preferences store and the client borrows the token store, both
    // as raw pointers. Each must be made after what it borrows and destroyed before it, which the
    // member order in the header ensures.
    m_tokens = std::make_unique<TokenStore>(m_preferences.get());
    m_client = std::make_unique<ServiceClient>(ServiceClient::buildSettings(), m_tokens.get());
    m_connectivity = std::make_unique<ConnectivityChecker>(ConnectivityChecker::buildTargets());
    // The platform's picker is made now, not at the first click: nothing of it runs until then.
    m_services = {m_preferences.get(), m_client.get(), m_connectivity.get(), ImagePicker::createForPlatform(this)};
    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Provided before load, because load creates the QML objects that use the services. The
    // pointer is to a member declared ahead of m_engine, so it stays valid until the engine is
    // gone.
    AppServices::provide(*m_engine, &m_services);
    // Pictures from the service trust what the client trusts.
    installImageNetwork(m_engine.get(), m_client->tlsConfiguration());
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Rovuder/MyApp.qml")));
    // load() returns no result, but a qrc URL is loaded before it returns, so a failure already
    // shows here as a missing window.
    if (!window()) {
        logLine(QStringLiteral("The main window could not be created"));
        return false;
    }
    reportDashboardFrames(window());
    return true;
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
