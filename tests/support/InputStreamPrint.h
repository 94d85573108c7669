#pragma once
// Readable gtest output for input-stream records, session answers and judgements.
#include "CorvaneInput/stream/InputStreamSession.h"

#include <ostream>

namespace corvane {

void PrintTo(const InputStreamRecord& record, std::ostream* out);
void PrintTo(const InputStreamUpdate& update, std::ostream* out);
void PrintTo(const InputStreamSession::Judgement& judgement, std::ostream* out);

} // namespace corvane
