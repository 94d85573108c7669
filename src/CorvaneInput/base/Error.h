#pragma once
// Every error of the system is a typed value that carries the text shown to the user.
#include <exception>
#include <string>

namespace corvane {

class Error : public std::exception {
public:
    explicit Error(std::string description) : description_(std::move(description)) {}
    // The textual form, printed unchanged wherever the error is reported.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

} // namespace corvane
