// The stand-in's CoreFoundation: strings, numbers, booleans and IOKit's matching dictionaries,
// reference counted as Apple documents, and strict where a Mac would crash.
#include "Objects.h"

#include "CorvaneInput/base/Utf8.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cmath>
#include <cstring>
#include <limits>

using corvane::linuxiokit::CFObject;
using corvane::linuxiokit::fatal;
using corvane::linuxiokit::live;
using corvane::linuxiokit::makeCF;

namespace {

// Type ids are handed out at run time on a Mac too; these only need to differ.
constexpr CFTypeID stringTypeId = 7;
constexpr CFTypeID numberTypeId = 22;
constexpr CFTypeID booleanTypeId = 21;
constexpr CFTypeID dictionaryTypeId = 18;
constexpr CFTypeID arrayTypeId = 19;

// Makes a boolean that CFRetain and CFRelease leave alone, so callers may release the shared
// constants any number of times.
CFObject* immortalBoolean(bool truth) {
    CFObject object;
    object.kind = CFObject::Kind::boolean;
    object.truth = truth;
    object.immortal = true;
    return makeCF(std::move(object));
}

// Checks the reference first and its kind second, as the kind can only be read from a live object.
// `call` names the API function in the fatal message.
CFObject& liveOf(const void* reference, CFObject::Kind kind, const char* call) {
    CFObject& object = live(reference, call);
    if (object.kind != kind) fatal(std::string(call) + " on an object of another type");
    return object;
}

// The string's length in UTF-16 units, as CoreFoundation counts it.
CFIndex utf16Length(const std::string& text) {
    // Continuation bytes are skipped, so each character counts once by its lead byte, and twice
    // from 0xF0 up, where UTF-16 needs a surrogate pair. Characters of 2, 3 and 4 bytes in a row
    // make 9 bytes but 1 + 1 + 2 = 4 units. This holds for valid UTF-8 only.
    CFIndex units = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) == 0x80) continue;
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

bool isAscii(const std::string& text) {
    for (unsigned char byte : text)
        if (byte >= 0x80) return false;
    return true;
}

} // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
// The two booleans are made at run time during static initialisation, so a static initialiser in
// another file that runs earlier would still find null here.
const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(immortalBoolean(true));
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(immortalBoolean(false));

CFTypeRef CFRetain(CFTypeRef cf) {
    CFObject& object = live(cf, "CFRetain");
    if (!object.immortal) ++object.references;
    return cf;
}

void CFRelease(CFTypeRef cf) {
    CFObject& object = live(cf, "CFRelease");
    if (object.immortal) return;
    // Only the release that brings the count to zero goes on. Swapping with an empty string frees
    // the buffer, so a pointer got from CFStringGetCStringPtr is dead from then on.
    if (--object.references > 0) return;
    // Keep the object as a released one; drop what it holds.
    std::string().swap(object.text);
    std::string().swap(object.criterionText);
}

CFTypeID CFGetTypeID(CFTypeRef cf) {
    switch (live(cf, "CFGetTypeID").kind) {
    case CFObject::Kind::string: return stringTypeId;
    case CFObject::Kind::number: return numberTypeId;
    case CFObject::Kind::boolean: return booleanTypeId;
    case CFObject::Kind::dictionary: return dictionaryTypeId;
    case CFObject::Kind::array: return arrayTypeId;
    }
    // Reached only if the kind holds none of the listed values; a new kind needs a case of its own
    // above.
    return 0;
}

CFTypeID CFStringGetTypeID(void) { return stringTypeId; }
CFTypeID CFNumberGetTypeID(void) { return numberTypeId; }
CFTypeID CFBooleanGetTypeID(void) { return booleanTypeId; }
CFTypeID CFDictionaryGetTypeID(void) { return dictionaryTypeId; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
    if (!cStr) fatal("CFStringCreateWithCString with a NULL string");
    if (encoding != kCFStringEncodingUTF8) return nullptr;  // the only encoding the stand-in knows
    std::string text(cStr);
    // Refusing bad bytes here lets utf16Length count lead bytes without checking the text again.
    if (!corvane::isValidUtf8(text)) return nullptr;
    CFObject object;
    object.kind = CFObject::Kind::string;
    object.text = std::move(text);
    return reinterpret_cast<CFStringRef>(makeCF(std::move(object)));
}

CFIndex CFStringGetLength(CFStringRef theString) {
    return utf16Length(liveOf(theString, CFObject::Kind::string, "CFStringGetLength").text);
}

// One UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two units,
// so 4 units need no more than 12 bytes. The terminating NUL is not included: callers add one.
// Dividing the maximum by 3 keeps the multiplication from overflowing.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (encoding != kCFStringEncodingUTF8 || length < 0 || length > std::numeric_limits<CFIndex>::max() / 3)
        return -1;  // kCFNotFound
    return length * 3;
}

