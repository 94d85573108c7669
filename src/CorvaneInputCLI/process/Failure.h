#pragma once
// What an error that ended a run or a mode means, read in one place for every mode: the state
// the service publishes, the error's text, and what is told beside it.
#include "CorvaneInput/coordination/HelperStatus.h"

#include <exception>
#include <string>
#include <vector>

namespace corvane {

struct Failure {
    HelperStatus::State state = HelperStatus::State::searching;
    std::string description;  // the error's text, told unchanged
    std::string owners = {};  // who has the console open, where lsof named them
    // The driver failed: where IOKit is reached through a socket, a dead socket reads as a
    // missing driver, so its state is told beside it.
    bool driver = false;
    // The failure is the bridge's, or may be: another bridge may do better. The driver's
    // failures and the setup app's hold concern every bridge alike.
    bool bridge = true;

    static Failure of(const std::exception& error);
    // The lines a mode that ends on it prints to standard error: the description, why IOKit
    // cannot be reached (for a driver failure), who has the console open.
    std::vector<std::string> lines() const;
};

} // namespace corvane
