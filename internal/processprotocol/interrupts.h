// Interrupt signals do not stop a plugin: the host ends it through the controller. From the
// call on, every interrupt is logged with its running count and otherwise ignored.
#pragma once

#include "backend/log/logger.h"

namespace internal::processprotocol {

// Call at most once per process; the logging task lives until exit.
void IgnoreInterrupts(backend::log::Logger logger);

}  // namespace internal::processprotocol
