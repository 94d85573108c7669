// Which registry is in use: a test's replacement, else the platform's unit.
#include "CorvaneInput/IOKit.h"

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

} // namespace corvane::iokit
