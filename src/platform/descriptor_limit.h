#pragma once
// The process's limit on open descriptors.

namespace korvane::platform {

// Raises the soft limit on open descriptors to the hard limit, so that a deep tree or a
// burst of analyses does not run out of descriptors at the distribution's low default.
// A failure leaves the limit as it was.
void raise_descriptor_limit();

}  // namespace korvane::platform
