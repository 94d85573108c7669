#pragma once
// "--list-bridges": the bridges discovery finds, for a user who needs a console for --port.

namespace corvane {

// One line per bridge on standard output: its console's path, its registry id and whether the
// console is free, busy or held by the setup app; 0. With none, the error and 1.
int listBridges();

} // namespace corvane
