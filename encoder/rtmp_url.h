// The checks and the log form of RTMP URLs. A stream key is part of the
// URL's path or query, so only scheme, host and application are logged.
#pragma once

#include "base/gstring.h"

// Scheme "rtmp" in any case, a host and an application after it.
bool IsValidRtmpUrl(const char16_t* url);
// "scheme://host/application"; empty when the text is no URL.
GString LoggableRtmpUrl(const char16_t* url);
