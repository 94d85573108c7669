/*
 * Keeps the objects behind CoreFoundation references and IOKit handles in two tables, and makes a
 * run fail when references are misused or left over. makeCF and issue enter objects with one
 * reference, while live and find look them up again for each call. A released handle stays in its
 * table, emptied, so that later use is recognised. One mutex guards both tables, and functions
 * that take it must not be called with it held. The first object made registers the check that
 * reports survivors at exit.
 */
#include "Objects.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <unordered_map>

namespace corvane::linuxiokit {

namespace {

// Exit status of a run that ended with objects alive or after a misuse.
constexpr int failedRunStatus = 86;

struct Tables {
    std::mutex mutex;
    std::unordered_map<const void*, std::unique_ptr<CFObject>> cf;
    std::unordered_map<std::uint32_t, IOObjectState> io;
    std::uint32_t nextHandle = 0x1003;
    pid_t owner = 0;  // the process that made the objects; a forked child does not report them
    int misuses = 0;
};

Tables& tables() {
    // Never destroyed: the check at exit runs after static destructors may have run.
    static Tables* instance = new Tables;
    return *instance;
}

const char* kindName(CFObject::Kind kind) {
    switch (kind) {
    case CFObject::Kind::string: return "CFString";
    case CFObject::Kind::number: return "CFNumber";
    case CFObject::Kind::boolean: return "CFBoolean";
    case CFObject::Kind::dictionary: return "CFDictionary";
    case CFObject::Kind::array: return "CFArray";
    }
    return "CFType";
}

const char* kindName(IOObjectState::Kind kind) {
    switch (kind) {
    case IOObjectState::Kind::service: return "io_service_t";
    case IOObjectState::Kind::iterator: return "io_iterator_t";
    case IOObjectState::Kind::connection: return "io_connect_t";
    }
    return "io_object_t";
}

// Takes no lock, so fatal and checkAtExit can call it while they hold the table mutex.
void report(const std::string& line) {
    const std::string text = "linux-iokit: " + line + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// Objects still alive when the process ends are leaks a Mac would never report.
void checkAtExit() {
    Tables& t = tables();
    std::lock_guard lock(t.mutex);
    if (t.owner != ::getpid()) return;
    int alive = 0;
    for (const auto& [pointer, object] : t.cf) {
        if (object->references <= 0 || object->immortal) continue;
        ++alive;
        std::string what = kindName(object->kind);
        if (object->kind == CFObject::Kind::string) what += " \"" + object->text.substr(0, 60) + "\"";
        report("leak: " + what + " with " + std::to_string(object->references) + " reference(s)");
    }
    for (const auto& [handle, object] : t.io) {
        if (object.references <= 0) continue;
        ++alive;
        report("leak: " + std::string(kindName(object.kind)) + " " + std::to_string(handle) + " (entry " +
               std::to_string(object.entryId) + ") with " + std::to_string(object.references) + " reference(s)");
    }
    // With nothing alive and no misuse the process keeps the exit status it already had.
    if (alive == 0 && t.misuses == 0) return;
    report(std::to_string(alive) + " object(s) alive at exit, " + std::to_string(t.misuses) +
           " misuse(s); the run fails");
    // _exit skips the flushing of stdio buffers, so it is done here. Calling exit again from an
    // exit handler would be undefined.
    std::fflush(nullptr);
    ::_exit(failedRunStatus);
}

// Called with the lock held, whenever an object is made.
void watchExit(Tables& t) {
    // The handler is registered once, when owner is still 0. A forked child inherits it, but
    // reports only after making an object of its own, which puts its process id here.
    if (t.owner == ::getpid()) return;
    if (t.owner == 0) std::atexit(checkAtExit);
    t.owner = ::getpid();
}

} // namespace

// abort runs no exit handlers, so this line is the only report such a run gives.
void fatal(const std::string& what) {
    report("fatal: " + what);
    std::abort();
}

// Locks the table mutex, which is not recursive: callers must have let go of it first.
void misuse(const std::string& what) {
    report("misuse: " + what);
    Tables& t = tables();
    std::lock_guard lock(t.mutex);
    ++t.misuses;
}

CFObject* makeCF(CFObject object) {
    Tables& t = tables();
    auto owned = std::make_unique<CFObject>(std::move(object));
    CFObject* pointer = owned.get();
    std::lock_guard lock(t.mutex);
    watchExit(t);
    t.cf.emplace(pointer, std::move(owned));
    return pointer;
}

CFObject& live(const void* reference, const char* call) {
    if (!reference) fatal(std::string(call) + "(NULL)");
    Tables& t = tables();
    std::lock_guard lock(t.mutex);
    // The pointer is only compared as a key, never followed, so a stray address can be looked up
    // too.
    auto found = t.cf.find(reference);
    if (found == t.cf.end()) fatal(std::string(call) + " on something that is not a CoreFoundation object");
    if (found->second->references <= 0)
        fatal(std::string(call) + " on a released " + kindName(found->second->kind));
    return *found->second;
}

std::uint32_t issue(IOObjectState object) {
    Tables& t = tables();
    std::lock_guard lock(t.mutex);
    watchExit(t);
    const std::uint32_t handle = t.nextHandle;
    // Handles run 0x1003, 0x1007, 0x100b and so on, so an old number still leads to its own
    // released object.
    t.nextHandle += 4;
    t.io.emplace(handle, std::move(object));
    return handle;
}

IOObjectState* find(std::uint32_t handle, const char* call) {
    Tables& t = tables();
    {
        std::lock_guard lock(t.mutex);
        auto found = t.io.find(handle);
        // The pointer stays valid after the lock ends: unordered_map does not move its elements
        // when it grows, and nothing here erases one.
        if (found != t.io.end() && found->second.references > 0) return &found->second;
        if (handle == 0) return nullptr;  // IO_OBJECT_NULL: the call fails, as on a Mac
    }
    // Outside the block above because misuse takes the same mutex.
    misuse(std::string(call) + " on " + (handle ? "released or unknown" : "null") + " handle " +
           std::to_string(handle));
    return nullptr;
}

void retainHandle(std::uint32_t handle, const char* call) {
    Tables& t = tables();
    std::lock_guard lock(t.mutex);
    auto found = t.io.find(handle);
    if (found == t.io.end() || found->second.references <= 0)
        fatal(std::string(call) + " on released or unknown handle " + std::to_string(handle));
    ++found->second.references;
}

void releaseHandle(std::uint32_t handle, const char* call) {
    // Declared before the lock so that it is destroyed after it: the connection's destructor runs
    // with the mutex free.
    std::unique_ptr<SimulatedRegistryConnection> closing;
    Tables& t = tables();
    std::lock_guard lock(t.mutex);
    auto found = t.io.find(handle);
    if (found == t.io.end() || found->second.references <= 0)
        fatal(std::string(call) + " on released or unknown handle " + std::to_string(handle));
    IOObjectState& object = found->second;
    if (--object.references > 0) return;
    // The handle stays known as released; what it held goes now.
    closing = std::move(object.connection);
    object.entries.clear();
    object.entries.shrink_to_fit();
    object.classes.clear();
}

} // namespace corvane::linuxiokit
