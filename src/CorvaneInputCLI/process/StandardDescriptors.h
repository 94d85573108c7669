#pragma once
// Descriptors 0, 1 and 2 are the standard streams from the start: a closed one gets /dev/null,
// so that nothing the process opens later (the driver's connection, the console) becomes one.
namespace corvane {

void openStandardDescriptors();

} // namespace corvane
