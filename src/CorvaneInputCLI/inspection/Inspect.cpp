#include "CorvaneInputCLI/inspection/Inspect.h"

#include "CorvaneInput/coordination/HelperStatus.h"
#include "CorvaneInput/driver/DriverStatus.h"
#include "CorvaneInput/platform/Platform.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/process/RuntimeError.h"

#include <unistd.h>

namespace corvane {

namespace {
const char* const usage = "Use --inspect neutral|watchdog [--mouse].";

// Where the kernel drives the virtual devices there is no product driver to examine.
void refuseWhereTheKernelDrives() {
    if (platform::kernelPointerDevices())
        throw RuntimeError("The kernel's hid-magicmouse drives the virtual trackpad and mouse here, through /dev/uhid; "
                           "inspection needs the Corvane driver (with CORVANE_IOKIT_SOCKET set, its stand-in).");
}

// A service forwarding to the same driver puts its frames beside the test's: the summary counts
// them, and they may sway the verdict. A dry run sends none (its status names no mouse driver).
void tellOfASendingService() {
    const auto status = HelperStatus::read(HelperStatus::url());
    if (!status || status->state != HelperStatus::State::running || !status->mouseDriver || status->pid == getpid())
        return;
    diagnostic("The helper service (pid " + std::to_string(status->pid) +
               ") is sending reports to the driver too; they count in the summary and may sway the verdict.");
}
} // namespace

void inspect(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && arguments[0] == "--driver-status") {
        refuseWhereTheKernelDrives();
        diagnostic(DriverStatus::read().json());
        return;
    }

    // Everything else asks for a self-test; the first argument has done its job.
    bool mouse = false;
    if (arguments.size() == 3) {
        if (arguments[2] != "--mouse") throw RuntimeError(usage);
        mouse = true;
    } else if (arguments.size() != 2) {
        throw RuntimeError(usage);
    }
    const std::string& test = arguments[1];
    const bool neutral = test == "neutral";
    if (!neutral && test != "watchdog") throw RuntimeError(usage);
    refuseWhereTheKernelDrives();

    const DriverCheck::Problems problems = neutral ? DriverCheck::neutral(mouse) : DriverCheck::watchdog(mouse);
    tellOfASendingService();
    diagnostic(DriverStatus::read().summary());
    if (!problems.empty()) {
        std::string text = "FAILED.";
        for (const auto& problem : problems) text += " " + problem;
        throw RuntimeError(text);
    }
    diagnostic(neutral ? "PASSED: the driver took the frame."
                       : "PASSED: the driver released the abandoned touch by itself.");
}

} // namespace corvane
