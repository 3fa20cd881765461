#include "app/startup/librarywarmup.h"

#include "app/startup/rendererchoice.h"
#include "core/backgroundtask.h"

#include <QAccessible>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLibraryInfo>
#include <QOpenGLContext>
#include <QRunnable>
#include <QSemaphore>
#include <QSet>
#include <QTextStream>
#include <QThreadPool>
#include <QVariantAnimation>

namespace rovuder {

namespace {

// Makes up to count threads of the pool now, left idle.
void startIdleThreads(QThreadPool *pool, int count)
{
    count = qMin(count, pool->maxThreadCount() - pool->activeThreadCount());
    if (count <= 0)
        return;
    // Each task holds its thread until all are started, so every start makes a thread of its own.
    auto gate = std::make_shared<QSemaphore>();
    for (int i = 0; i < count; ++i)
        pool->start([gate] { gate->acquire(); });
    gate->release(count);
}

} // namespace

QStringList LibraryWarmup::screenModules()
{
    return {QStringLiteral("QtQuick"),
            QStringLiteral("QtQuick.Controls"),
            QStringLiteral("QtQuick.Controls.Material"),
            QStringLiteral("QtQuick.Controls.Material.impl"),
            QStringLiteral("QtQuick.Controls.impl"),
            QStringLiteral("QtQuick.Layouts"),
            QStringLiteral("QtQuick.Shapes"),
            QStringLiteral("QtQuick.Templates"),
            QStringLiteral("QtQuick.Window")};
}

QStringList LibraryWarmup::qmlPluginFiles(const QString &importRoot, const QStringList &modules)
{
    QStringList files;
    QSet<QString> seen;
    QStringList queue = modules;
    while (!queue.isEmpty()) {
        const QString module = queue.takeFirst();
        if (module.isEmpty() || seen.contains(module))
            continue;
        seen.insert(module);
        const QString dir = importRoot + QLatin1Char('/') + QString(module).replace(QLatin1Char('.'), QLatin1Char('/'));
        QFile qmldir(dir + QStringLiteral("/qmldir"));
        // A module compiled into the program, or one this Qt does not have: nothing to load.
        if (!qmldir.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        QTextStream in(&qmldir);
        while (!in.atEnd()) {
            const QStringList words = in.readLine().simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.isEmpty())
                continue;
            const QString &first = words.first();
            if (first == QLatin1String("plugin")
                || (first == QLatin1String("optional") && words.value(1) == QLatin1String("plugin"))) {
                const int at = first == QLatin1String("plugin") ? 1 : 2;
                const QString name = words.value(at);
                // A plugin may name a folder of its own after its name.
                const QString folder = words.size() > at + 1 ? QDir(dir).filePath(words.value(at + 1)) : dir;
                const QString file = QDir(folder).filePath(QStringLiteral("lib") + name + QStringLiteral(".so"));
                if (!name.isEmpty() && QFileInfo::exists(file))
                    files << file;
            } else if (first == QLatin1String("import") || first == QLatin1String("depends")) {
                queue << words.value(1); // "import QtQuick.Controls.impl auto", "depends QtQuick 2.0"
            } else if (first == QLatin1String("default") && words.value(1) == QLatin1String("import")) {
                queue << words.value(2);
            }
            // "optional import" names the other styles: the one in use is among the modules.
        }
    }
    return files;
}

LibraryWarmup::LibraryWarmup()
{
#if defined(Q_OS_LINUX)
    for (const QString &file : qmlPluginFiles(QLibraryInfo::path(QLibraryInfo::QmlImportsPath), screenModules())) {
        auto loader = std::make_unique<QPluginLoader>(file);
        if (loader->load())
            m_plugins.push_back(std::move(loader));
    }
    // The credential store's Secret Service backend opens libsecret on its first use.
    auto secret = std::make_unique<QLibrary>(QStringLiteral("secret-1"), 0);
    if (secret->load())
        m_libraries.push_back(std::move(secret));
#endif
    // Bytes no format claims: the reader asks every image plugin, and so loads them all (a
    // picture of a format it does not know at once is read that way too).
    QBuffer unknown;
    unknown.setData(QByteArrayLiteral("?"));
    unknown.open(QIODevice::ReadOnly);
    QImageReader(&unknown).canRead();
    // A JPEG decoder keeps state in thread-local storage of a library the plugin loaded: its
    // first use on a thread sets that up under the dynamic loader's lock. The round logo is a
    // JPEG decoded on this thread.
    {
        QBuffer jpeg;
        jpeg.open(QIODevice::ReadWrite);
        QImage pixel(1, 1, QImage::Format_RGB32);
        pixel.fill(Qt::white);
        if (pixel.save(&jpeg, "JPG")) {
            jpeg.seek(0);
            QImageReader(&jpeg, "JPG").read();
        }
    }
    // So does a thread-local object's first use, which registers its destructor through the
    // loader: the animation clock's, when the first page transition starts.
    {
        QVariantAnimation tick;
        tick.setDuration(1);
        tick.start();
        tick.stop();
    }
    // A new thread waits for that lock too: the banner's decoder gets its pool threads now (a
    // second decode may start, for a wider window, while the first runs). Idle threads go after
    // the pool's expiry time.
    startIdleThreads(backgroundPool(), 2);
    // The windowing system's OpenGL integration is a plugin of its own, loaded when the first
    // window asks what OpenGL can do, as a window drawn through OpenGL does when it is made.
#if QT_CONFIG(opengl)
    if (drawsThroughOpenGL())
        QOpenGLContext::supportsThreadedOpenGL();
#endif
    // The screen reader's bridge starts its bus connection's thread when first asked.
    QAccessible::isActive();
}

} // namespace rovuder
