#pragma once
// Readable gtest output for input-stream records and session answers.
#include "CorvaneInput/stream/InputStreamSession.h"

#include <ostream>

namespace corvane {

void PrintTo(const InputStreamRecord& record, std::ostream* out);
void PrintTo(const InputStreamUpdate& update, std::ostream* out);

} // namespace corvane
