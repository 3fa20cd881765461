#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace rovuder::service {

// A store's connections, each serving one thread at a time. New ones are opened on demand up to
// the capacity; past it, callers wait for a connection to come back.
template <typename Connection> class ConnectionPool
{
public:
    using Opener = std::function<std::unique_ptr<Connection>()>;
    // Run on an idle connection as it is leased, outside the lock; if it throws, the connection
    // goes back to the pool.
    using Check = std::function<void(Connection &)>;

    class Lease
    {
    public:
        Lease(ConnectionPool &pool, Connection *connection) : m_pool(&pool), m_connection(connection) {}
        Lease(Lease &&other) noexcept : m_pool(other.m_pool), m_connection(std::exchange(other.m_connection, nullptr))
        {}
        Lease &operator=(Lease &&) = delete;
        ~Lease()
        {
            if (m_connection)
                m_pool->release(m_connection);
        }
        Connection &operator*() const { return *m_connection; }

    private:
        ConnectionPool *m_pool;
        Connection *m_connection;
    };

    ConnectionPool(std::size_t capacity, Opener open, Check check = {})
        : m_capacity(std::max<std::size_t>(capacity, 1)), m_open(std::move(open)), m_check(std::move(check))
    {}
    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;

    // Hands over a connection opened before the pool was in use (the one the schema was brought
    // up to date on); it counts towards the capacity.
    void add(std::unique_ptr<Connection> connection)
    {
        std::lock_guard lock(m_mutex);
        m_idle.push_back(connection.get());
        m_connections.push_back(std::move(connection));
    }

    Lease acquire()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_idle.empty()) {
                Connection *c = m_idle.back();
                m_idle.pop_back();
                lock.unlock();
                Lease lease(*this, c);
                if (m_check)
                    m_check(*c); // outside the lock: it may wait for the server
                return lease;
            }
            if (m_connections.size() + m_opening < m_capacity)
                break;
            m_returned.wait(lock);
        }
        // Opened outside the lock: it touches the disk or waits for the server.
        ++m_opening;
        lock.unlock();
        std::unique_ptr<Connection> c;
        try {
            c = m_open();
        } catch (...) {
            lock.lock();
            --m_opening;
            m_returned.notify_one();
            throw;
        }
        lock.lock();
        --m_opening;
        Connection *raw = c.get();
        m_connections.push_back(std::move(c));
        return Lease(*this, raw);
    }

private:
    void release(Connection *connection)
    {
        {
            std::lock_guard lock(m_mutex);
            m_idle.push_back(connection);
        }
        m_returned.notify_one();
    }

    const std::size_t m_capacity;
    const Opener m_open;
    const Check m_check;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<Connection *> m_idle;
    std::size_t m_opening = 0;
};

} // namespace rovuder::service
