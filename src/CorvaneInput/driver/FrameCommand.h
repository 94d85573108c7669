#pragma once
// The bytes of one command to a virtual device, built on the stack: the four-byte frame
// header, then the frame's payload.
#include "CorvaneInput/stream/PointerFrame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace corvane {

class FrameCommand {
public:
    static constexpr std::size_t headerSize = 4;

    FrameCommand(std::span<const std::uint8_t, headerSize> header, std::span<const std::uint8_t> payload)
        : size_(headerSize + std::min(payload.size(), PointerFrame::longestPayload)) {
        std::copy(header.begin(), header.end(), bytes_.begin());
        std::copy_n(payload.begin(), size_ - headerSize, bytes_.begin() + headerSize);
    }
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

private:
    std::array<std::uint8_t, headerSize + PointerFrame::longestPayload> bytes_;
    std::size_t size_;
};

} // namespace corvane
