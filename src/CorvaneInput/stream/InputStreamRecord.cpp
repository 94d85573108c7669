#include "CorvaneInput/stream/InputStreamRecord.h"

#include "CorvaneInput/base/Hex.h"

#include "CorvaneInput/stream/PointerFrame.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace corvane {

namespace {

constexpr std::string_view streamPrefix = "EVT input";
constexpr std::size_t maxLineLength = 511;
constexpr std::uint8_t noFrameReportId = 0x90;
constexpr std::size_t noFramePayloadLength = 2;

using Rule = InputProtocolError::Rule;

[[noreturn]] void malformed(Rule rule) { throw InputProtocolError(rule); }

// Every report line passes through here, so payloads are decoded eight characters at a time:
// one 64-bit word holds eight characters, the first in the lowest byte.
namespace word {

static_assert(std::endian::native == std::endian::little, "words are loaded first character lowest");

constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highBits = ones * 0x80;
constexpr std::uint64_t lowNibbles = ones * 0x0F;

std::uint64_t load(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The high bit of each byte of `ascii` (all bytes below 0x80) that lies in [low, high]; the
// sums stay below 0x100 per byte, so no carry crosses into the next byte.
constexpr std::uint64_t within(std::uint64_t ascii, std::uint8_t low, std::uint8_t high) {
    const std::uint64_t atLeastLow = ascii + ones * (0x80 - low);
    const std::uint64_t aboveHigh = ascii + ones * (0x7F - high);
    return atLeastLow & ~aboveHigh & highBits;
}

// Decodes eight hex digits into four bytes, high nibble first; false when any character is
// not a hex digit (the bytes written are then meaningless).
bool hexBytes(std::uint64_t word, std::uint8_t* out) {
    const std::uint64_t ascii = word & ~highBits;
    const std::uint64_t digits = within(ascii, '0', '9');
    const std::uint64_t letters = within(ascii | ones * 0x20, 'a', 'f');
    const std::uint64_t nibbles = (word & lowNibbles) + (letters >> 7) * 9;
    std::uint64_t pairs = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FF;
    pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFF;
    const auto four = static_cast<std::uint32_t>(pairs | (pairs >> 16));
    std::memcpy(out, &four, sizeof four);
    return ((digits | letters) & ~word) == highBits;
}

} // namespace word

// Hex digit values, 0xFF for everything that is not a hex digit.
constexpr std::array<std::uint8_t, 256> nibbleValues = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(0xFF);
    for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        table['a' + i] = static_cast<std::uint8_t>(10 + i);
        table['A' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return table;
}();

// Decimal digits that always fit the 64-bit accumulator, whatever they are.
constexpr std::size_t unwrappedDigits = std::numeric_limits<std::uint64_t>::digits10;

// The value of a run of decimal digits, refused when it does not fit T; for the rare runs
// longer than unwrappedDigits (many leading zeros, or a value too large).
template <typename T>
std::uint64_t checkedValue(const char* digits, const char* end) {
    constexpr std::uint64_t limit = std::numeric_limits<T>::max();
    std::uint64_t value = 0;
    for (; digits != end; ++digits) {
        const unsigned digit = static_cast<unsigned>(*digits - '0');
        if (value > (limit - digit) / 10) malformed(Rule::tooLarge);
        value = value * 10 + digit;
    }
    return value;
}

// Reads the space-separated fields after the record's word and version, front to back. A
// field's reader consumes its characters and then the single separator, so a
// field that holds anything more (another character, or a second space making an empty
// field) fails where it stands.
class FieldReader {
public:
    explicit FieldReader(std::string_view fields) : at_(fields.data()), end_(fields.data() + fields.size()) {}

    // An optional "+" (or "-" for zero) and at least one decimal digit, fitting T.
    template <typename T>
    T number() {
        requireField();
        bool negative = false;
        if (at_ != end_ && (*at_ == '+' || *at_ == '-')) negative = *at_++ == '-';
        const char* digits = at_;
        // Unchecked: a run of at most unwrappedDigits cannot wrap, and longer runs are read again.
        std::uint64_t value = 0;
        for (; at_ != end_; ++at_) {
            const unsigned digit = static_cast<unsigned char>(*at_) - unsigned{'0'};
            if (digit > 9) break;
            value = value * 10 + digit;
        }
        const auto count = static_cast<std::size_t>(at_ - digits);
        if (count > unwrappedDigits) value = checkedValue<T>(digits, at_);
        if (count == 0) malformed(Rule::notNumber);
        if (value > std::numeric_limits<T>::max()) malformed(Rule::tooLarge);
        if (negative && value != 0) malformed(Rule::negative);
        endField();
        return static_cast<T>(value);
    }

