// FFmpeg's log in our log: libavcodec and libavformat print to standard
// error on their own (the AAC encoder's "Qavg" line at every close). Once
// installed, their errors and warnings become lines of the encoder's log and
// the chatty levels are dropped, so standard error stays quiet unless the
// log's debugger output is asked for.
#pragma once

#include <string>

namespace ferrox {

// Installs the callback once per process; cheap to call again.
void InstallLibavLog();

// The line a message of that level becomes in our log; empty when dropped.
// For tests.
std::string LibavLogLine(int level, const std::string& text);

}  // namespace ferrox
