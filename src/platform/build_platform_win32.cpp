/*
 * Names this build's platform for Windows, as the update manifest spells it.
 */
#include "platform/build_platform.h"

const char platform::PlatformName[] = "windows";
