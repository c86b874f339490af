/*
 * Formats numbers in fixed buffers of 64 characters, and makes a place into a short sentence that
 * can follow another.
 */
#include "Wording.h"

#include "SysUtils.h"

#include <cstdio>
#include <iterator>

std::wstring Decimal(double Value)
{
    wchar_t Text[64];
    std::swprintf(Text, std::size(Text), L"%.3f", Value);
    return Text;
}

std::wstring SecondsText(double Seconds)
{
    wchar_t Text[64];
    // %g drops trailing zeros and keeps six significant digits, so 86400 stays "86400".
    std::swprintf(Text, std::size(Text), L"%g", Seconds);
    return Text;
}

std::wstring PlaceText(const std::wstring& Place)
{
    return Place.empty() ? L"" : Concat({L" At ", Place, L"."});
}
