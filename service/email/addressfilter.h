#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>

namespace rovuder::service {

// Whether the service may open an SMTP conversation with an address: global unicast only.
// Every block of the IANA IPv4 and IPv6 special-purpose address registries is refused, and so is
// all of IPv6 outside 2000::/3. The IPv4-in-IPv6 forms that a connect() turns into IPv4 traffic
// (IPv4-mapped ::ffff:a.b.c.d, NAT64's well-known 64:ff9b::/96 and 6to4's 2002::/16) are judged
// by the IPv4 address inside them; the others (IPv4-compatible ::a.b.c.d, the local-use NAT64
// prefix 64:ff9b:1::/48 and Teredo 2001::/32) are refused outright.
bool isPublicAddress(const boost::asio::ip::address &address);
bool isPublicAddress(const boost::asio::ip::address_v4 &address);
bool isPublicAddress(const boost::asio::ip::address_v6 &address);

// The IPv4 address an IPv4-mapped, NAT64 (64:ff9b::/96) or 6to4 (2002::/16) address leads to.
std::optional<boost::asio::ip::address_v4> embeddedIpv4(const boost::asio::ip::address_v6 &address);

// One text per machine reached, for budgets kept per address: an IPv4 address also when it is
// written in one of the IPv4-in-IPv6 forms above, an IPv6 address without its scope.
std::string addressKey(const boost::asio::ip::address &address);

} // namespace rovuder::service
