// The only door to the operating system. Everything above sees Windows
// semantics; win32/ calls the real API, posix/ gives it a Wine-like meaning.
#pragma once

#include "platform/files.h"
#include "platform/nocase.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/ui.h"

#include <string_view>

