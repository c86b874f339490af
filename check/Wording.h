// How the report writes numbers, times and places.
#pragma once

#include <string>

// A number with three decimals: "12.345".
std::wstring Decimal(double Value);

// A number of seconds as the command line gives it: "5", "0.5".
std::wstring SecondsText(double Seconds);

// " At qelapi2.dll+0x1C47.": where a fault was raised, as a map file of the module finds it; empty
// for a place outside every module.
std::wstring PlaceText(const std::wstring& Place);
