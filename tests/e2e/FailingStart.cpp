// A start-up hook that fails with what is no Exception, as running out of memory would.
#include "Application.h"

#include <new>

namespace {

struct TFailingStart {
    TFailingStart()
    {
        InitProc = [] { throw std::bad_alloc(); };
    }
} FailingStart;

}  // namespace
