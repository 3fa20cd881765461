#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rovuder::service {

struct ImageLimits {
    std::size_t maxBytes = 10 * 1024 * 1024;
    std::uint64_t maxPixels = 40'000'000; // width × height
    std::uint32_t maxSide = 20'000;
    // What one JPEG decoding may allocate (libjpeg's max_memory_to_use; 0: no cap). A baseline JPEG
    // is decoded a row at a time and needs little; a progressive one (or one with a scan per
    // component) holds all its coefficients, 2 bytes a sample: 40 million pixels at full colour
    // resolution take about 230 MiB, so this default still takes every three-component JPEG
    // within the default pixel limit. PNG is decoded a row at a time whatever its size.
    std::size_t maxDecodeMemory = 256 * 1024 * 1024;
};

struct ImageVerdict {
    bool ok = false;
    std::string error;       // for the user when !ok ("The file is not a PNG or JPEG image.")
    bool tooLarge = false;   // a byte, pixel, memory or scan limit exceeded (the caller answers 413)
    std::string contentType; // "image/png" or "image/jpeg"
    std::string extension;   // "png" or "jpg"
    std::uint32_t width = 0, height = 0;
};

// Accepts only a PNG or JPEG that decodes completely within the limits; the size is checked
// from the header before any pixel is decoded. A PNG whose image data holds more than its rows
// need is refused as damaged, and no more of it is inflated than the rows need.
ImageVerdict checkImage(std::string_view bytes, const ImageLimits &limits);

} // namespace rovuder::service
