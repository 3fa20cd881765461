/*
 * Makes access tokens from OpenSSL's random bytes and turns token text into SHA-256 digests for
 * storage and comparison. The digest covers the encoded text, not the raw bytes behind it.
 */
#include "store/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace rovuder::service {

namespace {
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kTokenBytes = 32;
} // namespace

std::string makeToken()
{
    std::array<unsigned char, kTokenBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("The random number generator failed");

    std::string text;
    // For 32 bytes this is (128 + 2) / 3 = 43 characters.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Three bytes become four characters: ten rounds use 30 bytes and give 40 characters.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        text += kBase64Url[v >> 18 & 63];
        text += kBase64Url[v >> 12 & 63];
        text += kBase64Url[v >> 6 & 63];
        text += kBase64Url[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The two bytes left over give three characters, the last one padded with two zero bits.
        const unsigned v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        text += kBase64Url[v >> 18 & 63];
        text += kBase64Url[v >> 12 & 63];
        if (rest == 2)
            text += kBase64Url[v >> 6 & 63];
    }
    // Unlike a plain memset, this wipe is not optimized away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text;
}

TokenHash hashToken(std::string_view token)
{
    TokenHash hash{};
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), hash.data(), &length, EVP_sha256(), nullptr) != 1
        || length != hash.size())
        throw std::runtime_error("SHA-256 failed");
    return hash;
}

bool sameHash(const TokenHash &a, const TokenHash &b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

} // namespace rovuder::service
