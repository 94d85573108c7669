#pragma once
// The stop signals: SIGINT, SIGTERM and SIGHUP end the foreground run and the service cleanly.
// The handler only stores the signal; every loop looks once a turn.
#include <csignal>

namespace corvane {

// 0 until a stop was requested, then the number of the last stop signal.
extern volatile std::sig_atomic_t stopSignal;

// The stop handler: stores the signal number in stopSignal.
extern "C" void stopped(int signal);
// Installs `stopped` for SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE.
void installStopHandlers();

} // namespace corvane
