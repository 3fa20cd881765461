// The file picture store: whole pictures or none, names that cannot leave the folder, and a sweep
// that removes leftovers but never a picture whose writer still holds it.
#include "store/picturestore.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace rovuder::service;

namespace {

// Both names have the accepted shape: 32 lower-case hex digits, then the extension of a picture
// kind. Several of the refused names further down bend one part of it.
const std::string kFirst = std::string(32, 'a') + ".png";
const std::string kSecond = std::string(32, 'b') + ".jpg";

// Takes the picture by value, so its descriptor stays open for the read. A failed or short read
// gives an empty string, which no expected content here equals.
std::string contentOf(OpenedPicture picture)
{
    std::string data(picture.size, '\0');
    const ssize_t n = ::pread(picture.file.fd(), data.data(), data.size(), 0);
    return n == ssize_t(data.size()) ? data : std::string();
}

} // namespace

class TestPictureStore : public QObject
{
    Q_OBJECT

    std::filesystem::path folder() const { return m_dir.path().toStdString(); }
    // Made once for the class, so files stay from one test to the next. putOpenRemove() counts the
    // folder's entries and therefore has to run before "planted" is written.
    QTemporaryDir m_dir;

private Q_SLOTS:
    void init() { QVERIFY(m_dir.isValid()); }

    void putOpenRemove()
    {
        PictureFolder store(folder());
        QVERIFY(!store.open(kFirst));
        store.put(kFirst, "first bytes");
        const auto opened = store.open(kFirst);
        QVERIFY(opened);
        QCOMPARE(opened->size, std::uint64_t(11));
        QCOMPARE(contentOf(std::move(*store.open(kFirst))), std::string("first bytes"));
        // No temporary file is left beside it.
        QCOMPARE(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
        store.remove(kFirst);
        QVERIFY(!store.open(kFirst));
        store.remove(kFirst); // already gone: nothing to report
    }

    void namesThatAreNotPictures_data()
    {
        // clang-format off
        QTest::addColumn<QString>("name");
        QTest::newRow("outside the folder") << "../" + QString::fromStdString(kFirst);
        QTest::newRow("upper-case digits") << QString(32, 'A') + ".png";
        QTest::newRow("another kind") << QString(32, 'a') + ".svg";
        QTest::newRow("short") << "abc.png";
        QTest::newRow("a leftover") << "." + QString::fromStdString(kFirst) + ".part";
        // clang-format on
    }
    void namesThatAreNotPictures()
    {
        QFETCH(QString, name);
        const std::string n = name.toStdString();
        PictureFolder store(folder());
        std::ofstream(folder() / "planted") << "x";
        // An ill-formed name is turned away in three ways: put() throws, open() finds nothing, and
        // remove() does nothing and reports nothing.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, store.put(n, "data"));
        QVERIFY(!store.open(n));
        store.remove(n);
        QVERIFY(std::filesystem::exists(folder() / "planted"));
    }

    void theSweepSparesWhatAWriterHolds()
    {
        PictureFolder store(folder());
        // What put() returns is dropped for these two, so no writer holds them; kFirst survives
        // the sweep only because inUse names it.
        store.put(kFirst, "in use");
        store.put(kSecond, "nobody's");
        std::ofstream(folder() / ("." + kFirst + ".part")) << "half";
        std::ofstream(folder() / "notes.txt") << "not ours";
        const std::string held = std::string(32, 'c') + ".png";
        // Keeping the returned object is what holds the picture: inUse does not name it, yet the
        // first sweep leaves it.
        auto pending = store.put(held, "being recorded");

        const auto inUse = [](const std::string &name) { return name == kFirst; };
        QCOMPARE(store.sweep(inUse), 2); // the unused picture and the half-written one
        QVERIFY(store.open(kFirst));
        QVERIFY(!store.open(kSecond));
        QVERIFY(!std::filesystem::exists(folder() / ("." + kFirst + ".part")));
        QVERIFY(std::filesystem::exists(folder() / "notes.txt"));
        QVERIFY(store.open(held));

        // Its writer gone without the profile recorded: now a leftover.
        pending.reset();
        // Only the picture just let go is counted: kFirst is in use, and notes.txt and "planted"
        // do not have the store's names.
        QCOMPARE(store.sweep(inUse), 1);
        QVERIFY(!store.open(held));
    }
};

QTEST_GUILESS_MAIN(TestPictureStore)
#include "tst_picturestore.moc"
