#include "verdicts/imagecheck.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <png.h>
#include <vector>
#include <zlib.h>

using namespace rovuder::service;

namespace {

// Noise compresses badly, so cutting a file in half lands inside its pixel data.
std::vector<unsigned char> noise(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    std::uint32_t state = 12345;
    for (auto &b : bytes) {
        state = state * 1103515245 + 12345;
        b = static_cast<unsigned char>(state >> 16);
    }
    return bytes;
}

void appendToArray(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<QByteArray *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), qsizetype(length));
}

// Without it libpng's flush (png_set_flush) would take the QByteArray for a FILE.
void flushNothing(png_structp) {}

struct PngOptions {
    int colorType = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    bool interlaced = false;
    int level = -1;           // zlib's compression level; -1: libpng's default
    bool flushRows = false;   // a zlib flush after every row, as a streaming encoder does
    std::size_t idatSize = 0; // the most bytes an IDAT chunk holds; 0: libpng's default
};

// A PNG of noise as libpng writes it.
QByteArray writePng(int width, int height, const PngOptions &options)
{
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendToArray, flushNothing);
    png_set_IHDR(png, info, width, height, options.depth, options.colorType,
                 options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(256);
    if (options.colorType == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < 256; ++i)
            palette[i] = {png_byte(i), png_byte(255 - i), png_byte(i / 2)};
        png_set_PLTE(png, info, palette.data(), 1 << std::min(options.depth, 8));
    }
    if (options.level >= 0)
        png_set_compression_level(png, options.level);
    if (options.flushRows)
        png_set_flush(png, 1);
    if (options.idatSize > 0)
        png_set_compression_buffer_size(png, options.idatSize);
    const int channels = options.colorType == PNG_COLOR_TYPE_RGB ? 3
        : options.colorType == PNG_COLOR_TYPE_RGB_ALPHA          ? 4
        : options.colorType == PNG_COLOR_TYPE_GRAY_ALPHA         ? 2
                                                                 : 1;
    const std::size_t rowBytes = (std::size_t(width) * channels * options.depth + 7) / 8;
    std::vector<unsigned char> pixels = noise(rowBytes * height);
    std::vector<png_bytep> rows(height);
    for (int y = 0; y < height; ++y)
        rows[y] = pixels.data() + std::size_t(y) * rowBytes;
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

QByteArray makePng(int width, int height, bool interlaced)
{
    PngOptions options;
    options.interlaced = interlaced;
    return writePng(width, height, options);
}

// A picture without noise: quick to encode, small at any size.
std::vector<unsigned char> gradient(int width, int height, int components)
{
    std::vector<unsigned char> pixels(std::size_t(width) * height * components);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::size_t x = i / components % width, y = i / components / width;
        pixels[i] = static_cast<unsigned char>((x + 2 * y + 40 * (i % components)) / 8);
    }
    return pixels;
}

// scans: a scan script of libjpeg's (jpeg_scan_info) to follow instead of its own.
QByteArray encodeJpeg(int width, int height, const std::vector<unsigned char> &pixels, bool progressive,
                      const std::vector<jpeg_scan_info> &scans = {})
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    if (progressive)
        jpeg_simple_progression(&cinfo);
    if (!scans.empty()) {
        cinfo.scan_info = scans.data();
        cinfo.num_scans = int(scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg only reads the rows it is handed.
        JSAMPROW row = const_cast<unsigned char *>(pixels.data()) + std::size_t(cinfo.next_scanline) * width * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    QByteArray out(reinterpret_cast<const char *>(buffer), qsizetype(size));
    std::free(buffer);
    return out;
}

QByteArray makeJpeg(int width, int height, bool progressive)
{
    return encodeJpeg(width, height, noise(std::size_t(width) * height * 3), progressive);
}

// A progressive script of exactly `count` scans (4 to 190) for three components: the DC scan,
// then each component's AC coefficients in bands of one or more coefficients.
std::vector<jpeg_scan_info> scanScript(int count)
{
    std::vector<jpeg_scan_info> scans;
    jpeg_scan_info dc{};
    dc.comps_in_scan = 3;
    for (int c = 0; c < 3; ++c)
        dc.component_index[c] = c;
    scans.push_back(dc);
    const int bands = count - 1;
    for (int c = 0; c < 3; ++c) {
        const int mine = bands / 3 + (c < bands % 3 ? 1 : 0);
        for (int band = 0; band < mine; ++band) {
            jpeg_scan_info ac{};
            ac.comps_in_scan = 1;
            ac.component_index[0] = c;
            ac.Ss = 1 + band * 63 / mine;
            ac.Se = (band + 1) * 63 / mine;
            scans.push_back(ac);
        }
    }
    return scans;
}

QByteArray be32(quint32 v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}

QByteArray pngChunk(const char *type, const QByteArray &data)
{
    const QByteArray body = QByteArray(type, 4) + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()));
    return be32(quint32(data.size())) + body + be32(quint32(crc));
}

