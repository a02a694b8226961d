// The status window's texts of a sample script, for the tests and the fake
// job: version 1.0 to 1.1 (display), 1.00.000 to 1.10.000 (internal).
#pragma once

#include "ui/ui.h"

namespace ui_test {

inline ui::status_texts_t sample_texts()
{
    ui::status_texts_t t;
    t.status_title = "Patch";
    t.cancel = "Cancel";
    t.copyright_1a = "Install %s";
    t.copyright_1b = "Upgrade %s to %s";
    t.copyright_2 = "(c) the makers";
    t.status_1a = "Brings %s";
    t.status_1b = "From %s to %s";
    t.display_from_version = "1.0";
    t.display_patch_version = "1.1";
    t.from_version = "1.00.000";
    t.patch_version = "1.10.000";
    t.please_wait = "Please wait";
    t.mishmash_warning = "Stopping now leaves a mixed installation. Stop?";
    t.safe_warning = "Nothing was changed yet. Stop?";
    return t;
}

} // namespace ui_test
