// Loading libraries at run time: why the system's loader refused one.
#pragma once

#include <string>
#include <string_view>

// Explains, in a sentence that ends with a full stop, why loading the library Name by its bare
// name failed with ErrorCode: the file is nowhere along the search order, is no library, is
// built for the other bitness, needs a library or a function that cannot be found, or failed to
// initialise. It looks at the file that the search order finds, with its full path, and at the
// libraries that it needs. When none of that explains it, it gives the system's reason.
std::wstring ExplainLoadFailure(std::string_view Name, unsigned long ErrorCode);
