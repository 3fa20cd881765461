// The reference service killed with SIGKILL while it changes names and stores pictures, then
// started again on the same data: every profile is the one before a change or the one after it,
// every picture a profile names is on disk whole, and nothing else is left in the uploads folder.
#include "core/serviceclient.h"
#include "core/tokenstore.h"
#include "serviceprocess.h"
#include "temppreferences.h"
#include "testdatabase.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileSystemWatcher>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQueue>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

using namespace rovuder;

namespace {

constexpr int userCount = 4;

// Hands each call the next token in line: one client serves every user.
class TokenQueue : public TokenStore
{
public:
    using TokenStore::TokenStore;
    QQueue<QString> next;

protected:
    void readCredential(std::function<void(Outcome, const QString &)> done) override
    {
        const QString token = next.isEmpty() ? QString() : next.dequeue();
        QTimer::singleShot(0, this,
                           [done, token] { done(token.isEmpty() ? Outcome::NotFound : Outcome::Found, token); });
    }
};

} // namespace

class TestServiceKill : public QObject
{
    Q_OBJECT

    struct User {
        QString token;
        QString name;        // what the service holds
        QString pictureFile; // empty: none yet
        QByteArray picture;  // the bytes that were sent for it
    };
    // One change in flight and what came back.
    struct Change {
        QString name;
        QString path;
        QByteArray picture;
        std::optional<ServiceResponse> nameReply, pictureReply;
    };

    TempPreferences m_prefs;
    ServiceProcess m_service;
    QTemporaryDir m_files;
    QRandomGenerator m_random{20261216};
    User m_users[userCount];
    TokenQueue m_tokens{m_prefs.store()};
    std::unique_ptr<ServiceClient> m_client;
    int m_pictureCount = 0;

    static int runs()
    {
        const int wanted = qEnvironmentVariableIntValue("ROVUDER_FAULT_RUNS");
        return wanted > 0 ? wanted : 300;
    }

    // The service listens on a new port after each start.
    void connectClient()
    {
        m_client = std::make_unique<ServiceClient>(ServiceClient::Settings{m_service.baseUrl(), m_service.caFile()},
                                                   &m_tokens);
    }

    // A picture of noise, so that no two are alike and each is some tens of kilobytes; PNG and
    // JPEG in turn.
    QString makePicture(QByteArray *bytes)
    {
        QImage image(160 + m_random.bounded(80), 120, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = 0xFF000000u | (m_random.generate() & 0xFFFFFFu);
        }
        const bool png = ++m_pictureCount % 2;
        QBuffer buffer(bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, png ? "PNG" : "JPEG", png ? -1 : 92);
        QFile file(m_files.filePath(QStringLiteral("upload-%1.%2").arg(m_pictureCount).arg(png ? "png" : "jpg")));
        if (!file.open(QIODevice::WriteOnly) || file.write(*bytes) != bytes->size())
            return {};
        return file.fileName();
    }

    // Every user changes name and picture at once.
    void startChanges(int run, Change (&changes)[userCount])
    {
        for (int i = 0; i < userCount; ++i) {
            Change &c = changes[i];
            c.name = QStringLiteral("User %1, run %2 \u00e9").arg(i).arg(run);
            c.path = makePicture(&c.picture);
            m_tokens.next.enqueue(m_users[i].token);
            m_client->updateCustomerName(c.name, this, [&c](const ServiceResponse &r) { c.nameReply = r; });
            m_tokens.next.enqueue(m_users[i].token);
            m_client->updateProfile(c.path, this, [&c](const ServiceResponse &r) { c.pictureReply = r; });
        }
    }

    static bool allAnswered(const Change (&changes)[userCount])
    {
        return std::all_of(std::begin(changes), std::end(changes),
                           [](const Change &c) { return c.nameReply && c.pictureReply; });
    }

