#pragma once
// The objects behind the stand-in's CoreFoundation references and IOKit handles, with the
// bookkeeping that makes it strict: every reference is counted, a reference that was given
// back may not be used again, and what is still alive when the process ends fails the run.
#include "SimulatedRegistryConnection.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::linuxiokit {

// A CoreFoundation object. Its memory is kept after the last release, so that a later use
// of the same pointer is recognised as a use of a released object.
struct CFObject {
    enum class Kind { string, number, boolean, dictionary, array };
    Kind kind = Kind::string;
    long references = 1;  // 0: released
    bool immortal = false;
    std::string text;                 // string: UTF-8
    std::int64_t integer = 0;         // number, when it is an integer that fits
    double real = 0;                  // number, when it is a float
    enum class Number { integer, unsignedBeyondInt64, real } number = Number::integer;
    std::uint64_t bigUnsigned = 0;    // number beyond INT64_MAX
    bool truth = false;               // boolean
    // dictionary: a matching dictionary's one criterion
    enum class Criterion { none, name, className, entryId } criterion = Criterion::none;
    std::string criterionText;
    std::uint64_t criterionId = 0;
};

// An IOKit object behind a handle.
struct IOObjectState {
    enum class Kind { service, iterator, connection };
    Kind kind = Kind::service;
    long references = 1;  // 0: released
    std::uint64_t entryId = 0;                 // service
    std::vector<std::string> classes;          // service: the classes the registry said it conforms to
    std::vector<SimulatedEntry> entries;       // iterator
    std::size_t next = 0;                      // iterator
    std::unique_ptr<SimulatedRegistryConnection> connection;  // connection
};

// Reports a misuse on standard error and aborts, as a Mac would crash.
[[noreturn]] void fatal(const std::string& what);
// Reports a misuse that the call survives by failing; the run then fails at exit.
void misuse(const std::string& what);

// CF objects: made with one reference; `live` checks a pointer and aborts on a released or
// unknown one.
CFObject* makeCF(CFObject object);
CFObject& live(const void* reference, const char* call);

// IO handles: issued with one reference, never reused.
std::uint32_t issue(IOObjectState object);
// The live object behind a handle of one of the kinds, or null after reporting the misuse.
IOObjectState* find(std::uint32_t handle, const char* call);
// Drops one reference; aborts when the handle was already released or never issued.
void releaseHandle(std::uint32_t handle, const char* call);
void retainHandle(std::uint32_t handle, const char* call);

} // namespace corvane::linuxiokit
