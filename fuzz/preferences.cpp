// The preferences document as the application and the reminders tool read it, and the reminder
// lists stored in it. The first byte picks the reader.
#include "core/preferencesfile.h"
#include "core/preferencesstore.h"
#include "core/reminderlist.h"
#include "fuzzcheck.h"
#include "fuzzqt.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdint>

using namespace rovuder;

namespace {

// The document holds a kind's list under the store's prefix plus the kind's key, while
// PreferencesStore::value() and the list parser take the bare key. The two forms must not be
// mixed.
QString storedKey(const ReminderKind &kind) { return PreferencesStore::keyPrefix + QLatin1StringView(kind.key); }

// A list read, written back and read again is the same list.
void checkList(const QJsonValue &value, const QString &key)
{
    const reminderlist::Parsed parsed = reminderlist::parse(value, key);
    FUZZ_CHECK(parsed.array.is_array());
    // After an error the array may hold more entries than there are times, so only this weaker
    // bound holds here. Equality is checked once errors have returned.
    FUZZ_CHECK(qsizetype(parsed.array.size()) >= parsed.times.size());
    // QJsonObject::value() gives Undefined for a missing key. That must count as an empty list,
    // not as an error.
    if (value.isUndefined())
        FUZZ_CHECK(parsed.error.isEmpty() && parsed.array.empty());
    if (!parsed.error.isEmpty())
        return;
    FUZZ_CHECK(qsizetype(parsed.array.size()) == parsed.times.size());
    const QString written = reminderlist::serialize(parsed.array);
    // A list is stored as JSON text inside a JSON string, so the written text is wrapped in a
    // string value before it is read again.
    const reminderlist::Parsed again = reminderlist::parse(QJsonValue(written), key);
    FUZZ_CHECK(again.error.isEmpty());
    FUZZ_CHECK(again.times == parsed.times);
    FUZZ_CHECK(again.array == parsed.array);
}

void checkLists(const QJsonObject &document)
{
    // Kinds missing from the document are checked too: their value is Undefined and takes the
    // empty-list path of checkList().
    for (const ReminderKind *kind : reminderkinds::all())
        checkList(document.value(storedKey(*kind)), QString::fromLatin1(kind->key));
}

void document(const QByteArray &bytes)
{
    const preferencesfile::ReadResult read = preferencesfile::parse(bytes);
    FUZZ_CHECK(read.status == preferencesfile::ReadResult::Ok
               || read.status == preferencesfile::ReadResult::Unparsable);
    // A reason is given exactly when the status is not Ok.
    FUZZ_CHECK((read.status == preferencesfile::ReadResult::Ok) == read.reason.isEmpty());
    if (read.status == preferencesfile::ReadResult::Ok)
        checkLists(read.document);
}

// The same bytes as a file that the application's store opens. Only documents that parse: one
// that does not is read again after a pause and set aside, which is no more parsing.
void store(const QByteArray &bytes)
{
    const preferencesfile::ReadResult parsed = preferencesfile::parse(bytes);
    if (parsed.status != preferencesfile::ReadResult::Ok)
        return;
    // Made once and shared by the runs, because a folder for each input would be slow. The same
    // file name is therefore reused: it is truncated on opening and removed at the end.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/rovuder-fuzz-XXXXXX"));
    FUZZ_CHECK(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        // The block closes the file, which flushes QFile's buffer. Without that, the read by path
        // below could see a short or empty file.
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(bytes) == bytes.size());
    }
    const preferencesfile::ReadResult read = preferencesfile::read(path);
    FUZZ_CHECK(read.status == preferencesfile::ReadResult::Ok);
    FUZZ_CHECK(read.document == parsed.document);

    PreferencesStore prefs(path);
    prefs.open();
    // The store becomes ready through the event loop, so this needs the application object made in
    // LLVMFuzzerInitialize. Waiting for events avoids spinning, but a store that never became
    // ready would hang here instead of failing a check.
    while (!prefs.isReady())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    FUZZ_CHECK(prefs.error().isEmpty());
    for (const ReminderKind *kind : reminderkinds::all()) {
        const std::optional<QJsonValue> value = prefs.value(QString::fromLatin1(kind->key));
        FUZZ_CHECK(value.has_value() == parsed.document.contains(storedKey(*kind)));
        // The store reports an absent key as nullopt. It is turned into an explicit Undefined,
        // since a default QJsonValue is Null and would miss the absent case in checkList().
        checkList(value ? *value : QJsonValue(QJsonValue::Undefined), QString::fromLatin1(kind->key));
    }
    const std::optional<QJsonValue> token = prefs.value(QStringLiteral("token"));
    // The token is no reminder list, so only its presence is compared.
    FUZZ_CHECK(token.has_value() == parsed.document.contains(PreferencesStore::keyPrefix + QLatin1StringView("token")));
    QFile::remove(path);
}

// A stored list value alone.
void list(const QByteArray &bytes) { checkList(QJsonValue(QString::fromUtf8(bytes)), QStringLiteral("api_data")); }

void time(const QByteArray &bytes)
{
    // The pattern ends in \z because $ would also match before a final newline and let "08:30\n"
    // through. "23:59" matches; "24:00" and "8:30" do not.
    static const QRegularExpression clock(QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9]\\z"));
    const QString text = QString::fromUtf8(bytes);
    FUZZ_CHECK(reminderlist::isTime(text) == clock.match(text).hasMatch());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    installQuietQtMessages();
    // QCoreApplication keeps a reference to argc, so it gets the caller's variable and not a local
    // copy, which would dangle after the return. Being static, the object outlives this call and
    // serves the later runs.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // A first byte of 5 gives 5 % 4 = 1 and runs store(). Changing the divisor or the case order
    // sends existing corpus files to other readers.
    switch (data[0] % 4) {
    case 0: document(rest); break;
    case 1: store(rest); break;
    case 2: list(rest); break;
    case 3: time(rest); break;
    }
    return 0;
}
