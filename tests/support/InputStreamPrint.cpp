/*
 * Turns stream records and session updates into one line of text for gtest, with the update
 * printer handing its optional record to the record printer.
 */
#include "support/InputStreamPrint.h"

namespace corvane {

void PrintTo(const InputStreamRecord& record, std::ostream* out) {
    // Indexed by the numeric value of record.type, so the order has to follow the enumerators,
    // from 0 for ready to 3 for closed.
    static const char* const names[] = {"ready", "report", "release", "closed"};
    *out << names[static_cast<int>(record.type)] << "(token " << record.token << ", sequence " << record.sequence
         << ", time " << record.time << ", kind " << int(record.kind) << ", id " << int(record.id) << ", "
         << int(record.bytes.size) << " bytes)";
}

void PrintTo(const InputStreamUpdate& update, std::ostream* out) {
    *out << "(reset " << update.reset << ", renew " << update.renew << ", ";
    if (update.record) {
        PrintTo(*update.record, out);
    } else {
        *out << "none";
    }
    *out << ")";
}

} // namespace corvane
