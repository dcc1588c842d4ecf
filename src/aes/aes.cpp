// The AES routine of this CPU, from the list in aes.h.
#include "aes/aes.h"

namespace zemkm::aes {

const Routines &routines() noexcept { return Chosen::get(); }

}  // namespace zemkm::aes
