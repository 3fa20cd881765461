#include "verdicts/phoneanalyzer.h"

#include "verdicts/carriertable.h"

#include <phonenumbers/geocoding/phonenumber_offline_geocoder.h>
#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <set>

namespace rovuder::service {

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberOfflineGeocoder;
using i18n::phonenumbers::PhoneNumberUtil;

constexpr std::size_t kMaxNumberCharacters = 64;
constexpr std::size_t kMaxUtf8BytesPerCharacter = 4;

const PhoneNumberUtil &phoneUtil() { return *PhoneNumberUtil::GetInstance(); }

// The geocoder loads its prefix maps lazily behind one lock; one per thread keeps workers from queueing on it.
const PhoneNumberOfflineGeocoder &threadGeocoder()
{
    thread_local const auto geocoder = std::make_unique<const PhoneNumberOfflineGeocoder>();
    return *geocoder;
}

std::string normalisedRegion(const std::string &regionCode)
{
    const auto first = regionCode.find_first_not_of(" \t");
    const auto last = regionCode.find_last_not_of(" \t");
    std::string region = first == std::string::npos ? std::string() : regionCode.substr(first, last - first + 1);
    for (char &c : region)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return region;
}

// Echoes the user's region code in a reason only when it looks like one, so replies never carry arbitrary input.
std::string unsupportedRegionReason(const std::string &region)
{
    const bool printable = !region.empty() && region.size() <= 3
        && std::all_of(region.begin(), region.end(), [](unsigned char c) { return std::isalnum(c) && c < 0x80; });
    return printable ? "The region " + region + " is not supported." : "The region code is not supported.";
}

std::size_t countCharacters(const std::string &utf8)
{
    return std::size_t(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string parseErrorReason(PhoneNumberUtil::ErrorType error)
{
    switch (error) {
    case PhoneNumberUtil::INVALID_COUNTRY_CODE_ERROR:
        return "The number does not start with a valid country calling code.";
    case PhoneNumberUtil::TOO_SHORT_AFTER_IDD: return "The number is too short after its international prefix.";
    case PhoneNumberUtil::TOO_SHORT_NSN: return "The number is too short.";
    case PhoneNumberUtil::TOO_LONG_NSN: return "The number is too long.";
    case PhoneNumberUtil::NOT_A_NUMBER:
    case PhoneNumberUtil::NO_PARSING_ERROR: break;
    }
    return "The text is not a phone number.";
}

// The region a verdict names: the requested one, unless the number named another calling code.
std::string regionForCountryCode(int countryCode, const std::string &requestedRegion)
{
    if (phoneUtil().GetCountryCodeForRegion(requestedRegion) == countryCode)
        return requestedRegion;
    std::string region;
    phoneUtil().GetRegionCodeForCountryCode(countryCode, &region);
    return region.size() == 2 ? region : "+" + std::to_string(countryCode);
}

std::string numberTypeText(PhoneNumberUtil::PhoneNumberType type)
{
    switch (type) {
    case PhoneNumberUtil::FIXED_LINE: return "Fixed line";
    case PhoneNumberUtil::MOBILE: return "Mobile";
    case PhoneNumberUtil::FIXED_LINE_OR_MOBILE: return "Fixed line or mobile";
    case PhoneNumberUtil::TOLL_FREE: return "Toll free";
    case PhoneNumberUtil::PREMIUM_RATE: return "Premium rate";
    case PhoneNumberUtil::SHARED_COST: return "Shared cost";
    case PhoneNumberUtil::VOIP: return "VoIP";
    case PhoneNumberUtil::PERSONAL_NUMBER: return "Personal number";
    case PhoneNumberUtil::PAGER: return "Pager";
    case PhoneNumberUtil::UAN: return "UAN";
    case PhoneNumberUtil::VOICEMAIL: return "Voicemail";
    case PhoneNumberUtil::UNKNOWN: break;
    }
    return "Unknown";
}

// Operator prefixes are allocated to mobile ranges; a fixed line sharing the digits would get a wrong name.
bool mayHaveCarrier(PhoneNumberUtil::PhoneNumberType type)
{
    return type == PhoneNumberUtil::MOBILE || type == PhoneNumberUtil::FIXED_LINE_OR_MOBILE
        || type == PhoneNumberUtil::PAGER;
}

std::string englishCountryName(const std::string &region)
{
    icu::UnicodeString name;
    icu::Locale("", region.c_str()).getDisplayCountry(icu::Locale::getEnglish(), name);
    std::string utf8;
    name.toUTF8String(utf8);
    return utf8.empty() ? region : utf8;
}

// The geocoder's country name for a region: none for "ZZ" (unknown) and "001" (non-geographical).
std::string regionDisplayName(const std::string &region)
{
    if (region == "ZZ" || region == "001")
        return std::string();
    icu::UnicodeString name;
    icu::Locale("", region.c_str()).getDisplayCountry(icu::Locale::getEnglish(), name);
    std::string utf8;
    name.toUTF8String(utf8);
    return utf8;
}

void sortByEnglishName(std::vector<CountryCode> &countries)
{
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getEnglish(), status));
    if (U_FAILURE(status) || !collator) {
        std::sort(countries.begin(), countries.end(),
                  [](const CountryCode &a, const CountryCode &b) { return a.name < b.name; });
        return;
    }
    // Collation puts "Åland Islands" among the A's, where byte order would put it after "Zimbabwe".
    std::stable_sort(countries.begin(), countries.end(), [&](const CountryCode &a, const CountryCode &b) {
        UErrorCode compareStatus = U_ZERO_ERROR;
        return collator->compareUTF8(a.name, b.name, compareStatus) == UCOL_LESS;
    });
}

} // namespace

