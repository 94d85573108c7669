#pragma once
// What --help and --version print, on standard output.
namespace corvane {

// The usage text, then the options, the typed commands, the environment and the exit status.
void writeHelp();
// "CorvaneInput VERSION (build BUILD)".
void writeVersion();

} // namespace corvane
