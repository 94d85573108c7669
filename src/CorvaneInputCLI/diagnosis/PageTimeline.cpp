#include "CorvaneInputCLI/diagnosis/PageTimeline.h"

#include <algorithm>
#include <cmath>

namespace corvane::pageTimeline {

std::vector<Span> outside(Span within, std::span<const Span> gaps) {
    std::vector<Span> parts;
    // The first gap that may reach into `within`: gaps are few next to the bins that ask.
    auto gap = std::partition_point(gaps.begin(), gaps.end(), [&](const Span& g) { return g.to <= within.from; });
    std::uint64_t at = within.from;
    for (; gap != gaps.end() && gap->from < within.to; ++gap) {
        if (gap->from > at) parts.push_back({at, gap->from});
        at = std::max(at, gap->to);
    }
    if (at < within.to) parts.push_back({at, within.to});
    return parts;
}

std::uint64_t length(std::span<const Span> spans) {
    std::uint64_t total = 0;
    for (const Span& s : spans) total += s.to - s.from;
    return total;
}

std::optional<double> perSecond(std::uint64_t reports, std::uint64_t micros) {
    if (micros == 0) return std::nullopt;
    return static_cast<double>(reports) * 1e6 / static_cast<double>(micros);
}

double step(double top, int count) {
    if (!(top > 0)) return 1;
    const double rough = top / std::max(count, 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double factor : {1.0, 2.0, 5.0})
        if (factor * power >= rough) return factor * power;
    return 10 * power;
}

double top(double peak, int count) {
    // A tenth above the peak at least, so the highest value never lies on the frame.
    const double wanted = std::max(peak, 1.0) * 1.1;
    const double s = step(wanted, count);
    return std::ceil(wanted / s) * s;
}

} // namespace corvane::pageTimeline
