/*
 * Decodes bridge text one character at a time and either drops or escapes the characters that
 * would steer a terminal. Both exported functions walk the text through the same decoder and ask
 * the same predicate, so what one drops the other escapes. The decoder reads lead bytes without
 * checking them, so the text has to be valid UTF-8; only the escaping path tests that for itself.
 */
#include "CorvaneInputCLI/output/TerminalText.h"

#include "CorvaneInput/bridge/ConsoleRecord.h"
#include "CorvaneInput/base/Hex.h"
#include "CorvaneInput/base/Utf8.h"

#include <algorithm>
#include <cstdint>

namespace corvane {

namespace {

// Calls `each` with every character of `text` (valid UTF-8) and the bytes that spell it.
template <class Each>
void forEachCharacter(std::string_view text, Each each) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length =
            std::min<std::size_t>(lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4, text.size() - i);
        // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. C2 9B gives 0x02, then (0x02 << 6) | 0x1B = U+009B, a C1 control.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        each(c, text.substr(i, length));
        i += length;
    }
}

} // namespace

bool steersTerminal(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string printable(std::string_view line) {
    std::string shown;
    shown.reserve(line.size());
    forEachCharacter(line, [&](char32_t c, std::string_view bytes) {
        if (!steersTerminal(c)) shown.append(bytes);
    });
    return shown;
}

std::string escapedForTerminal(std::string_view text) {
    // Bytes that do not spell UTF-8 are escaped one by one already.
    if (!isValidUtf8(text)) return record::escape(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t plain = 0;  // where the text not yet escaped begins
    forEachCharacter(text, [&](char32_t c, std::string_view bytes) {
        // ASCII controls stay in the plain run, which record::escape handles; only the longer
        // characters are spelled out here.
        if (c < 0x80 || !steersTerminal(c)) return;
        const auto at = static_cast<std::size_t>(bytes.data() - text.data());
        out += record::escape(text.substr(plain, at - plain));
        for (char byte : bytes) {
            const auto value = static_cast<std::uint8_t>(byte);
            out += "\\x" + hexText({&value, 1});
        }
        plain = at + bytes.size();
    });
    return out + record::escape(text.substr(plain));
}

} // namespace corvane
