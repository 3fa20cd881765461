#include "imagecheck.h"

#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <vector>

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

QByteArray makePng(int width, int height, bool interlaced)
{
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendToArray, nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<unsigned char> pixels = noise(std::size_t(width) * height * 3);
    std::vector<png_bytep> rows(height);
    for (int y = 0; y < height; ++y)
        rows[y] = pixels.data() + std::size_t(y) * width * 3;
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

QByteArray makeJpeg(int width, int height, bool progressive)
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
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> pixels = noise(std::size_t(width) * height * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = pixels.data() + std::size_t(cinfo.next_scanline) * width * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    QByteArray out(reinterpret_cast<const char *>(buffer), qsizetype(size));
    std::free(buffer);
    return out;
}

QByteArray pngChunk(const char *type, const QByteArray &data)
{
    auto be32 = [](quint32 v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(b, 4);
    };
    const QByteArray body = QByteArray(type, 4) + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()));
    return be32(quint32(data.size())) + body + be32(quint32(crc));
}

// A well-formed PNG whose header claims width × height while its data holds a few bytes: decoding
// it would fail, so only a check of the header answers "too large".
QByteArray pngClaiming(quint32 width, quint32 height)
{
    QByteArray ihdr;
    for (quint32 v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr.append(char(v >> shift));
    ihdr.append("\x08\x02\x00\x00\x00", 5);
    const QByteArray raw(64, '\0');
    QByteArray packed(int(compressBound(raw.size())), '\0');
    uLongf packedSize = packed.size();
    compress(reinterpret_cast<Bytef *>(packed.data()), &packedSize, reinterpret_cast<const Bytef *>(raw.constData()),
             raw.size());
    packed.truncate(int(packedSize));
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", packed)
           + pngChunk("IEND", {});
}

} // namespace

class TestImageCheck : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data()
    {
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
};

QTEST_GUILESS_MAIN(TestImageCheck)
#include "tst_imagecheck.moc"
