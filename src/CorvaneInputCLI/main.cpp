// CorvaneInput: forwards the bridge's trackpad and mouse reports to the Corvane driver.
#include "CorvaneInputCLI/options/Launch.h"
#include "CorvaneInputCLI/output/StandardStreams.h"
#include "CorvaneInputCLI/process/Process.h"
#include "CorvaneInputCLI/process/StandardDescriptors.h"

#include <cstdlib>

int main(int argc, char** argv) {
    // A closed standard stream gets /dev/null before anything else can take its number.
    corvane::openStandardDescriptors();
    // Their writers, which never let a stalled reader hold up the helper.
    corvane::startStandardOutput();
    // Fresh process-wide state, and the executable's identity before anything can replace it.
    corvane::resetProcessState();
    // Parse the command line, run exactly one mode, and end with its status.
    std::exit(corvane::launch(argc, argv));
}
