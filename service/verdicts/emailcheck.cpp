/*
 * Judges an e-mail address by its text alone; no DNS or mailbox is consulted. checkEmailSyntax
 * splits the address at its last @, then tests lengths, stray characters, the local part and the
 * domain in turn, and the first failure supplies the verdict's reason. The empty checks must stay
 * ahead of the two part validators, which read front() and back() of what they are given. Nothing
 * is shared between calls.
 */
#include "verdicts/emailcheck.h"

#include <cctype>
#include <string_view>

namespace rovuder::service {

namespace {

// The dot is not accepted here, because validLocalPart has its own rules for where one may stand.
bool isAtext(unsigned char c)
{
    if (std::isalnum(c) || c >= 0x80) // non-ASCII: an internationalised local part
        return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
}

// Needs a non-empty local part. A lone quote is too short for the quoted form and fails as an
// unquoted character.
bool validLocalPart(std::string_view local)
{
    if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
        for (std::size_t i = 1; i + 1 < local.size(); ++i) {
            const auto c = static_cast<unsigned char>(local[i]);
            // Skips to the escaped character, which must not be the closing quote: in "a\" the
            // backslash is at 2, the next index 3 is the last, so the quoting never closes and the
            // part is refused.
            if (c == '\\') {
                // A quoted pair escapes a printable character only: never CR, LF or another control.
                if (++i + 1 >= local.size())
                    return false;
                const auto escaped = static_cast<unsigned char>(local[i]);
                if (escaped < 0x20 || escaped > 0x7E)
                    return false;
            } else if (c == '"' || c < 0x20 || c == 0x7F) {
                return false;
            }
        }
        return true;
    }
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return false;
    for (const char ch : local)
        if (ch != '.' && !isAtext(static_cast<unsigned char>(ch)))
            return false;
    return true;
}

// Needs a non-empty domain. Lengths count bytes, and non-ASCII bytes pass, so internationalised
// names are accepted unencoded.
bool validDomain(std::string_view domain)
{
    // One final dot, the DNS root, is allowed; a second one leaves an empty last label, which
    // fails below.
    if (domain.back() == '.')
        domain.remove_suffix(1);
    if (domain.empty() || domain.find('.') == std::string_view::npos)
        return false;
    std::size_t start = 0;
    // The bound includes size() so that an empty label after a final dot is still examined. For
    // "a.b" start goes 0, 2, 4 and the loop ends.
    while (start <= domain.size()) {
        std::size_t end = domain.find('.', start);
        if (end == std::string_view::npos)
            end = domain.size();
        const std::string_view label = domain.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char ch : label) {
            const auto c = static_cast<unsigned char>(ch);
            if (!std::isalnum(c) && c != '-' && c < 0x80)
                return false;
        }
        start = end + 1;
    }
    return true;
}

EmailVerdict invalid(std::string reason)
{
    return {EmailStatus::Invalid, EmailResult::Undeliverable, std::move(reason), false, {}};
}

} // namespace

std::string_view text(EmailStatus status)
{
    // Without a default case, compilers can warn when a new status has no word.
    switch (status) {
    case EmailStatus::Valid: return "valid";
    case EmailStatus::Invalid: return "invalid";
    case EmailStatus::AcceptAll: return "accept_all";
    case EmailStatus::Disposable: return "disposable";
    case EmailStatus::Unknown: break;
    }
    return "unknown";
}

std::string_view text(EmailResult result)
{
    switch (result) {
    case EmailResult::Deliverable: return "deliverable";
    case EmailResult::Undeliverable: return "undeliverable";
    case EmailResult::Risky: return "risky";
    case EmailResult::Unknown: break;
    }
    return "unknown";
}

EmailVerdict checkEmailSyntax(const std::string &address)
{
    if (address.size() > 254)
        return invalid("The address is longer than 254 characters.");
    // The last @ is the separator, since a quoted local part may contain others, as in
    // "a@b"@example.com.
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos)
        return invalid("The address has no @.");
    const std::string_view local = std::string_view(address).substr(0, at);
    const std::string_view domain = std::string_view(address).substr(at + 1);
    if (local.empty())
        return invalid("The address has nothing before the @.");
    if (local.size() > 64)
        return invalid("The part before the @ is longer than 64 characters.");
    if (domain.empty())
        return invalid("The address has no domain after the @.");
    if (domain.size() > 255)
        return invalid("The domain is longer than 255 characters.");
    // A quoted local part may hold spaces, so those addresses are left to validLocalPart and
    // validDomain, which still refuse control characters and a space in the domain.
    for (const char ch : address)
        if (static_cast<unsigned char>(ch) < 0x21 && !(local.front() == '"'))
            return invalid("The address holds spaces or control characters.");
    if (!validLocalPart(local))
        return invalid("The part before the @ is not well formed.");
    if (!validDomain(domain))
        return invalid("The domain is not well formed.");
    // Status and result keep their Unknown defaults: good syntax does not show that mail would
    // arrive.
    EmailVerdict verdict;
    verdict.reason = "The address is well formed; its mailbox was not checked.";
    verdict.syntaxValid = true;
    // Copied because domain is only a view into address; a final dot is kept, as validDomain trims
    // its own view.
    verdict.domain = std::string(domain);
    return verdict;
}

} // namespace rovuder::service