QByteArray zlibOf(const QByteArray &raw)
{
    QByteArray packed(int(compressBound(raw.size())), '\0');
    uLongf packedSize = packed.size();
    compress(reinterpret_cast<Bytef *>(packed.data()), &packedSize, reinterpret_cast<const Bytef *>(raw.constData()),
             raw.size());
    packed.truncate(int(packedSize));
    return packed;
}

// A zlib stream of `count` zero bytes (at least 1 MiB), made without compressing them all: after a
// full flush deflate starts afresh, so the bytes of one flushed MiB of zeros may be repeated.
QByteArray zlibZeros(quint64 count)
{
    constexpr uInt block = 1 << 20;
    const std::vector<unsigned char> zeros(block, 0);
    z_stream z{};
    deflateInit(&z, 9);
    std::vector<unsigned char> buffer(64 * 1024);
    const auto deflateZeros = [&](uInt size, int flush) {
        QByteArray out;
        z.next_in = const_cast<Bytef *>(zeros.data());
        z.avail_in = size;
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<const char *>(buffer.data()), qsizetype(buffer.size() - z.avail_out));
        } while (z.avail_out == 0);
        return out;
    };
    QByteArray stream = deflateZeros(block, Z_FULL_FLUSH); // with the zlib header
    const QByteArray repeated = deflateZeros(block, Z_FULL_FLUSH);
    for (quint64 i = 2; i <= count / block; ++i)
        stream += repeated;
    stream += deflateZeros(uInt(count % block), Z_FINISH);
    deflateEnd(&z);
    // The checksum deflate wrote covers what it was given; that of `count` zeros is count mod 65521, 1.
    stream.chop(4);
    return stream + be32(quint32(count % 65521) << 16 | 1);
}

// The rows stored in deflate blocks of their own, followed by `padding` empty ones: a valid stream
// as long as one likes, which inflates to exactly the rows.
QByteArray zlibPadded(const QByteArray &raw, int padding)
{
    QByteArray stream("\x78\x01", 2);
    const auto size = quint16(raw.size()), complement = quint16(~size);
    const char header[5] = {0, char(size), char(size >> 8), char(complement), char(complement >> 8)};
    stream += QByteArray(header, 5); // a stored block, not the last
    stream += raw;
    for (int i = 0; i < padding; ++i)
        stream += QByteArray("\x00\x00\x00\xff\xff", 5);
    stream += QByteArray("\x01\x00\x00\xff\xff", 5); // the last block, empty
    return stream + be32(quint32(adler32(1, reinterpret_cast<const Bytef *>(raw.constData()), uInt(raw.size()))));
}