    std::optional<ProfileResult> profile(User &user)
    {
        std::optional<ProfileResult> result;
        m_tokens.next.enqueue(user.token);
        m_client->fetchProfileData(this, [&](const ProfileResult &r) { result = r; });
        if (!QTest::qWaitFor([&] { return result.has_value(); }, 20000))
            return std::nullopt;
        return result;
    }

    QByteArray download(const QUrl &url)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(url);
        request.setSslConfiguration(m_client->tlsConfiguration().get());
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 20000)
            || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return {};
        return reply->readAll();
    }

    // Each profile is the one before or after its change (after it when the service said so),
    // and the folder holds exactly the pictures the profiles name, each whole.
    void checkProfiles(int run, const Change (&changes)[userCount], int *pictureWithoutReply)
    {
        QSet<QString> inUse;
        for (int i = 0; i < userCount; ++i) {
            User &user = m_users[i];
            const Change &c = changes[i];
            const auto p = profile(user);
            QVERIFY2(p && p->ok, qPrintable(QStringLiteral("run %1, user %2: no profile").arg(run).arg(i)));
            const Json &data = p->reply["data"];
            const QString name = textForm(data["customer_name"]);
            const QString where = QStringLiteral("run %1, user %2").arg(run).arg(i);
            if (c.nameReply && c.nameReply->ok && c.nameReply->status == 200)
                QVERIFY2(name == c.name, qPrintable(where + ": a confirmed name was lost: " + name));
            else
                QVERIFY2(name == c.name || name == user.name, qPrintable(where + ": neither name: " + name));
            user.name = name;

            // Addresses carry the service's port, which changes with every start: files are compared.
            const QUrl url(data["profile_image"].is_string() ? textForm(data["profile_image"]) : QString());
            const bool confirmed = c.pictureReply && c.pictureReply->ok && c.pictureReply->status == 200;
            if (confirmed) {
                Json reply = decodeReplyObject(c.pictureReply->body).value.value_or(Json());
                QCOMPARE(url.fileName(), QUrl(textForm(reply["data"]["profile_image"])).fileName());
            }
            if (url.isEmpty()) {
                QVERIFY2(user.pictureFile.isEmpty(), qPrintable(where + ": the picture was lost"));
                continue;
            }
            QByteArray stored;
            if (postgres()) { // kept in the database; the folder holds what was served
                stored = download(url);
                QVERIFY2(!stored.isEmpty(), qPrintable(where + ": the picture is missing: " + url.toString()));
            } else {
                QFile file(m_service.uploadsDir() + "/" + url.fileName());
                QVERIFY2(file.open(QIODevice::ReadOnly),
                         qPrintable(where + ": the picture's file is missing: " + url.toString()));
                stored = file.readAll();
            }
            if (url.fileName() == user.pictureFile) {
                QVERIFY2(!confirmed, qPrintable(where + ": a confirmed picture was lost"));
                QVERIFY2(stored == user.picture, qPrintable(where + ": the old picture's file changed"));
            } else {
                QVERIFY2(stored == c.picture, qPrintable(where + ": the new picture's file is not what was sent"));
                *pictureWithoutReply += !confirmed;
            }
            QVERIFY2(!QImage::fromData(stored).isNull(), qPrintable(where + ": the picture does not decode"));
            QCOMPARE(download(url), stored);
            user.pictureFile = url.fileName();
            user.picture = stored;
            inUse << url.fileName();
        }
        const QStringList files = QDir(m_service.uploadsDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
        QStringList unused;
        for (const QString &file : files) {
            if (!inUse.contains(file))
                unused << file;
        }
        QVERIFY2(unused.isEmpty(),
                 qPrintable(QStringLiteral("run %1: left in the uploads folder: %2").arg(run).arg(unused.join(", "))));
        QCOMPARE(files.size(), inUse.size());
        if (postgres()) {
            QStringList names = inUse.values();
            names.sort();
            const std::string kept =
                testdb::query(m_service.database().toStdString(),
                              "SELECT COALESCE(string_agg(name, ',' ORDER BY name COLLATE \"C\"), '') FROM pictures");
            QCOMPARE(QString::fromStdString(kept), names.join(','));
        }
    }

    bool postgres() const { return m_service.database().startsWith("postgres"); }

    int sweptAtStart()
    {
        static const QRegularExpression removed(QStringLiteral("removed (\\d+) unused upload"));
        const auto m = removed.match(m_service.lastOutput());
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_files.isValid());
        for (int i = 0; i < userCount; ++i) {
            m_users[i].name = QStringLiteral("User %1").arg(i);
            m_users[i].token = m_service.createUser(m_users[i].name);
            QVERIFY2(!m_users[i].token.isEmpty(), "user-add printed no token");
        }
        QVERIFY2(m_service.start(), qPrintable(m_service.lastOutput()));
        connectClient();
    }

    void killedWhileChangingProfiles()
    {
        QTest::failOnWarning(QRegularExpression(".*"));
        // How long one round of changes takes: the kills fall within it.
        Change timing[userCount];
        QElapsedTimer clock;
        clock.start();
        startChanges(0, timing);
        QVERIFY(QTest::qWaitFor([&] { return allAnswered(timing); }, 60000));
        const int spanMs = int(std::max<qint64>(clock.elapsed() * 3 / 2, 5));
        for (const Change &c : timing)
            QVERIFY(c.nameReply->status == 200 && c.pictureReply->status == 200);
        int unused = 0;
        checkProfiles(0, timing, &unused);
        if (QTest::currentTestFailed())
            return;

        // Every other run is killed at a random moment of its round; the others a moment (up to
        // 3 ms) after the uploads folder first changes, which falls in a picture's writing and
        // recording far more often. A real event loop waits for it: qWaitFor's naps would delay
        // the kill past the moment aimed at.
        QEventLoop waiting;
        QTimer giveUp;
        giveUp.setSingleShot(true);
        connect(&giveUp, &QTimer::timeout, &waiting, &QEventLoop::quit);
        const auto kill = [&] {
            m_service.kill();
            waiting.quit();
        };
        QFileSystemWatcher uploads({m_service.uploadsDir()});
        bool aimed = false;
        connect(&uploads, &QFileSystemWatcher::directoryChanged, this, [&] {
            if (std::exchange(aimed, false))
                QTimer::singleShot(m_random.bounded(4), Qt::PreciseTimer, &waiting, kill);
        });
        int killedBeforeReply = 0, pictureWithoutReply = 0, swept = 0;
        for (int run = 1; run <= runs(); ++run) {
            Change changes[userCount];
            aimed = run % 2 == 0;
            startChanges(run, changes);
            if (!aimed)
                QTimer::singleShot(m_random.bounded(spanMs), Qt::PreciseTimer, &waiting, kill);
            giveUp.start(60000);
            waiting.exec();
            giveUp.stop();
            QVERIFY2(!m_service.isRunning(), "the service was not killed");
            aimed = false;
            QVERIFY2(QTest::qWaitFor([&] { return allAnswered(changes); }, 60000), "a change was never answered");
            QVERIFY(m_tokens.next.isEmpty());
            killedBeforeReply += int(std::count_if(std::begin(changes), std::end(changes), [](const Change &c) {
                return !c.nameReply->ok || !c.pictureReply->ok;
            }));
            QVERIFY2(m_service.start(), qPrintable(m_service.lastOutput()));
            swept += sweptAtStart();
            connectClient();
            checkProfiles(run, changes, &pictureWithoutReply);
            if (QTest::currentTestFailed())
                return;
        }
        qInfo("%d runs: %d changes cut off, %d pictures kept without their reply, %d leftover files removed at start",
              runs(), killedBeforeReply, pictureWithoutReply, swept);
    }
};

QTEST_GUILESS_MAIN(TestServiceKill)
#include "tst_servicekill.moc"
