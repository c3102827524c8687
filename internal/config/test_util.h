// Test helper of the configuration stores: an environment without the
// stores' variables. The log capture, temporary directories and file
// helpers are lib/testutil's. Test code only, one thread.
#pragma once

#include "lib/testutil/scoped_env.h"

namespace wukd::config::testing {

// Unsets HOME and every variable whose name begins with "WUK" or "wuk" for
// the lifetime of the object; every change made through it is undone at the
// end.
class ScopedEnv : public testutil::ScopedEnv {
 public:
  ScopedEnv() {
    UnsetPrefix("WUK");
    UnsetPrefix("wuk");
    Unset("HOME");
  }
};

}  // namespace wukd::config::testing