// A PNG of the given header around a zlib stream of one's own, in IDAT chunks of idatSize bytes;
// `ancillary` goes before them, `afterIdat` after them.
QByteArray pngOf(quint32 width, quint32 height, int colorType, int depth, bool interlaced, const QByteArray &stream,
                 const QByteArray &ancillary = {}, const QByteArray &afterIdat = {}, int idatSize = 1 << 16)
{
    QByteArray ihdr = be32(width) + be32(height);
    ihdr += char(depth);
    ihdr += char(colorType);
    ihdr += QByteArray("\x00\x00", 2);
    ihdr += char(interlaced ? 1 : 0);
    QByteArray out = QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + ancillary;
    for (qsizetype at = 0; at < stream.size(); at += idatSize)
        out += pngChunk("IDAT", stream.mid(at, idatSize));
    return out + afterIdat + pngChunk("IEND", {});
}

// A well-formed PNG whose header claims width × height while its data holds a few bytes: decoding
// it would fail, so only a check of the header answers "too large".
QByteArray pngClaiming(quint32 width, quint32 height)
{
    return pngOf(width, height, PNG_COLOR_TYPE_RGB, 8, false, zlibOf(QByteArray(64, '\0')));
}

ImageVerdict check(const QByteArray &bytes, const ImageLimits &limits = {})
{
    return checkImage(std::string_view(bytes.constData(), std::size_t(bytes.size())), limits);
}

} // namespace

class TestImageCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void verdicts_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qulonglong>("maxBytes");
        QTest::addColumn<qulonglong>("maxPixels");
        QTest::addColumn<uint>("maxSide");
        QTest::addColumn<QString>("expected"); // ok, tooLarge, damaged, notImage
        QTest::addColumn<QString>("type");
        QTest::addColumn<uint>("width");
        QTest::addColumn<uint>("height");

        const ImageLimits defaults;
        const qulonglong bytes = defaults.maxBytes, pixels = defaults.maxPixels;
        const uint side = defaults.maxSide;
        const QByteArray png = makePng(64, 48, false);
        const QByteArray jpeg = makeJpeg(64, 48, false);

        QTest::newRow("PNG") << png << bytes << pixels << side << "ok" << "png" << 64u << 48u;
        QTest::newRow("interlaced PNG") << makePng(33, 17, true) << bytes << pixels << side << "ok" << "png" << 33u
                                        << 17u;
        QTest::newRow("JPEG") << jpeg << bytes << pixels << side << "ok" << "jpg" << 64u << 48u;
        QTest::newRow("progressive JPEG") << makeJpeg(40, 30, true) << bytes << pixels << side << "ok" << "jpg" << 40u
                                          << 30u;
        QTest::newRow("exactly at the limits")
            << png << qulonglong(png.size()) << 64ull * 48 << 64u << "ok" << "png" << 64u << 48u;

        QTest::newRow("text named .png") << QByteArray("just some text\n") << bytes << pixels << side << "notImage"
                                         << "" << 0u << 0u;
        QTest::newRow("empty file") << QByteArray() << bytes << pixels << side << "notImage" << "" << 0u << 0u;

        QTest::newRow("truncated PNG") << png.left(png.size() / 2) << bytes << pixels << side << "damaged" << "png"
                                       << 0u << 0u;
        QTest::newRow("PNG without its end chunk")
            << png.left(png.size() - 12) << bytes << pixels << side << "damaged" << "png" << 0u << 0u;
        QByteArray badCrc = png;
        badCrc[png.size() / 2] = char(badCrc[png.size() / 2] ^ 0x55);
        QTest::newRow("PNG with a changed byte") << badCrc << bytes << pixels << side << "damaged" << "png" << 0u << 0u;
        QTest::newRow("truncated JPEG") << jpeg.left(jpeg.size() / 2) << bytes << pixels << side << "damaged" << "jpg"
                                        << 0u << 0u;
        QTest::newRow("JPEG without its end marker")
            << jpeg.left(jpeg.size() - 2) << bytes << pixels << side << "damaged" << "jpg" << 0u << 0u;
        QTest::newRow("JPEG signature only") << jpeg.left(3) << bytes << pixels << side << "damaged" << "jpg" << 0u
                                             << 0u;

        QTest::newRow("PNG header claiming 100000 × 100000")
            << pngClaiming(100000, 100000) << bytes << pixels << side << "tooLarge" << "png" << 100000u << 100000u;
        QTest::newRow("over the byte limit") << png << qulonglong(png.size() - 1) << pixels << side << "tooLarge" << ""
                                             << 0u << 0u;
        QTest::newRow("PNG over the pixel limit")
            << png << bytes << 64ull * 48 - 1 << side << "tooLarge" << "png" << 64u << 48u;
        QTest::newRow("PNG over the side limit") << png << bytes << pixels << 63u << "tooLarge" << "png" << 64u << 48u;
        QTest::newRow("JPEG over the side limit")
            << jpeg << bytes << pixels << 47u << "tooLarge" << "jpg" << 64u << 48u;
        // clang-format on
    }

    void verdicts()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qulonglong, maxBytes);
        QFETCH(qulonglong, maxPixels);
        QFETCH(uint, maxSide);
        QFETCH(QString, expected);
        QFETCH(QString, type);
        QFETCH(uint, width);
        QFETCH(uint, height);

        const ImageLimits limits{maxBytes, maxPixels, maxSide};
        const ImageVerdict v = checkImage(std::string_view(bytes.constData(), std::size_t(bytes.size())), limits);

        QCOMPARE(v.ok, expected == "ok");
        QCOMPARE(v.tooLarge, expected == "tooLarge");
        QCOMPARE(v.error.empty(), v.ok);
        if (expected == "notImage")
            QCOMPARE(v.error, std::string("The file is not a PNG or JPEG image."));
        if (expected == "damaged")
            QVERIFY2(v.error.find("damaged or incomplete") != std::string::npos, v.error.c_str());
        if (expected == "ok" || expected == "tooLarge") {
            QCOMPARE(QString::fromStdString(v.extension), type);
            if (!type.isEmpty())
                QCOMPARE(v.contentType, std::string(type == "png" ? "image/png" : "image/jpeg"));
            QCOMPARE(v.width, width);
            QCOMPARE(v.height, height);
        }
    }

    // The fixtures below that build a zlib stream by hand inflate to what they say.
    void fixtures()
    {
        for (const quint64 count : {quint64(1 << 20), quint64(3 << 20) + 12345}) {
            const QByteArray stream = zlibZeros(count);
            QByteArray raw(qsizetype(count) + 1, '\x55');
            uLongf size = uLongf(raw.size());
            QCOMPARE(uncompress(reinterpret_cast<Bytef *>(raw.data()), &size,
                                reinterpret_cast<const Bytef *>(stream.constData()), uLong(stream.size())),
                     Z_OK);
            QCOMPARE(quint64(size), count);
            QVERIFY(raw.left(qsizetype(count)).count('\0') == qsizetype(count));
        }
        const QByteArray raw("\x00\x10\x20\x30", 4);
        const QByteArray padded = zlibPadded(raw, 100);
        QByteArray out(16, '\0');
        uLongf size = uLongf(out.size());
        QCOMPARE(uncompress(reinterpret_cast<Bytef *>(out.data()), &size,
                            reinterpret_cast<const Bytef *>(padded.constData()), uLong(padded.size())),
                 Z_OK);
        QCOMPARE(out.left(qsizetype(size)), raw);
    }

    // The image data must inflate to exactly the rows the header declares: what follows them is
    // damage, and is not inflated to find its end.
    void pngImageData_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");

        const int rgb = PNG_COLOR_TYPE_RGB, grey = PNG_COLOR_TYPE_GRAY;
        const QByteArray pixel("\x00\x10\x20\x30", 4); // one RGB row: filter byte, red, green, blue
        const QByteArray stream = zlibOf(pixel);

        QTest::newRow("1×1, just its row") << pngOf(1, 1, rgb, 8, false, stream) << true;
        QTest::newRow("1×1, a few KB more than its row")
            << pngOf(1, 1, rgb, 8, false, zlibOf(pixel + QByteArray(4096, '\0'))) << false;
        // About 50 KB: within any bound on the compressed size of a small picture.
        QTest::newRow("1×1, inflating to 50 MB") << pngOf(1, 1, rgb, 8, false, zlibZeros(50 << 20)) << false;
        QTest::newRow("1×1, a stream padded with a few empty blocks")
            << pngOf(1, 1, rgb, 8, false, zlibPadded(pixel, 10)) << true;
        // Inflates to exactly its row, so only a bound on the compressed size refuses it.
        QTest::newRow("1×1, a stream padded with empty blocks to 100 KB")
            << pngOf(1, 1, rgb, 8, false, zlibPadded(pixel, 20'000)) << false;
        QTest::newRow("bytes after the stream in its IDAT")
            << pngOf(1, 1, rgb, 8, false, stream + "abc") << false;
        QTest::newRow("an IDAT with data after the stream")
            << pngOf(1, 1, rgb, 8, false, stream, {}, pngChunk("IDAT", "abc")) << false;
        QTest::newRow("an empty IDAT after the stream")
            << pngOf(1, 1, rgb, 8, false, stream, {}, pngChunk("IDAT", {})) << true;
        QTest::newRow("the checksum in an IDAT of its own")
            << pngOf(1, 1, rgb, 8, false, stream, {}, {}, int(stream.size() - 4)) << true;
        QTest::newRow("the stream without its checksum") << pngOf(1, 1, rgb, 8, false, stream.chopped(4)) << false;
        QTest::newRow("a stream ending a row short") << pngOf(1, 2, rgb, 8, false, stream) << false;
        // Adam7 passes of a 3 × 3 grey picture: 1, 1, 2 and 1 pixels in one row each, 1 pixel in
        // two rows, 3 pixels in one row: 15 bytes with the filter bytes.
        QTest::newRow("interlaced, just its rows") << pngOf(3, 3, grey, 8, true, zlibOf(QByteArray(15, '\0'))) << true;
        QTest::newRow("interlaced, a byte short") << pngOf(3, 3, grey, 8, true, zlibOf(QByteArray(14, '\0'))) << false;
        QTest::newRow("interlaced, a byte more") << pngOf(3, 3, grey, 8, true, zlibOf(QByteArray(16, '\0'))) << false;

        // What encoders write.
        PngOptions stored;
        stored.level = 0;
        QTest::newRow("stored uncompressed") << writePng(300, 200, stored) << true;
        PngOptions flushed;
        flushed.colorType = grey;
        flushed.flushRows = true;
        // About 8 bytes a row for a row of 2 bytes.
        QTest::newRow("1 × 20000 grey, flushed after every row") << writePng(1, 20'000, flushed) << true;
        PngOptions small;
        small.idatSize = 64;
        QTest::newRow("in IDAT chunks of 64 bytes") << writePng(100, 50, small) << true;
        PngOptions rgba16;
        rgba16.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
        rgba16.depth = 16;
        rgba16.interlaced = true;
        QTest::newRow("16-bit RGBA, interlaced") << writePng(45, 31, rgba16) << true;
        PngOptions palette1;
        palette1.colorType = PNG_COLOR_TYPE_PALETTE;
        palette1.depth = 1;
        QTest::newRow("1-bit palette") << writePng(37, 9, palette1) << true;
        PngOptions grey2;
        grey2.colorType = grey;
        grey2.depth = 2;
        grey2.interlaced = true;
        QTest::newRow("2-bit grey, interlaced") << writePng(13, 11, grey2) << true;
        // clang-format on
    }

    void pngImageData()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ok);
        const ImageVerdict v = check(bytes);
        QVERIFY2(v.ok == ok, v.error.c_str());
        QVERIFY(!v.tooLarge);
        if (!ok)
            QCOMPARE(v.error, std::string("The picture could not be read: it is damaged or incomplete."));
    }

    // A picture of 2000 × 2000 zeros whose stream goes on for 3 GiB of zeros more: smaller than its
    // rows stored, so no bound on its size refuses it, and inflating all of it takes seconds.
    void pngInflatedNoFurtherThanItsRows()
    {
        const quint64 rows = 2000ull * (1 + 2000);
        const QByteArray stream = zlibZeros(rows + (3ull << 30));
        QVERIFY(quint64(stream.size()) < rows);
        const QByteArray bytes = pngOf(2000, 2000, PNG_COLOR_TYPE_GRAY, 8, false, stream);

        QElapsedTimer timer;
        timer.start();
        const ImageVerdict v = check(bytes);
        const qint64 elapsed = timer.elapsed();
        QVERIFY(!v.ok);
        QVERIFY(!v.tooLarge);
        QCOMPARE(v.error, std::string("The picture could not be read: it is damaged or incomplete."));
        // Inflating 4 MB takes milliseconds, 3 GiB more over ten seconds.
        QVERIFY2(elapsed < 2000, qPrintable(QString("%1 ms").arg(elapsed)));
    }

    // Text and other ancillary chunks are skipped, not inflated: each zTXt here inflates to 7.9 MB,
    // 200 of them to 1.6 GB.
    void pngAncillaryChunksSkipped()
    {
        const QByteArray text = QByteArray("Comment\0\0", 9) + zlibOf(QByteArray(7'900'000, ' '));
        QByteArray chunks;
        for (int i = 0; i < 200; ++i)
            chunks += pngChunk("zTXt", text);
        const QByteArray iccp = QByteArray("ICC\0\0", 5) + zlibOf(QByteArray(7'000'000, '\0'));
        const QByteArray bytes =
            pngOf(1, 1, PNG_COLOR_TYPE_RGB, 8, false, zlibOf(QByteArray("\0abc", 4)), pngChunk("iCCP", iccp) + chunks);
        QElapsedTimer timer;
        timer.start();
        const ImageVerdict v = check(bytes);
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(v.ok, v.error.c_str());
        QVERIFY2(elapsed < 2000, qPrintable(QString("%1 ms").arg(elapsed)));
    }

    // A progressive JPEG holds all its coefficients at once; a baseline one is decoded a row at a time.
    void jpegMemory()
    {
        const std::vector<unsigned char> pixels = gradient(3000, 3000, 3);
        const QByteArray progressive = encodeJpeg(3000, 3000, pixels, true);
        const QByteArray baseline = encodeJpeg(3000, 3000, pixels, false);
        ImageLimits capped;
        capped.maxDecodeMemory = 8 * 1024 * 1024; // the coefficients take 27 MB

        ImageVerdict v = check(progressive, capped);
        QVERIFY(!v.ok);
        QVERIFY(v.tooLarge);
        QCOMPARE(v.error, std::string("The picture needs too much memory to decode."));
        QCOMPARE(v.width, 3000u);

        v = check(baseline, capped);
        QVERIFY2(v.ok, v.error.c_str());
        v = check(progressive);
        QVERIFY2(v.ok, v.error.c_str());
        ImageLimits uncapped;
        uncapped.maxDecodeMemory = 0;
        v = check(progressive, uncapped);
        QVERIFY2(v.ok, v.error.c_str());
    }

    // Every scan of a progressive JPEG costs a pass over its blocks, however few bytes it takes.
    void jpegScans()
    {
        const std::vector<unsigned char> pixels = gradient(64, 64, 3);
        const ImageVerdict atLimit = check(encodeJpeg(64, 64, pixels, true, scanScript(100)));
        QVERIFY2(atLimit.ok, atLimit.error.c_str());

        const ImageVerdict over = check(encodeJpeg(64, 64, pixels, true, scanScript(101)));
        QVERIFY(!over.ok);
        QVERIFY(over.tooLarge);
        QCOMPARE(over.error, std::string("The picture has too many progressive scans: at most 100 are accepted."));
    }
};

QTEST_GUILESS_MAIN(TestImageCheck)
#include "tst_imagecheck.moc"
