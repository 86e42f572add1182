// Handling of secrets in memory: passwords and key material are overwritten
// before their memory goes back to the allocator.
#pragma once

#include <string>

namespace secret {

// Overwrites every byte `s` holds, its spare capacity included (a secret that
// was once longer may still lie there), then empties it.
void wipe(std::string& s);

}  // namespace secret
