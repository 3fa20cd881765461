// Time to decode a 5 MB reply and turn it into its text form, against the floor of decoding it
// alone with the same parser.
#include "core/replyvalue.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace rovuder;

// Builds one JSON reply of at least 5,000,000 UTF-16 units in memory, then times two jobs on it:
// parsing its UTF-8 form alone, and decodeReply followed by textForm. Each job runs five times and
// the fastest run counts, which keeps scheduling noise out of the printed ratio.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString body = QStringLiteral("{\"success\":\"1\",\"data\":[");
    for (int i = 0; body.size() < 5'000'000; ++i) {
        // Entry 0 gets no leading comma. Entry 7 gets one, with score 7.5 and spam true.
        body += QStringLiteral("%1{\"name\":\"Entry %2 Zoë\",\"score\":%3.5,\"spam\":%4,\"badges\":[\"a\",1,null]}")
                    .arg(i ? "," : "")
                    .arg(i)
                    .arg(i)
                    .arg(i % 2 ? "true" : "false");
    }
    body += QStringLiteral("]}");

    auto best = [](auto &&work) {
        qint64 fastest = std::numeric_limits<qint64>::max();
        for (int run = 0; run < 5; ++run) {
            QElapsedTimer timer;
            timer.start();
            work();
            fastest = std::min(fastest, timer.nsecsElapsed());
        }
        return fastest / 1e6;
    };
    // Both jobs add their result sizes here and the exit status depends on the sum, so the work
    // can't be optimised away.
    qsizetype sink = 0;
    const double floorMs = best([&] {
        // The conversion is timed as part of the floor, since the parser reads bytes and body is
        // UTF-16.
        const QByteArray utf8 = body.toUtf8();
        sink += Json::parse(utf8.constBegin(), utf8.constEnd()).size();
    });
    const double oursMs = best([&] {
        const DecodedReply decoded = decodeReply(body);
        sink += textForm(*decoded.value).size();
    });
    std::printf("reply of %lld characters: decode + text form %.1f ms; floor (parse only) %.1f ms; ratio %.2f\n",
                static_cast<long long>(body.size()), oursMs, floorMs, oursMs / floorMs);
    return sink > 0 ? 0 : 1;
}
