#pragma once
// The analysis page's time: which parts of it were recorded with the bridge talking, what a
// rate is over them, and round steps for the axes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvane::pageTimeline {

// [from, to), in microseconds of the page's time.
struct Span {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool operator==(const Span&) const = default;
};

// What of `within` lies outside every one of `gaps` (in order of time, none overlapping).
std::vector<Span> outside(Span within, std::span<const Span> gaps);
std::uint64_t length(std::span<const Span> spans);

// Reports a second over the time they could have come in: a bin cut short by the recording's
// end or by a silence is not a slow one. None without such time.
std::optional<double> perSecond(std::uint64_t reports, std::uint64_t micros);

// A round step (1, 2 or 5 times a power of ten) giving about `count` ticks up to `top`.
double step(double top, int count);
// The axis' top for values up to `peak`: a whole number of steps with room above the peak.
double top(double peak, int count);

} // namespace corvane::pageTimeline
