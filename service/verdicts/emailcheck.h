#pragma once

#include <string>
#include <string_view>

namespace rovuder::service {

// What an address is, and what sending to it would do; text() gives the words the e-mail report
// reads ("accept_all", "undeliverable", …), used only where the answer is written.
enum class EmailStatus { Valid, Invalid, AcceptAll, Disposable, Unknown };
enum class EmailResult { Deliverable, Undeliverable, Risky, Unknown };
std::string_view text(EmailStatus status);
std::string_view text(EmailResult result);

// The verdict on an e-mail address's syntax.
struct EmailVerdict {
    EmailStatus status = EmailStatus::Unknown;
    EmailResult result = EmailResult::Unknown;
    std::string reason; // why, in a sentence
    bool syntaxValid = false;
    std::string domain;
};

// Syntax alone (RFC 5321 lengths: local part 64, domain 255, address 254 octets).
EmailVerdict checkEmailSyntax(const std::string &address);

} // namespace rovuder::service
