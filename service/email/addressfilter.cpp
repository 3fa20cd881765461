#include "email/addressfilter.h"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace rovuder::service {

namespace asio = boost::asio;

namespace {

struct V4Block {
    std::uint32_t network;
    int length;
};

// The IANA IPv4 Special-Purpose Address Registry, with the multicast and reserved ranges. Blocks
// the registry marks globally reachable (such as 192.0.0.9/32, 192.31.196.0/24) are refused too:
// they are anycast services, not mail exchangers.
constexpr V4Block specialV4[] = {
    {0x00000000, 8},  // 0.0.0.0/8 "this network"
    {0x0a000000, 8},  // 10.0.0.0/8 private
    {0x64400000, 10}, // 100.64.0.0/10 shared address space (carrier-grade NAT)
    {0x7f000000, 8},  // 127.0.0.0/8 loopback
    {0xa9fe0000, 16}, // 169.254.0.0/16 link-local (cloud metadata services)
    {0xac100000, 12}, // 172.16.0.0/12 private
    {0xc0000000, 24}, // 192.0.0.0/24 IETF protocol assignments
    {0xc0000200, 24}, // 192.0.2.0/24 documentation (TEST-NET-1)
    {0xc01fc400, 24}, // 192.31.196.0/24 AS112-v4
    {0xc034c100, 24}, // 192.52.193.0/24 AMT
    {0xc0586300, 24}, // 192.88.99.0/24 deprecated 6to4 relay anycast
    {0xc0a80000, 16}, // 192.168.0.0/16 private
    {0xc0af3000, 24}, // 192.175.48.0/24 direct delegation AS112 service
    {0xc6120000, 15}, // 198.18.0.0/15 benchmarking
    {0xc6336400, 24}, // 198.51.100.0/24 documentation (TEST-NET-2)
    {0xcb007100, 24}, // 203.0.113.0/24 documentation (TEST-NET-3)
    {0xe0000000, 4},  // 224.0.0.0/4 multicast
    {0xf0000000, 4},  // 240.0.0.0/4 reserved, with 255.255.255.255 limited broadcast
};

struct V6Block {
    std::array<unsigned char, 16> network;
    int length;
};

// The IANA IPv6 Special-Purpose Address Registry and the other non-global ranges. Everything
// outside 2000::/3 is refused anyway; the blocks there are listed to say what they are.
const V6Block specialV6[] = {
    {{}, 96},                                   // ::/96 IPv4-compatible (deprecated), :: and ::1
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48}, // 64:ff9b:1::/48 local-use NAT64
    {{0x01, 0x00}, 64},                         // 100::/64 discard-only
    {{0x20, 0x01, 0x00, 0x00}, 23},             // 2001::/23 IETF protocol assignments:
                                                // Teredo 2001::/32, benchmarking 2001:2::/48,
                                                // AMT, AS112, ORCHID 2001:10::/28 and 2001:20::/28
    {{0x20, 0x01, 0x0d, 0xb8}, 32},             // 2001:db8::/32 documentation
    {{0x26, 0x20, 0x00, 0x4f, 0x80, 0x00}, 48}, // 2620:4f:8000::/48 direct delegation AS112
    {{0x3f, 0xff, 0x00}, 20},                   // 3fff::/20 documentation
    {{0x5f, 0x00}, 16},                         // 5f00::/16 SRv6 SIDs
    {{0xfc}, 7},                                // fc00::/7 unique local
    {{0xfe, 0x80}, 10},                         // fe80::/10 link-local
    {{0xfe, 0xc0}, 10},                         // fec0::/10 site-local (deprecated)
    {{0xff}, 8},                                // ff00::/8 multicast
};

bool within(const asio::ip::address_v6::bytes_type &bytes, const V6Block &block)
{
    const int whole = block.length / 8, rest = block.length % 8;
    for (int i = 0; i < whole; ++i)
        if (bytes[i] != block.network[i])
            return false;
    if (rest == 0)
        return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (bytes[whole] & mask) == (block.network[whole] & mask);
}

bool startsWith(const asio::ip::address_v6::bytes_type &bytes, std::initializer_list<unsigned char> prefix)
{
    std::size_t i = 0;
    for (const unsigned char b : prefix)
        if (bytes[i++] != b)
            return false;
    return true;
}

asio::ip::address_v4 v4At(const asio::ip::address_v6::bytes_type &bytes, std::size_t at)
{
    return asio::ip::address_v4({bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
}

} // namespace

bool isPublicAddress(const asio::ip::address_v4 &address)
{
    const std::uint32_t value = address.to_uint();
    for (const V4Block &block : specialV4) {
        const std::uint32_t mask = block.length == 0 ? 0 : ~std::uint32_t(0) << (32 - block.length);
        if ((value & mask) == block.network)
            return false;
    }
    return true;
}

std::optional<asio::ip::address_v4> embeddedIpv4(const asio::ip::address_v6 &address)
{
    const auto bytes = address.to_bytes();
    // ::ffff:0:0/96 IPv4-mapped: a socket connects to the IPv4 address.
    if (startsWith(bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}))
        return v4At(bytes, 12);
    // 64:ff9b::/96 (RFC 6052): on a NAT64 network the translator connects to the IPv4 address.
    if (startsWith(bytes, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}))
        return v4At(bytes, 12);
    // 2002::/16 6to4 (RFC 3056): the site behind the IPv4 address in bits 16..47.
    if (startsWith(bytes, {0x20, 0x02}))
        return v4At(bytes, 2);
    return std::nullopt;
}

bool isPublicAddress(const asio::ip::address_v6 &address)
{
    if (const auto inside = embeddedIpv4(address))
        return isPublicAddress(*inside);
    const auto bytes = address.to_bytes();
    for (const V6Block &block : specialV6)
        if (within(bytes, block))
            return false;
    // Global unicast is 2000::/3; the rest is unassigned or special.
    return (bytes[0] & 0xe0) == 0x20;
}

bool isPublicAddress(const asio::ip::address &address)
{
    return address.is_v4() ? isPublicAddress(address.to_v4()) : isPublicAddress(address.to_v6());
}

std::string addressKey(const asio::ip::address &address)
{
    if (address.is_v4())
        return address.to_v4().to_string();
    asio::ip::address_v6 v6 = address.to_v6();
    if (const auto inside = embeddedIpv4(v6))
        return inside->to_string();
    v6.scope_id(0);
    return v6.to_string();
}

} // namespace rovuder::service
