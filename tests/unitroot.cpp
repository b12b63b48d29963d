// Linked into every unit test program: before any test runs, device paths resolve under an empty private root.
#include "base/rootpath.h"
#include "support/testutil.h"

namespace {

const bool unitRootSet = [] {
  setRootPrefix(unitTestRoot());
  return true;
}();

}  // namespace
