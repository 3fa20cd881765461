#include "verdicts/imagecheck.h"

// jpeglib.h needs FILE declared first.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <vector>

namespace rovuder::service {

namespace {

constexpr const char *kNotImage = "The file is not a PNG or JPEG image.";
constexpr const char *kDamaged = "The picture could not be read: it is damaged or incomplete.";
constexpr const char *kTooMuchMemory = "The picture needs too much memory to decode.";

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char kJpegSignature[3] = {0xff, 0xd8, 0xff};

// Each scan of a progressive JPEG is a pass over all the blocks of its components, however few
// bytes it takes: the standard allows thousands of scans (one per coefficient and bit), which
// costs seconds at the pixel limit. Encoders write about ten (libjpeg's progression: ten for
// colour, six for grey).
constexpr int kMaxJpegScans = 100;

// What a decoder reports back. Plain data only: the decoders longjmp.
enum class Outcome { Decoded, Damaged, TooLarge, TooMuchMemory, TooManyScans };
struct Decoding {
    Outcome outcome = Outcome::Damaged;
    std::uint32_t width = 0, height = 0;
};

bool startsWith(std::string_view bytes, const unsigned char *signature, std::size_t size)
{
    return bytes.size() >= size && std::memcmp(bytes.data(), signature, size) == 0;
}

bool withinLimits(std::uint64_t width, std::uint64_t height, const ImageLimits &limits)
{
    return width <= limits.maxSide && height <= limits.maxSide && width * height <= limits.maxPixels;
}

// --- PNG ---

constexpr png_uint_32 kIHDR = 0x49484452, kIDAT = 0x49444154, kIEND = 0x49454e44;

// What the chunk layout says, read from the bytes before libpng sees them.
struct PngLayout {
    std::uint64_t idatBytes = 0;     // the compressed image data, all IDAT chunks together
    std::uint64_t rows = 0;          // rows of all passes
    std::uint64_t filteredBytes = 0; // what those rows inflate to: a filter byte and the packed pixels each
};

// Fills in the layout; false when the chunks are damaged or the header impossible.
bool readPngLayout(const unsigned char *data, std::size_t size, PngLayout &layout)
{
    const png_uint_32 width = png_get_uint_32(data + 16), height = png_get_uint_32(data + 20);
    const unsigned depth = data[24], colorType = data[25], interlace = data[28];
    unsigned channels = 0;
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: return false;
    }
    if ((depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) || interlace > 1)
        return false;
    const std::uint64_t bitsPerPixel = std::uint64_t(channels) * depth;
    const auto addPass = [&](std::uint64_t columns, std::uint64_t rows) {
        if (columns == 0 || rows == 0)
            return; // libpng skips an empty pass
        layout.rows += rows;
        layout.filteredBytes += rows * (1 + (columns * bitsPerPixel + 7) / 8);
    };
    if (interlace == PNG_INTERLACE_NONE)
        addPass(width, height);
    else
        for (int pass = 0; pass < 7; ++pass)
            addPass(PNG_PASS_COLS(std::uint64_t(width), pass), PNG_PASS_ROWS(std::uint64_t(height), pass));

