// The capture tests' networks in the place of the built-in ones: every tile passes through,
// so that a capture's AI denoise costs milliseconds; broken networks make every tile fail on
// the tensor processor.
#pragma once

namespace dl::test {

// Read when a capture opens its AI denoise library.
void BreakNetworks(bool broken);

}  // namespace dl::test
