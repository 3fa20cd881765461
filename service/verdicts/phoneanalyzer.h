#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovuder::service {

class CarrierTable;

// What libphonenumber (and its offline geocoder and the carrier prefixes) says about a number.
struct PhoneAnalysis {
    bool valid = false;
    std::string reason;      // why not valid: a sentence for the user ("The number is too short for GB.")
    std::string region;      // region of the number as libphonenumber sees it ("GB")
    std::string e164;        // "+442079460000"
    std::string dialingCode; // "+44"
    std::string numberType;  // "Fixed line", "Mobile", "Toll free", … ("Unknown" when libphonenumber cannot tell)
    std::string location;    // geocoder's description in English, may be empty
    std::string carrier;     // original operator from the prefix data, may be empty
};

// One entry of list-country-codes.
struct CountryCode {
    std::string regionCode; // "GB"
    std::string isdCode;    // "44"
    std::string name;       // "United Kingdom" (English)
};

// Thread-safe: one instance per process; the geocoder is kept per thread inside.
class PhoneAnalyzer
{
public:
    // carrierTablePath: the compact table made at build time; empty or unreadable means no carrier data.
    explicit PhoneAnalyzer(const std::string &carrierTablePath);
    ~PhoneAnalyzer();

    PhoneAnalysis analyze(const std::string &regionCode, const std::string &number) const;

    // Every region libphonenumber supports, ordered by English name, homeRegion first when it is one of them.
    std::vector<CountryCode> countryCodes(const std::string &homeRegion) const;

    bool hasCarrierData() const;

private:
    std::unique_ptr<CarrierTable> m_carriers;
    std::vector<std::string> m_regions;   // supported region codes, sorted
    std::vector<CountryCode> m_countries; // every supported region, ordered by English name
};

} // namespace rovuder::service
