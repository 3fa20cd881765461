#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <functional>
#include <memory>

namespace rovuder {

// The pool for our own long work (decoding the banner, reading the trust list). Not Qt's global
// pool: Qt splits its own image scaling and conversion across that pool while the calling thread
// waits, so a long task of ours there holds up the UI thread until it ends. Waited for when the
// application goes, before the objects its results are handed to.
inline QThreadPool *backgroundPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        QObject::connect(QCoreApplication::instance(), &QObject::destroyed, [p] {
            p->waitForDone();
            delete p;
        });
        return p;
    }();
    return pool;
}

// Runs work on a pool thread and hands its result to done on the UI thread, if target still
// exists by then; otherwise to orphaned, for results that own something that must be let go.
// Work of a higher priority leaves the queue first (others may still be running).
template <typename Result>
void runInBackground(QThreadPool *pool, QObject *target, std::function<Result()> work, std::function<void(Result)> done,
                     std::function<void(Result)> orphaned = {}, int priority = 0)
{
    // Lives on the UI thread; only it reads the pointer to the target.
    struct Relay : QObject {
        using QObject::QObject;
        QPointer<QObject> target;
    };
    auto *relay = new Relay(QCoreApplication::instance());
    relay->target = target;
    pool->start(
        [relay, work = std::move(work), done = std::move(done), orphaned = std::move(orphaned)] {
            auto result = std::make_shared<Result>(work());
            QMetaObject::invokeMethod(
                relay,
                [relay, result, done, orphaned] {
                    if (relay->target)
                        done(std::move(*result));
                    else if (orphaned)
                        orphaned(std::move(*result));
                    relay->deleteLater();
                },
                Qt::QueuedConnection);
        },
        priority);
}

} // namespace rovuder
