/*
 * Loads two word lists and answers whether a domain or a local part is on them. Both lists are
 * lowered, sorted and stripped of duplicates in fromEntries, which load also goes through; the
 * lookups lower their input the same way and rely on that order for a binary search.
 */
#include "email/emaillists.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace rovuder::service {

namespace {

// Changes ASCII letters only, whatever the locale, so UTF-8 bytes pass through intact.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::vector<std::string> readList(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("The list " + path + " cannot be read.");
    std::vector<std::string> entries;
    for (std::string line; std::getline(in, line);) {
        // Drops the carriage return of CRLF files, which would otherwise keep an entry from
        // matching.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty() && line.front() != '#')
            entries.push_back(lower(line));
    }
    return entries;
}

void sortUnique(std::vector<std::string> &list)
{
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool contains(const std::vector<std::string> &sorted, std::string_view key)
{
    // Compares views, so no string is built per lookup; the order must match the one std::sort
    // used.
    return std::binary_search(sorted.begin(), sorted.end(), key,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

} // namespace

EmailLists EmailLists::load(const std::string &folder)
{
    return fromEntries(readList(folder + "/disposable-domains.txt"), readList(folder + "/role-accounts.txt"));
}

EmailLists EmailLists::fromEntries(std::vector<std::string> disposableDomains, std::vector<std::string> roles)
{
    EmailLists lists;
    lists.m_disposable = std::move(disposableDomains);
    lists.m_roles = std::move(roles);
    for (auto &d : lists.m_disposable)
        d = lower(d);
    for (auto &r : lists.m_roles)
        r = lower(r);
    sortUnique(lists.m_disposable);
    sortUnique(lists.m_roles);
    return lists;
}

bool EmailLists::isDisposable(std::string_view domain) const
{
    const std::string name = lower(domain);
    std::string_view rest = name;
    // The domain itself, then each parent that still has two labels.
    while (rest.find('.') != std::string_view::npos) {
        if (contains(m_disposable, rest))
            return true;
        rest.remove_prefix(rest.find('.') + 1);
    }
    return false;
}

bool EmailLists::isRole(std::string_view localPart) const
{
    // Sales+eu is looked up as sales; without a plus sign the whole text is used.
    const std::string name = lower(localPart.substr(0, localPart.find('+')));
    return contains(m_roles, name);
}

} // namespace rovuder::service
