// Sole ownership of a file descriptor: the common one of base.
#pragma once

#include "base/unique_fd.h"

namespace internal::multiplexer {

using UniqueFd = base::UniqueFd;

}  // namespace internal::multiplexer
