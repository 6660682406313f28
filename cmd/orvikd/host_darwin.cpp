/*
 * Returns the macOS installer with its default paths.
 */
#include "cmd/orvikd/install.h"

namespace orvikd {

std::unique_ptr<Installer> NewHostInstaller() { return NewDarwinInstaller(DarwinPaths{}); }

}  // namespace orvikd
