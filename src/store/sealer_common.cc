/*
 * Hands out the build's sealing entropy; another length stops the build.
 */
#include "store/sealer.h"

namespace qorv::store {

std::string_view SealingEntropy() {
  // The subtracted 1 is the literal's closing NUL.
  static_assert(sizeof(QORV_SEAL_ENTROPY) - 1 == 31, "the sealing entropy is 31 bytes");
  return QORV_SEAL_ENTROPY;
}

}  // namespace qorv::store
