// The extension as the road tests' process loaded it: once, before the first test.
#pragma once

#include "platform/isapi.h"

namespace quoril::test {

// The record that GetExtensionVersion filled in.
const HSE_VERSION_INFO& loadedVersion();

}  // namespace quoril::test
