// Wide text as UTF-8, for the messages of the tests and the benchmark, which print narrow text.
#pragma once

#include <string>
#include <string_view>

std::string Narrow(std::wstring_view Text);
