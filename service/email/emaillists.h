#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rovuder::service {

// The disposable-domain and role-account lists kept in the repository (service/data), one entry
// per line, '#' comments.
class EmailLists
{
public:
    EmailLists() = default;
    // Throws std::runtime_error when a list cannot be read.
    static EmailLists load(const std::string &folder);
    static EmailLists fromEntries(std::vector<std::string> disposableDomains, std::vector<std::string> roles);

    // The domain (ASCII, lower case) or one of its parents is a disposable-mail domain.
    bool isDisposable(std::string_view domain) const;
    // The local part, without a "+tag", names a role rather than a person.
    bool isRole(std::string_view localPart) const;

    std::size_t disposableCount() const { return m_disposable.size(); }
    std::size_t roleCount() const { return m_roles.size(); }

private:
    std::vector<std::string> m_disposable; // sorted
    std::vector<std::string> m_roles;      // sorted
};

} // namespace rovuder::service