    // The last field as a non-empty, even run of hex digits, high nibble first, at most the
    // buffer's size. A space in it is not a hex digit, so a further field fails here too.
    void lastHex(ReportBytes& out) {
        requireField();
        const auto digits = static_cast<std::size_t>(end_ - at_);
        if (digits == 0 || digits % 2 != 0 || digits > 2 * ReportBytes::capacity)
            malformed(Rule::payloadLength);
        std::uint8_t* to = out.data.data();
        bool valid = true;
        for (; end_ - at_ >= 8; at_ += 8, to += 4) valid &= word::hexBytes(word::load(at_), to);
        std::uint8_t invalid = 0;
        for (; at_ != end_; at_ += 2) {
            const std::uint8_t high = nibbleValues[static_cast<unsigned char>(at_[0])];
            const std::uint8_t low = nibbleValues[static_cast<unsigned char>(at_[1])];
            invalid |= high | low;
            *to++ = static_cast<std::uint8_t>(high << 4 | low);
        }
        if (!valid || invalid > 0x0F) malformed(Rule::payloadNotHex);
        out.size = static_cast<std::uint8_t>(digits / 2);
        hasField_ = false;
    }

    // The line must have no field left.
    void finish() const {
        if (hasField_) malformed(Rule::moreFields);
    }

private:
    void requireField() const {
        if (!hasField_) malformed(Rule::fewerFields);
    }

    void endField() {
        if (at_ == end_) {
            hasField_ = false;
        } else if (*at_ == ' ') {
            ++at_;
        } else {
            malformed(Rule::strayCharacter);
        }
    }