// Only pure ASCII is offered in place, so callers must handle the copying path as on a Mac,
// where this may return NULL for any string.
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
    CFObject& object = liveOf(theString, CFObject::Kind::string, "CFStringGetCStringPtr");
    if (encoding != kCFStringEncodingUTF8 || !isAscii(object.text)) return nullptr;
    // Points into the object itself, so it is valid only as long as the caller keeps the string
    // alive.
    return object.text.c_str();
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    CFObject& object = liveOf(theString, CFObject::Kind::string, "CFStringGetCString");
    // The NUL counts: "abc" needs a buffer of 4. A buffer that is too small is refused whole and
    // left untouched, never filled with a cut string.
    if (!buffer || encoding != kCFStringEncodingUTF8 || bufferSize <= 0 ||
        object.text.size() + 1 > static_cast<std::size_t>(bufferSize))
        return false;
    std::memcpy(buffer, object.text.c_str(), object.text.size() + 1);
    return true;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    if (!valuePtr) fatal("CFNumberCreate with a NULL value");
    CFObject object;
    object.kind = CFObject::Kind::number;
    switch (theType) {
    // Narrower integers are widened with their sign, so an 8-bit -1 is kept as a 64-bit -1. The
    // type must match what valuePtr points at, since it decides how many bytes are read.
    case kCFNumberSInt8Type: object.integer = *static_cast<const std::int8_t*>(valuePtr); break;
    case kCFNumberSInt16Type: object.integer = *static_cast<const std::int16_t*>(valuePtr); break;
    case kCFNumberSInt32Type: object.integer = *static_cast<const std::int32_t*>(valuePtr); break;
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType: object.integer = *static_cast<const std::int64_t*>(valuePtr); break;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
        object.number = CFObject::Number::real;
        object.real = *static_cast<const double*>(valuePtr);
        break;
    default: return nullptr;  // not needed by anything here
    }
    return reinterpret_cast<CFNumberRef>(makeCF(std::move(object)));
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
    // Tells how the number was stored, not whether it has a fraction: 3.0 created from a double is
    // still a float type.
    return liveOf(number, CFObject::Kind::number, "CFNumberIsFloatType").number == CFObject::Number::real;
}

// Stores the value converted to the type; false when the conversion lost anything.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
    CFObject& object = liveOf(number, CFObject::Kind::number, "CFNumberGetValue");
    if (!valuePtr) fatal("CFNumberGetValue with a NULL destination");
    if (theType == kCFNumberFloat64Type || theType == kCFNumberDoubleType) {
        double value = object.number == CFObject::Number::real                ? object.real
                       : object.number == CFObject::Number::unsignedBeyondInt64 ? static_cast<double>(object.bigUnsigned)
                                                                               : static_cast<double>(object.integer);
        *static_cast<double*>(valuePtr) = value;
        return object.number == CFObject::Number::real || static_cast<std::int64_t>(value) == object.integer;
    }
    // Only 64-bit integers are left; any other type is refused with the destination untouched.
    if (theType != kCFNumberSInt64Type && theType != kCFNumberLongLongType) return false;
    auto* out = static_cast<std::int64_t*>(valuePtr);
    switch (object.number) {
    case CFObject::Number::integer: *out = object.integer; return true;
    // The bits are kept and the sign changes: 18446744073709551615 comes out as -1, and false
    // tells the caller so.
    case CFObject::Number::unsignedBeyondInt64: *out = static_cast<std::int64_t>(object.bigUnsigned); return false;
    // The range is checked before the cast, because converting a double outside it is undefined.
    // The lower limit, -2^63, fits an int64 and is let through; 2^63 does not and is refused.
    // Infinities and NaN give 0 and false.
    case CFObject::Number::real:
        if (!std::isfinite(object.real) || object.real >= 9.2233720368547758e18 || object.real < -9.2233720368547758e18) {
            *out = 0;
            return false;
        }
        *out = static_cast<std::int64_t>(object.real);
        // Converting back shows whether a fraction was dropped: 2.5 is stored as 2 and gives
        // false, 3.0 gives true.
        return static_cast<double>(*out) == object.real;
    }
    return false;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    return liveOf(boolean, CFObject::Kind::boolean, "CFBooleanGetValue").truth;
}

// A dictionary here carries one matching criterion or none, so the count is never more than 1.
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
    return liveOf(theDict, CFObject::Kind::dictionary, "CFDictionaryGetCount").criterion == CFObject::Criterion::none
               ? 0
               : 1;
}

} // extern "C"
