#pragma once
// The command line's hand-over to exactly one mode.
namespace corvane {

// Parses the command line and runs one mode; returns the exit status.
int launch(int argc, char** argv);

} // namespace corvane
