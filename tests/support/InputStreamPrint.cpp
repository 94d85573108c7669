#include "support/InputStreamPrint.h"

#include <type_traits>
#include <variant>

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

void PrintTo(const InputStreamSession::Judgement& judgement, std::ostream* out) {
    using Session = InputStreamSession;
    *out << "rule " << int(judgement.rule) << ", ";
    std::visit(
        [out](const auto& detail) {
            using Detail = std::decay_t<decltype(detail)>;
            if constexpr (std::is_same_v<Detail, Session::ExpectedSequence>) *out << "expected sequence " << detail.sequence;
            else if constexpr (std::is_same_v<Detail, Session::LastBridgeTime>) *out << "last bridge time " << detail.time;
            else if constexpr (std::is_same_v<Detail, Session::LastReady>) *out << "last ready at " << detail.at;
            else if constexpr (std::is_same_v<Detail, Session::Requested>) *out << "requested at " << detail.at;
            else if constexpr (std::is_same_v<Detail, Session::Offset>) *out << "offset " << detail.hostMinusBridge;
            else *out << "no detail";
        },
        judgement.detail);
}

} // namespace corvane