    // Every chunk whole, up to IEND.
    for (std::size_t offset = 8;;) {
        if (size - offset < 12)
            return false;
        const png_uint_32 length = png_get_uint_32(data + offset);
        const png_uint_32 type = png_get_uint_32(data + offset + 4);
        if (length > PNG_UINT_31_MAX || length > size - offset - 12)
            return false;
        if (type == kIDAT)
            layout.idatBytes += length;
        offset += 12 + std::size_t(length);
        if (type == kIEND)
            return true;
    }
}

// An honest encoder's data is never larger than the rows stored uncompressed: deflate's stored
// blocks add 5 bytes in 65535, zlib 6 bytes a stream. The margin leaves room for an encoder that
// flushes after every row (an empty stored block, up to 11 bytes a row) and for small pictures.
std::uint64_t pngDataBound(const PngLayout &layout)
{
    return layout.filteredBytes + layout.filteredBytes / 100 + 16 * layout.rows + 64 * 1024;
}

// Everything the callbacks and setjmp's frame change, kept in the caller's frame: locals changed
// after setjmp are indeterminate after a longjmp.
struct PngJob {
    Decoding result;
    std::uint64_t rowsExpected = 0;
    std::uint64_t rowsSeen = 0;
    bool ended = false; // IEND reached
};

[[noreturn]] void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// A warning while the image data is read is damage to it: data beyond the last row (libpng stops
// inflating there and warns), a stream that ends without its checksum, or a wrong checksum. Other
// warnings concern chunks that are skipped anyway.
void pngWarning(png_structp png, png_const_charp)
{
    if (png_get_io_chunk_type(png) == kIDAT)
        png_longjmp(png, 1);
}

void pngInfo(png_structp png, png_infop) { png_start_read_image(png); }

void pngRow(png_structp png, png_bytep, png_uint_32, int)
{
    ++static_cast<PngJob *>(png_get_progressive_ptr(png))->rowsSeen;
}

void pngEnd(png_structp png, png_infop) { static_cast<PngJob *>(png_get_progressive_ptr(png))->ended = true; }

void decodePng(std::string_view bytes, const ImageLimits &limits, PngJob &job)
{
    // IHDR must come first: its size is read from the bytes, before libpng looks at any other chunk.
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    if (bytes.size() < 33 || png_get_uint_32(data + 8) != 13 || png_get_uint_32(data + 12) != kIHDR)
        return;
    job.result.width = png_get_uint_32(data + 16);
    job.result.height = png_get_uint_32(data + 20);
    if (!withinLimits(job.result.width, job.result.height, limits)) {
        job.result.outcome = Outcome::TooLarge;
        return;
    }
    // The compressed data may inflate to no more than the rows: a stream of 1000 to 1 would make
    // a picture of a few pixels cost gigabytes of inflating. Data much larger than the rows
    // stored is refused unread; what is within that bound is inflated only as far as the rows.
    PngLayout layout;
    if (!readPngLayout(data, bytes.size(), layout) || layout.idatBytes > pngDataBound(layout))
        return;
    job.rowsExpected = layout.rows;

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngWarning);
    if (!png)
        return;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        job.result.outcome = Outcome::Damaged;
        return;
    }
    // The size was checked above; libpng's own smaller default limits would call a large one damage.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Only the image data matters: every ancillary chunk is skipped (its CRC still read), so that
    // no text or profile is inflated (libpng would inflate up to 8 MB for each of 1000 of them).
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // The progressive reader inflates a row's worth at a time and stops at the first byte past the
    // last row; the sequential one inflates whatever follows the rows to its end before it warns.
    // Rows are not de-interlaced: each pass row is checked as it is, in libpng's one row buffer.
    png_set_progressive_read_fn(png, &job, pngInfo, pngRow, pngEnd);
    // libpng only reads from the buffer it is handed.
    png_process_data(png, info, const_cast<png_bytep>(data), bytes.size());
    png_destroy_read_struct(&png, &info, nullptr);
    // A stream may end before the last row without a word from libpng.
    job.result.outcome = job.ended && job.rowsSeen == job.rowsExpected ? Outcome::Decoded : Outcome::Damaged;
}

// --- JPEG ---

struct JpegErrors {
    jpeg_error_mgr manager; // first, so that cinfo->err points at the whole struct
    std::jmp_buf jump;
    Outcome failure; // what a jump means
    bool corrupt;
};

[[noreturn]] void jpegFail(j_common_ptr cinfo)
{
    auto *errors = reinterpret_cast<JpegErrors *>(cinfo->err);
    switch (cinfo->err->msg_code) {
    case JERR_IMAGE_TOO_BIG: errors->failure = Outcome::TooLarge; break;
    // Over max_memory_to_use: whole-image buffers would need a backing store, which there is
    // none of (jmemnobs), and other allocations fail outright.
    case JERR_NO_BACKING_STORE:
    case JERR_OUT_OF_MEMORY: errors->failure = Outcome::TooMuchMemory; break;
    default: errors->failure = Outcome::Damaged; break;
    }
    std::longjmp(errors->jump, 1);
}

void jpegQuiet(j_common_ptr) {}

// libjpeg reports damaged entropy data and a missing end only as warnings; those are damage here.
void jpegMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    const int code = cinfo->err->msg_code;
    if (code != JWRN_ADOBE_XFORM && code != JWRN_JFIF_MAJOR && code != JWRN_BOGUS_ICC)
        reinterpret_cast<JpegErrors *>(cinfo->err)->corrupt = true;
}

