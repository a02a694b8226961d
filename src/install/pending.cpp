// The restart-time operations as the NT family keeps them: listing them and
// carrying them out as the next start would.
#include "install/install.h"

#include "platform/pending_renames.h"

namespace install {

std::vector<pending_op_t> pending_operations() { return platform::pending_renames(); }

std::vector<pending_op_t> apply_pending_operations() { return platform::apply_pending_renames(); }

} // namespace install
