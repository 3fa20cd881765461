#include "imagecheck.h"

// jpeglib.h needs FILE declared first.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace rovuder::service {

namespace {

constexpr const char *kNotImage = "The file is not a PNG or JPEG image.";
constexpr const char *kDamaged = "The picture could not be read: it is damaged or incomplete.";

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char kJpegSignature[3] = {0xff, 0xd8, 0xff};

// What a decoder reports back. Plain data only: the decoders longjmp.
enum class Outcome { Decoded, Damaged, TooLarge };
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

struct PngSource {
    const unsigned char *data;
    std::size_t size;
    std::size_t offset;
};

void pngRead(png_structp png, png_bytep out, png_size_t length)
{
    auto *source = static_cast<PngSource *>(png_get_io_ptr(png));
    if (length > source->size - source->offset)
        png_error(png, "unexpected end of data");
    std::memcpy(out, source->data + source->offset, length);
    source->offset += length;
}

[[noreturn]] void pngFail(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void pngIgnore(png_structp, png_const_charp) {}

// The result lives in the caller's frame: locals changed after setjmp are indeterminate after a
// longjmp. The row buffer too belongs to the caller, so no destructor is skipped.
void decodePng(std::string_view bytes, const ImageLimits &limits, std::vector<unsigned char> &row, Decoding &result)
{
    // IHDR must come first: its size is read from the bytes, before libpng looks at any other chunk.
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    if (bytes.size() >= 24 && std::memcmp(data + 12, "IHDR", 4) == 0) {
        result.width = png_get_uint_32(data + 16);
        result.height = png_get_uint_32(data + 20);
        if (!withinLimits(result.width, result.height, limits)) {
            result.outcome = Outcome::TooLarge;
            return;
        }
    }
    PngSource source{data, bytes.size(), 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngIgnore);
    if (!png)
        return;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        result.outcome = Outcome::Damaged;
        return;
    }
    png_set_read_fn(png, &source, pngRead);
    // The size was checked above; libpng's own smaller default limits would call a large one damage.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < result.height; ++y)
            png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    result.outcome = Outcome::Decoded;
}

// --- JPEG ---

struct JpegErrors {
    jpeg_error_mgr manager; // first, so that cinfo->err points at the whole struct
    std::jmp_buf jump;
    int errorCode;
    bool corrupt;
};

[[noreturn]] void jpegFail(j_common_ptr cinfo)
{
    auto *errors = reinterpret_cast<JpegErrors *>(cinfo->err);
    errors->errorCode = cinfo->err->msg_code;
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

// Everything that setjmp's frame changes afterwards, kept in the caller's frame (see decodePng).
struct JpegJob {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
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
    errors.errorCode = 0;
    errors.corrupt = false;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&job.cinfo);
        job.result.outcome =
            job.errors.errorCode == JERR_IMAGE_TOO_BIG ? Outcome::TooLarge : Outcome::Damaged;
        return;
    }
    jpeg_create_decompress(&cinfo);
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
        verdict.error = "The picture is too large: files up to " + std::to_string(limits.maxBytes)
                        + " bytes are accepted.";
        return verdict;
    }

    std::vector<unsigned char> row;
    Decoding decoding;
    if (startsWith(bytes, kPngSignature, sizeof kPngSignature)) {
        verdict.contentType = "image/png";
        verdict.extension = "png";
        decodePng(bytes, limits, row, decoding);
    } else if (startsWith(bytes, kJpegSignature, sizeof kJpegSignature)) {
        verdict.contentType = "image/jpeg";
        verdict.extension = "jpg";
        JpegJob jpeg;
        decodeJpeg(bytes, limits, row, jpeg);
        decoding = jpeg.result;
    } else {
        verdict.error = kNotImage;
        return verdict;
    }

    verdict.width = decoding.width;
    verdict.height = decoding.height;
    switch (decoding.outcome) {
    case Outcome::Decoded:
        verdict.ok = true;
        break;
    case Outcome::TooLarge:
        verdict.tooLarge = true;
        verdict.error = "The picture is too large: at most " + std::to_string(limits.maxSide) + " pixels a side and "
                        + std::to_string(limits.maxPixels) + " pixels in all are accepted.";
        break;
    case Outcome::Damaged:
        verdict.error = kDamaged;
        break;
    }
    return verdict;
}

} // namespace rovuder::service
