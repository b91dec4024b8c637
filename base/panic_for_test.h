// For tests: the message of the programming error a call raises.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// Runs f and returns the panic message ("" when it did not panic).
template <class F>
std::string PanicOf(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "";
}

}  // namespace base
