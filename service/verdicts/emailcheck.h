#pragma once

#include <string>

namespace rovuder::service {

// The verdict on an e-mail address, in the words the e-mail report reads.
struct EmailVerdict {
    std::string status;    // "invalid", "unknown", …
    std::string result;    // "undeliverable", "unknown", …
    std::string reason;    // why, in a sentence
    bool syntaxValid = false;
    std::string domain;
};

// Syntax alone (RFC 5321 lengths: local part 64, domain 255, address 254 octets).
EmailVerdict checkEmailSyntax(const std::string &address);

} // namespace rovuder::service
