#pragma once
// The front end's own error: its text, and the state the service publishes for it.
#include "CorvaneInput/base/Error.h"
#include "CorvaneInput/coordination/HelperStatus.h"

#include <string>

namespace corvane {

class RuntimeError : public Error {
public:
    RuntimeError(std::string description, HelperStatus::State state = HelperStatus::State::searching)
        : Error(std::move(description)), state_(state) {}
    HelperStatus::State state() const { return state_; }

private:
    HelperStatus::State state_;
};

} // namespace corvane