// Called as the input is consumed, also while jpeg_start_decompress takes in every scan of a
// multi-scan file: stops at the first damage and past the scan limit instead of at the end.
void jpegProgress(j_common_ptr cinfo)
{
    auto *errors = reinterpret_cast<JpegErrors *>(cinfo->err);
    const bool tooManyScans = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans;
    if (!errors->corrupt && !tooManyScans)
        return;
    errors->failure = errors->corrupt ? Outcome::Damaged : Outcome::TooManyScans;
    std::longjmp(errors->jump, 1);
}

// Everything that setjmp's frame changes afterwards, kept in the caller's frame (see PngJob).
struct JpegJob {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    jpeg_progress_mgr progress;
    Decoding result;
};

void decodeJpeg(std::string_view bytes, const ImageLimits &limits, std::vector<unsigned char> &row, JpegJob &job)
{
    jpeg_decompress_struct &cinfo = job.cinfo;
    JpegErrors &errors = job.errors;
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpegFail;
    errors.manager.output_message = jpegQuiet;
    errors.manager.emit_message = jpegMessage;
    errors.failure = Outcome::Damaged;
    errors.corrupt = false;
    if (setjmp(errors.jump)) {
        // Frees every allocation libjpeg made, whole-image buffers included.
        jpeg_destroy_decompress(&job.cinfo);
        job.result.outcome = job.errors.failure;
        return;
    }
    jpeg_create_decompress(&cinfo);
    // After creating: it sets max_memory_to_use from JPEGMEM, and clears progress.
    cinfo.mem->max_memory_to_use = long(std::min<std::size_t>(limits.maxDecodeMemory, LONG_MAX));
    job.progress.progress_monitor = jpegProgress;
    cinfo.progress = &job.progress;
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);

    job.result.width = cinfo.image_width;
    job.result.height = cinfo.image_height;
    if (!withinLimits(cinfo.image_width, cinfo.image_height, limits)) {
        jpeg_destroy_decompress(&cinfo);
        job.result.outcome = Outcome::TooLarge;
        return;
    }
    // Only completeness matters, not the picture: the quickest decoding will do.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    if (!errors.corrupt) {
        jpeg_start_decompress(&cinfo);
        row.resize(std::size_t(cinfo.output_width) * std::size_t(cinfo.output_components));
        JSAMPROW rows[1] = {row.data()};
        while (cinfo.output_scanline < cinfo.output_height && !errors.corrupt)
            jpeg_read_scanlines(&cinfo, rows, 1);
        if (!errors.corrupt)
            jpeg_finish_decompress(&cinfo);
    }
    job.result.outcome = errors.corrupt ? Outcome::Damaged : Outcome::Decoded;
    jpeg_destroy_decompress(&cinfo);
}

} // namespace

ImageVerdict checkImage(std::string_view bytes, const ImageLimits &limits)
{
    ImageVerdict verdict;
    if (bytes.size() > limits.maxBytes) {
        verdict.tooLarge = true;
        verdict.error =
            "The picture is too large: files up to " + std::to_string(limits.maxBytes) + " bytes are accepted.";
        return verdict;
    }

    std::vector<unsigned char> row;
    Decoding decoding;
    if (startsWith(bytes, kPngSignature, sizeof kPngSignature)) {
        verdict.contentType = "image/png";
        verdict.extension = "png";
        PngJob png;
        decodePng(bytes, limits, png);
        decoding = png.result;
    } else if (startsWith(bytes, kJpegSignature, sizeof kJpegSignature)) {
        verdict.contentType = "image/jpeg";
        verdict.extension = "jpg";
        JpegJob jpeg{};
        decodeJpeg(bytes, limits, row, jpeg);
        decoding = jpeg.result;
    } else {
        verdict.error = kNotImage;
        return verdict;
    }

    verdict.width = decoding.width;
    verdict.height = decoding.height;
    switch (decoding.outcome) {
    case Outcome::Decoded: verdict.ok = true; break;
    case Outcome::TooLarge:
        verdict.tooLarge = true;
        verdict.error = "The picture is too large: at most " + std::to_string(limits.maxSide) + " pixels a side and "
            + std::to_string(limits.maxPixels) + " pixels in all are accepted.";
        break;
    case Outcome::TooMuchMemory:
        verdict.tooLarge = true;
        verdict.error = kTooMuchMemory;
        break;
    case Outcome::TooManyScans:
        verdict.tooLarge = true;
        verdict.error =
            "The picture has too many progressive scans: at most " + std::to_string(kMaxJpegScans) + " are accepted.";
        break;
    case Outcome::Damaged: verdict.error = kDamaged; break;
    }
    return verdict;
}

} // namespace rovuder::service
