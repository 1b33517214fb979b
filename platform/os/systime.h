// Wall-clock time as the Windows SYSTEMTIME record.
#pragma once

#include "platform/os/wintypes.h"

void GetLocalTime(SYSTEMTIME* time);
void GetSystemTime(SYSTEMTIME* time);  // UTC
