#pragma once

#include <QObject>
#include <QPointer>

#include <utility>

namespace rovuder {

// Who asked for an answer that comes later. The answer goes to a caller that still exists, or
// to anyone when no caller was named (nullptr): a screen closed before its reply arrives must
// not be called.
class CallerGuard
{
public:
    CallerGuard() = default;
    explicit CallerGuard(QObject *caller) : m_caller(caller), m_named(caller != nullptr) {}

    // A caller was named and has been destroyed since.
    bool gone() const { return m_named && !m_caller; }
    // The caller while it exists; nullptr when gone or never named.
    QObject *caller() const { return m_caller; }

private:
    QPointer<QObject> m_caller;
    bool m_named = false;
};

// done, called only while caller exists (always when caller is nullptr).
template <typename Fn> auto guarded(QObject *caller, Fn done)
{
    return [guard = CallerGuard(caller), done = std::move(done)](auto &&...args) mutable {
        if (!guard.gone())
            done(std::forward<decltype(args)>(args)...);
    };
}

} // namespace rovuder
