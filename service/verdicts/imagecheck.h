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
};

struct ImageVerdict {
    bool ok = false;
    std::string error;       // for the user when !ok ("The file is not a PNG or JPEG image.")
    bool tooLarge = false;   // byte or pixel limit exceeded (the caller answers 413)
    std::string contentType; // "image/png" or "image/jpeg"
    std::string extension;   // "png" or "jpg"
    std::uint32_t width = 0, height = 0;
};

// Accepts only a PNG or JPEG that decodes completely within the limits; the size is checked
// from the header before any pixel is decoded.
ImageVerdict checkImage(std::string_view bytes, const ImageLimits &limits);

} // namespace rovuder::service
