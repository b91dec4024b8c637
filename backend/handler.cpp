/*
 * Builds the error for an operation without a handler, such as "stream handler not set".
 */
#include "backend/handler.h"

namespace backend {

base::Error Handlers::Missing(const char* name) {
  return base::NewError(std::string(name) + " handler not set");
}

}  // namespace backend