PhoneAnalyzer::PhoneAnalyzer(const std::string &carrierTablePath)
{
    if (!carrierTablePath.empty()) {
        std::string error;
        m_carriers = CarrierTable::fromFile(carrierTablePath, error);
        if (!m_carriers)
            std::cerr << "Carrier table " << carrierTablePath << " not loaded (" << error
                      << "): numbers get no carrier\n";
    }

    std::set<std::string> supported;
    phoneUtil().GetSupportedRegions(&supported);
    for (const std::string &region : supported) {
        // Only two-letter regions: the non-geographical entity "001" is not a country to choose.
        if (region.size() != 2)
            continue;
        m_regions.push_back(region);
        m_countries.push_back(
            {region, std::to_string(phoneUtil().GetCountryCodeForRegion(region)), englishCountryName(region)});
    }
    sortByEnglishName(m_countries);
}

PhoneAnalyzer::~PhoneAnalyzer() = default;

PhoneAnalysis PhoneAnalyzer::analyze(const std::string &regionCode, const std::string &number) const
{
    PhoneAnalysis result;
    const std::string region = normalisedRegion(regionCode);
    if (!std::binary_search(m_regions.begin(), m_regions.end(), region)) {
        result.reason = unsupportedRegionReason(region);
        return result;
    }
    if (number.size() > kMaxNumberCharacters * kMaxUtf8BytesPerCharacter
        || countCharacters(number) > kMaxNumberCharacters) {
        result.reason =
            "The number is too long: at most " + std::to_string(kMaxNumberCharacters) + " characters are accepted.";
        return result;
    }

    const PhoneNumberUtil &util = phoneUtil();
    PhoneNumber parsed;
    const PhoneNumberUtil::ErrorType error = util.Parse(number, region, &parsed);
    if (error != PhoneNumberUtil::NO_PARSING_ERROR) {
        result.reason = parseErrorReason(error);
        return result;
    }

    switch (util.IsPossibleNumberWithReason(parsed)) {
    case PhoneNumberUtil::IS_POSSIBLE:
    case PhoneNumberUtil::IS_POSSIBLE_LOCAL_ONLY: break;
    case PhoneNumberUtil::INVALID_COUNTRY_CODE:
        result.reason = "+" + std::to_string(parsed.country_code()) + " is not a valid country calling code.";
        return result;
    case PhoneNumberUtil::TOO_SHORT:
        result.reason = "The number is too short for " + regionForCountryCode(parsed.country_code(), region) + ".";
        return result;
    case PhoneNumberUtil::TOO_LONG:
        result.reason = "The number is too long for " + regionForCountryCode(parsed.country_code(), region) + ".";
        return result;
    case PhoneNumberUtil::INVALID_LENGTH:
        result.reason =
            "The number's length is not valid for " + regionForCountryCode(parsed.country_code(), region) + ".";
        return result;
    }

    // A number is judged under its calling code, not the region given: a "+" or the region's own
    // international prefix names the country, and a national form takes the region's calling code,
    // all of whose regions a caller there dials alike (a Toronto number from the US). Parse gives a
    // national form no other calling code, so the raw input need not be kept to tell the two apart.
    // Each libphonenumber verdict below runs a dozen regular expressions behind one process-wide
    // lock, and IsValidNumber, GetNumberType and the geocoder each redo the region and type: both
    // are worked out once here and reused.
    const PhoneNumberUtil::PhoneNumberType type = util.GetNumberType(parsed);
    // GetNumberType judged the number by the rules of the region it belongs to, as IsValidNumber does.
    if (type == PhoneNumberUtil::UNKNOWN) {
        std::string formatted;
        util.Format(parsed, PhoneNumberUtil::INTERNATIONAL, &formatted);
        result.reason =
            formatted + " is not a valid number for " + regionForCountryCode(parsed.country_code(), region) + ".";
        return result;
    }
    std::string numberRegion;
    util.GetRegionCodeForNumber(parsed, &numberRegion);

    result.valid = true;
    result.region = numberRegion;
    util.Format(parsed, PhoneNumberUtil::E164, &result.e164);
    result.dialingCode = "+" + std::to_string(parsed.country_code());
    result.numberType = numberTypeText(type);
    // What GetDescriptionForNumber does, with the type and region already known.
    if (type == PhoneNumberUtil::UNKNOWN)
        result.location.clear();
    else if (!util.IsNumberGeographical(type, parsed.country_code()))
        result.location = regionDisplayName(numberRegion);
    else
        result.location = threadGeocoder().GetDescriptionForValidNumber(parsed, icu::Locale::getEnglish());
    if (m_carriers && mayHaveCarrier(type))
        result.carrier = std::string(m_carriers->find(std::string_view(result.e164).substr(1)));
    return result;
}

std::vector<CountryCode> PhoneAnalyzer::countryCodes(const std::string &homeRegion) const
{
    std::vector<CountryCode> countries = m_countries;
    const std::string home = normalisedRegion(homeRegion);
    const auto it = std::find_if(countries.begin(), countries.end(),
                                 [&](const CountryCode &country) { return country.regionCode == home; });
    if (it != countries.end())
        std::rotate(countries.begin(), it, it + 1);
    return countries;
}

bool PhoneAnalyzer::hasCarrierData() const { return m_carriers && m_carriers->size() > 0; }

} // namespace rovuder::service
