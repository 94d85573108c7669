// Which registry is in use (a test's replacement, else the platform's unit), and the
// platform's texts for codes.
#include "CorvaneInput/driver/IOKit.h"

#include <atomic>

namespace corvane::iokit {

namespace {
std::atomic<Registry*> installed{nullptr};
}

Registry& registry() {
    Registry* replacement = installed.load();
    return replacement ? *replacement : platformRegistry();
}

void setRegistry(Registry* replacement) { installed.store(replacement); }

std::optional<std::string> returnText(IOReturn code) {
    const char* text = platformReturnText(code);
    if (!text) return std::nullopt;
    return text;
}

} // namespace corvane::iokit