    const char* at_;
    const char* end_;
    bool hasField_ = true;
};

// What follows "EVT input" up to the token: the rest of the record's word, then version 1.
struct RecordHead {
    std::string_view text;
    InputStreamRecord::Case type;
};
constexpr RecordHead recordHeads[] = {
    {" 1 ", InputStreamRecord::Case::report},
    {".ready 1 ", InputStreamRecord::Case::ready},
    {".release 1 ", InputStreamRecord::Case::release},
    {".closed 1 ", InputStreamRecord::Case::closed},
};

bool reportFits(std::uint8_t kind, std::uint8_t id, std::size_t length) {
    if (id == noFrameReportId) return length == noFramePayloadLength;
    const auto device = pointerDeviceFromRaw(kind);
    return device && id == multitouchReportId(*device) && multitouchLengthFits(*device, length);
}

std::uint8_t readKind(FieldReader& fields) {
    const auto kind = fields.number<std::uint8_t>();
    if (!pointerDeviceFromRaw(kind)) malformed(Rule::unknownKind);
    return kind;
}

} // namespace

InputProtocolError::InputProtocolError(Rule rule) : Error("malformed input record"), rule_(rule) {}

const char* InputProtocolError::ruleText(Rule rule) {
    switch (rule) {
    case Rule::tooLong: return "longer than 511 bytes";
    case Rule::unknownHead: return "unknown record word or version";
    case Rule::fewerFields: return "fewer fields than the record has";
    case Rule::moreFields: return "more fields than the record has";
    case Rule::notNumber: return "field is not a number";
    case Rule::tooLarge: return "number too large for its field";
    case Rule::negative: return "negative number";
    case Rule::strayCharacter: return "stray character after a number";
    case Rule::tokenZero: return "token 0";
    case Rule::unknownKind: return "kind is neither 2 nor 3";
    case Rule::payloadLength: return "payload is not an even run of 2 to 276 hex digits";
    case Rule::payloadNotHex: return "payload holds a character that is not a hex digit";
    case Rule::reportMismatch: return "report ID and payload length do not fit the kind";
    }
    return "malformed";
}

bool ReportBytes::operator==(const ReportBytes& other) const {
    return size == other.size && std::equal(data.begin(), data.begin() + size, other.data.begin());
}

bool InputStreamRecord::operator==(const InputStreamRecord& other) const {
    if (type != other.type || token != other.token) return false;
    switch (type) {
    case Case::ready: return time == other.time && sequence == other.sequence;
    case Case::report:
        return sequence == other.sequence && time == other.time && kind == other.kind && id == other.id &&
               bytes == other.bytes;
    case Case::release: return sequence == other.sequence && time == other.time && kind == other.kind;
    case Case::closed: return true;
    }
    return false;
}

std::optional<InputStreamRecord> InputStreamRecord::parse(std::string_view line) {
    // Every path returns this one object, so it is built in the caller's storage, not copied;
    // engaged from the start, as a disengaged optional is zeroed whole.
    std::optional<InputStreamRecord> result(std::in_place);
    if (!line.starts_with(streamPrefix)) {
        result.reset();
        return result;
    }
    if (line.size() > maxLineLength) malformed(Rule::tooLong);

    std::string_view rest = line.substr(streamPrefix.size());
    const auto head = std::find_if(std::begin(recordHeads), std::end(recordHeads),
                                   [&](const RecordHead& candidate) { return rest.starts_with(candidate.text); });
    if (head == std::end(recordHeads)) malformed(Rule::unknownHead);
    rest.remove_prefix(head->text.size());

    InputStreamRecord& record = *result;
    record.type = head->type;
    FieldReader fields(rest);
    record.token = fields.number<std::uint32_t>();
    if (record.token == 0) malformed(Rule::tokenZero);
    switch (record.type) {
    case Case::ready:
        record.time = fields.number<std::uint64_t>();
        record.sequence = fields.number<std::uint32_t>();
        break;
    case Case::report:
    case Case::release:
        record.sequence = fields.number<std::uint32_t>();
        record.time = fields.number<std::uint64_t>();
        record.kind = readKind(fields);
        if (record.type == Case::report) {
            record.id = fields.number<std::uint8_t>();
            fields.lastHex(record.bytes);
            if (!reportFits(record.kind, record.id, record.bytes.size))
                malformed(Rule::reportMismatch);
        }
        break;
    case Case::closed: break;
    }
    fields.finish();
    return result;
}

std::string InputStreamRecord::format() const {
    const std::string head = " 1 " + std::to_string(token);
    switch (type) {
    case Case::ready: return "EVT input.ready" + head + " " + std::to_string(time) + " " + std::to_string(sequence);
    case Case::report:
        return "EVT input" + head + " " + std::to_string(sequence) + " " + std::to_string(time) + " " +
               std::to_string(kind) + " " + std::to_string(id) + " " + hexText(bytes.view());
    case Case::release:
        return "EVT input.release" + head + " " + std::to_string(sequence) + " " + std::to_string(time) + " " +
               std::to_string(kind);
    case Case::closed: break;
    }
    return "EVT input.closed" + head;
}

InputStreamRecord InputStreamRecord::ready(std::uint32_t token, std::uint64_t time, std::uint32_t sequence) {
    InputStreamRecord record;
    record.type = Case::ready;
    record.token = token;
    record.time = time;
    record.sequence = sequence;
    return record;
}

InputStreamRecord InputStreamRecord::report(std::uint32_t token, std::uint32_t sequence, std::uint64_t time,
                                            std::uint8_t kind, std::uint8_t id,
                                            std::span<const std::uint8_t> bytes) {
    if (bytes.size() > ReportBytes::capacity) malformed(Rule::payloadLength);
    InputStreamRecord record = release(token, sequence, time, kind);
    record.type = Case::report;
    record.id = id;
    std::copy(bytes.begin(), bytes.end(), record.bytes.data.begin());
    record.bytes.size = static_cast<std::uint8_t>(bytes.size());
    return record;
}

InputStreamRecord InputStreamRecord::release(std::uint32_t token, std::uint32_t sequence, std::uint64_t time,
                                             std::uint8_t kind) {
    InputStreamRecord record;
    record.type = Case::release;
    record.token = token;
    record.sequence = sequence;
    record.time = time;
    record.kind = kind;
    return record;
}

InputStreamRecord InputStreamRecord::closed(std::uint32_t token) {
    InputStreamRecord record;
    record.type = Case::closed;
    record.token = token;
    return record;
}

} // namespace corvane
