/*
 * On macOS, Exist checks the default DarwinDaemonFiles through ExistDarwin.
 */
#include "pkgs/service-mode/exist.h"
#include "pkgs/service-mode/service_mode.h"

namespace servicemode {

bool Exist() { return ExistDarwin({}); }

}  // namespace servicemode
