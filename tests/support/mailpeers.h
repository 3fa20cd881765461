/*
 * Plays both halves of a mail lookup on loopback: one class answers DNS questions from tables, the
 * other speaks enough SMTP to accept or refuse recipients. A test fills the public tables and
 * flags first, points its client at the two ports, then reads what was recorded. Both peers run on
 * signals of the thread that owns them, so that thread's event loop must turn for a question or
 * command to be answered. Nothing is delivered: a conversation matters for the reply to each
 * recipient and for the commands it leaves behind.
 */
#pragma once

// A DNS server and mail servers of a test's own, on loopback, for e-mail verification.
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>
#include <QUdpSocket>

#include <algorithm>

// Answers MX, A and AAAA questions from a table; names it does not know do not exist, and names
// marked silent get no answer at all.
class DnsResponder : public QObject
{
public:
    struct Mx {
        int preference;
        QString exchange; // "." for the null MX
    };
    // Questions are lowercased before lookup, so the keys here and in the two tables below must be
    // lower case. A name present in either table exists, even when it has no record of the type
    // asked.
    QMap<QString, QList<Mx>> mx;
    QMap<QString, QList<QHostAddress>> addresses;
    QSet<QString> silent;
    QStringList asked; // "name type"

    DnsResponder()
    {
        // Port 0 lets the system pick a free port; port() tells which one.
        m_socket.bind(QHostAddress::LocalHost, 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] { answer(); });
    }
    quint16 port() const { return m_socket.localPort(); }

private:
    // Writes each label behind its length byte and ends with a zero byte: "mx.test" becomes 2 m x
    // 4 t e s t 0. The null exchange "." is the zero byte alone.
    static QByteArray encodeName(const QString &name)
    {
        QByteArray out;
        if (name != ".")
            for (const QString &label : name.split('.', Qt::SkipEmptyParts))
                out += char(label.size()) + label.toLatin1();
        return out + char(0);
    }
    // Network order, high byte first: 0x8180 goes out as 0x81, 0x80.
    static void put16(QByteArray &out, int v) { out += char((v >> 8) & 0xff), out += char(v & 0xff); }

    void answer()
    {
        // One readyRead can stand for several datagrams, so the queue is drained before returning.
        while (m_socket.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 fromPort = 0;
            QByteArray q(int(m_socket.pendingDatagramSize()), 0);
            m_socket.readDatagram(q.data(), q.size(), &from, &fromPort);
            // The shortest question has a 12-byte header, a one-byte root name, and two bytes each
            // for type and class; anything shorter is ignored.
            if (q.size() < 17)
                continue;
            int at = 12;
            QStringList labels;
            while (at < q.size() && q[at] != 0) {
                const int length = quint8(q[at]);
                labels << QString::fromLatin1(q.mid(at + 1, length));
                at += length + 1;
            }
            const QString name = labels.join('.').toLower();
            const int type = (quint8(q[at + 1]) << 8) | quint8(q[at + 2]);
            // Noted before the silent check, so a test can see that an unanswered question did
            // arrive.
            asked << QStringLiteral("%1 %2").arg(name).arg(type);
            if (silent.contains(name))
                continue;
            // The terminating zero, type and class take five bytes from at. For "a.test" the name
            // starts at 12 and at ends on 19, so bytes 12 to 23 are echoed.
            const QByteArray question = q.mid(12, at + 5 - 12);
            QList<QByteArray> records;
            if (type == 15)
                for (const Mx &m : mx.value(name)) {
                    QByteArray rdata;
                    put16(rdata, m.preference);
                    rdata += encodeName(m.exchange);
                    records << rdata;
                }
            for (const QHostAddress &a : addresses.value(name)) {
                if (type == 1 && a.protocol() == QAbstractSocket::IPv4Protocol) {
                    const quint32 v = a.toIPv4Address();
                    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
                    records << QByteArray(bytes, 4);
                } else if (type == 28 && a.protocol() == QAbstractSocket::IPv6Protocol) {
                    const Q_IPV6ADDR v = a.toIPv6Address();
                    records << QByteArray(reinterpret_cast<const char *>(v.c), 16);
                }
            }
            // An IPv6 question for a name with only IPv4 addresses gets success with no records; a
            // name in neither table gets code 3, no such name.
            const bool exists = mx.contains(name) || addresses.contains(name);
            // The client matches a reply to its question by these first two bytes, the query's ID.
            QByteArray reply = q.left(2);
            put16(reply, 0x8180 | (exists ? 0 : 3));
            // The four section counts: one question, the answers, then no authority and no
            // additional records.
            put16(reply, 1);
            put16(reply, int(records.size()));
            put16(reply, 0);
            put16(reply, 0);
            reply += question;
            for (const QByteArray &rdata : records) {
                // A compression pointer: the top two bits mark it and the rest is offset 12, where
                // the echoed question holds the name.
                put16(reply, 0xC00C);
                put16(reply, type);
                put16(reply, 1);
                // The time to live is 32 bits wide, written as two halves: 60 seconds.
                put16(reply, 0);
                put16(reply, 60);
                put16(reply, int(rdata.size()));
                reply += rdata;
            }
            m_socket.writeDatagram(reply, from, fromPort);
        }
    }

    QUdpSocket m_socket;
};

