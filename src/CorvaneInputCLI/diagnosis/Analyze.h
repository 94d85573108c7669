#pragma once
// Judging a console recording on its own clock: every recorded line goes through the same
// line handling and stream session as a dry run, and the loop's timers tick every 8 ms of
// recorded time and after each line read, as a live loop's do. No console, no driver and no waiting, so the same recording always gives the
// same verdicts, wherever it is analysed.
#include "CorvaneInputCLI/diagnosis/RunObserver.h"

#include <optional>
#include <string>

namespace corvane {

class PrivateFile;
class Trace;

// Analyses the recording at `path`, printing what a dry run would have printed; notes on the
// recording itself (damaged lines, commands that differ from those recorded) go to standard
// error. `trace`, when given, gets the verdicts stamped with recorded times; with a `page`,
// opened from `pagePath`, the session is drawn in it. Throws RuntimeError when the file cannot
// be read or is not a recording, or the page cannot be written. A recording the service made
// ("# made by the service") is run as the service ran it. The exit status: 0, or
// commandsDiffer when what would be sent differs from what was recorded.
inline constexpr int commandsDiffer = 2;
int analyze(const std::string& path, Trace* trace, PrivateFile* page = nullptr, const std::string& pagePath = {});

} // namespace corvane
