// The shape of DeviceCheck's JSON report, as the README gives it: each member of each section,
// checked as GoogleTest expectations.
#pragma once

#include "JsonValue.h"

#include <string>
#include <vector>

// The report's sections, in its order.
extern const std::vector<std::string> AllSections;

void ExpectReportShape(const TValue& Report);