// A mail server with a script per domain: which mailboxes it accepts, how it answers the rest.
class SmtpPeer : public QTcpServer
{
public:
    struct Domain {
        QSet<QString> accepted; // local parts
        // With 250 here the domain accepts every mailbox, as a catch-all does; 451 plays
        // greylisting.
        int otherwise = 550;    // the answer for other mailboxes
    };
    QMap<QString, Domain> domains;
    QList<QStringList> transcripts; // the commands of each connection since reset(), in order
    // Forgets the transcripts; connections from before keep talking but are not recorded.
    void reset()
    {
        transcripts.clear();
        tlsCommands.clear();
        // Connections opened earlier hold an index into the list just cleared. Their generation no
        // longer matches, so they cannot write into a newer connection's transcript.
        ++m_generation;
    }
    bool offerTls = false;
    bool dropAfterGreeting = false;
    bool stallMadeUp = false; // no answer to the catch-all question
    // Conversations under way (not yet at QUIT), counted when one gives its sender: by then any
    // earlier one that ended has been seen to end.
    int open = 0;
    // The highest value of open seen at any MAIL command; reset() leaves it as it is.
    int mostOpen = 0;
    bool silentGreeting = false;
    QSslCertificate certificate;
    QSslKey key;
    QStringList tlsCommands; // commands that came over TLS
    int m_generation = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        // Taken before the append, so it is the position of this connection's own transcript,
        // which stays empty if the client never sends a command.
        const int index = int(transcripts.size());
        transcripts.append(QStringList());
        ++open;
        socket->setProperty("open", true);
        // Connected before any early return below, so silent and dropped connections are also
        // counted out and deleted.
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            ended(socket);
            socket->deleteLater();
        });
        if (silentGreeting)
            return;
        socket->write("220 peer.test ESMTP ready\r\n");
        if (dropAfterGreeting) {
            socket->disconnectFromHost();
            return;
        }
        connect(socket, &QSslSocket::readyRead, this, [this, socket, index, generation = m_generation] {
            // Several commands may arrive together, and an incomplete line stays buffered until
            // its end comes.
            while (socket->canReadLine())
                command(socket, generation == m_generation ? index : -1,
                        QString::fromUtf8(socket->readLine()).trimmed());
        });
    }

private:
    // Runs at QUIT and again when the socket disconnects; the property makes sure a connection is
    // subtracted from open once.
    void ended(QSslSocket *socket)
    {
        if (socket->property("open").toBool())
            --open;
        socket->setProperty("open", false);
    }

    void command(QSslSocket *socket, int index, const QString &line)
    {
        if (index >= 0) {
            transcripts[index] << line;
            if (socket->isEncrypted())
                tlsCommands << line;
        }
        const QString verb = line.section(' ', 0, 0).section(':', 0, 0).toUpper();
        if (verb == "EHLO") {
            // STARTTLS is no longer offered once the connection is encrypted, so the client's
            // second EHLO gets the shorter list.
            const bool tls = offerTls && !socket->isEncrypted();
            socket->write(QByteArray("250-peer.test\r\n") + (tls ? "250-STARTTLS\r\n" : "") + "250 8BITMIME\r\n");
        } else if (verb == "STARTTLS") {
            // This reply must go out in the clear, before the handshake starts, because the client
            // waits for it before sending its hello.
            socket->write("220 go ahead\r\n");
            socket->setLocalCertificate(certificate);
            socket->setPrivateKey(key);
            socket->startServerEncryption();
        } else if (verb == "MAIL") {
            mostOpen = std::max(mostOpen, open);
            socket->write("250 sender ok\r\n");
        } else if (verb == "RCPT") {
            const QString address = line.section('<', 1).section('>', 0, 0);
            const QString local = address.section('@', 0, -2), domain = address.section('@', -1);
            if (stallMadeUp && local.startsWith("rovuder-check-"))
                return;
            // A domain without a script refuses every mailbox with 550.
            const Domain d = domains.value(domain, Domain{{}, 550});
            const int code = d.accepted.contains(local) ? 250 : d.otherwise;
            socket->write(QByteArray::number(code)
                          + (code == 250       ? " ok\r\n"
                                 : code == 451 ? " 4.7.1 greylisted, try later\r\n"
                                               : " 5.1.1 no such user\r\n"));
        } else if (verb == "QUIT") {
            ended(socket);
            socket->write("221 bye\r\n");
            socket->disconnectFromHost();
        } else {
            socket->write("502 not here\r\n");
        }
    }
};
