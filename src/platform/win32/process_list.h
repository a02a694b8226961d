// The Windows process list with its library loader made replaceable, so
// that a test can take a library or one of its functions away.
#pragma once

#include "platform/process_list.h"

#include <memory>

namespace platform::win32 {

// LoadLibraryA, GetProcAddress and FreeLibrary; a library is an opaque
// handle, null when it cannot be loaded, and a function null when missing.
class Loader {
public:
    virtual ~Loader() = default;
    virtual void* load(const char* library) = 0;
    virtual void* function(void* library, const char* name) = 0;
    virtual void release(void* library) = 0;
};

Loader& system_loader();

// A process list that loads its libraries through `loader`, which must
// outlive it.
std::unique_ptr<ProcessList> make_process_list(Loader& loader);

} // namespace platform::win32
