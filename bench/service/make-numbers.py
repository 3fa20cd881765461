#!/usr/bin/python3
# Number templates for the check-phone-number load runs: one line "REGION PREFIX TAIL" each, from
# which the wrk script makes numbers as a person types them (PREFIX then TAIL digits). Built from
# python3-phonenumbers' example numbers of every region and type, so most numbers are valid and
# many are not: in national form as dialled at home, some written with "+" and the calling code,
# and a share of one digit short or long. The service is the judge; nothing here says which is valid.
# Debian's interpreter is named on purpose: it is the one that sees python3-phonenumbers.
import sys

import phonenumbers as pn
from phonenumbers import PhoneNumberFormat, PhoneNumberType

TYPES = (PhoneNumberType.FIXED_LINE, PhoneNumberType.MOBILE, PhoneNumberType.TOLL_FREE,
         PhoneNumberType.PREMIUM_RATE, PhoneNumberType.SHARED_COST, PhoneNumberType.VOIP,
         PhoneNumberType.PERSONAL_NUMBER, PhoneNumberType.UAN)
TAIL = 4  # digits varied per number: 10,000 numbers per template


def digits(text):
    return "".join(c for c in text if c.isdigit())


def main():
    out = []
    n = 0
    for region in sorted(r for r in pn.SUPPORTED_REGIONS if len(r) == 2):
        for kind in TYPES:
            example = pn.example_number_for_type(region, kind)
            if example is None:
                continue
            national = digits(pn.format_number(example, PhoneNumberFormat.NATIONAL))
            if len(national) <= TAIL + 1:
                continue
            head = national[:-TAIL]
            n += 1
            out.append((region, head, TAIL))
            if n % 5 == 0:  # "+" and the calling code, URL-encoded as a form sends it
                nsn = pn.national_significant_number(example)
                out.append((region, "%2B" + str(example.country_code) + nsn[:-TAIL], TAIL))
            if n % 8 == 0:
                out.append((region, head[:-1], TAIL))  # one digit short
            elif n % 8 == 4:
                out.append((region, head, TAIL + 1))  # one digit long
    # Types may share an example (US fixed lines and mobiles): each template once, so numbers never repeat.
    out = list(dict.fromkeys(out))
    for region, head, tail in out:
        print(region, head, tail)
    print(f"make-numbers: {len(out)} templates over {len({r for r, _, _ in out})} regions",
          file=sys.stderr)


if __name__ == "__main__":
    main()
