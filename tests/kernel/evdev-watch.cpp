// The rig's judge inside the booted kernel: it follows the evdev devices hid-magicmouse makes
// for the helper's virtual trackpad and mouse, from their creation to their removal, and says
// whether what the kernel reported is what the scenario named on the command line should give.
// It knows the gestures from their own description, not from the helper.
#include <linux/input.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <ctime>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int appleBluetooth = 0x004C;
constexpr int trackpadProduct = 0x0265;
constexpr int mouseProduct = 0x0269;
constexpr int slotCount = 16;

struct Touch {
    int firstX = 0, firstY = 0, lastX = 0, lastY = 0;
    bool positioned = false;
    bool clicked = false;  // the button went down while it touched
    int concurrent = 1;    // the most contacts down at once while it touched
    int maxPressure = 0;
};

// What one frame (up to SYN_REPORT) left on the device.
struct Frame {
    long relX = 0;  // the frame's own motion
    bool left = false, right = false, middle = false;
    std::vector<int> activeX;  // the x of each contact down, by slot
};

struct Device {
    std::string name;
    std::string node;
    std::string module;  // of the HID driver bound below it
    int fd = -1;
    bool gone = false;
    int slot = 0;
    int trackingId[slotCount];
    int x[slotCount] = {}, y[slotCount] = {};
    std::optional<std::size_t> open[slotCount];  // index into touches
    std::vector<Touch> touches;
    std::set<int> keysDown;
    std::map<int, int> presses;
    long relSumX = 0, relSumY = 0, relPathX = 0, relPathY = 0;
    bool dropped = false;
    std::vector<Frame> frames;
    long frameRelX = 0;
    bool letGoAfterTouch = false;  // a frame ended with nothing down after a contact had been

    Device() { std::fill(std::begin(trackingId), std::end(trackingId), -1); }
    int active() const { return static_cast<int>(std::count_if(std::begin(trackingId), std::end(trackingId), [](int id) { return id >= 0; })); }
    bool anythingDown() const { return active() > 0 || !keysDown.empty(); }
};

std::string linkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    std::string full(target, static_cast<std::size_t>(n));
    return full.substr(full.rfind('/') + 1);
}

void endFrame(Device& d);

void apply(Device& d, const input_event& e) {
    if (e.type == EV_SYN && e.code == SYN_DROPPED) d.dropped = true;
    if (e.type == EV_SYN && e.code == SYN_REPORT) endFrame(d);
    if (e.type == EV_KEY) {
        if (e.value) {
            if (!d.keysDown.count(e.code)) ++d.presses[e.code];
            d.keysDown.insert(e.code);
            if (e.code == BTN_LEFT)
                for (auto& index : d.open)
                    if (index) d.touches[*index].clicked = true;
        } else {
            d.keysDown.erase(e.code);
        }
    }
    if (e.type == EV_REL && e.code == REL_X) d.relSumX += e.value, d.relPathX += std::abs(e.value), d.frameRelX += e.value;
    if (e.type == EV_REL && e.code == REL_Y) d.relSumY += e.value, d.relPathY += std::abs(e.value);
    if (e.type != EV_ABS) return;
    if (e.code == ABS_MT_SLOT) {
        d.slot = std::clamp(e.value, 0, slotCount - 1);
        return;
    }
    const int s = d.slot;
    if (e.code == ABS_MT_TRACKING_ID) {
        d.trackingId[s] = e.value;
        if (e.value >= 0) {
            d.touches.push_back({});
            d.open[s] = d.touches.size() - 1;
        } else {
            d.open[s].reset();
        }
        const int now = d.active();
        for (auto& index : d.open)
            if (index) d.touches[*index].concurrent = std::max(d.touches[*index].concurrent, now);
        return;
    }
    if (e.code == ABS_MT_POSITION_X) d.x[s] = e.value;
    if (e.code == ABS_MT_POSITION_Y) d.y[s] = e.value;
    if (e.code == ABS_MT_PRESSURE && d.open[s])
        d.touches[*d.open[s]].maxPressure = std::max(d.touches[*d.open[s]].maxPressure, e.value);
}

// At the end of each frame: the input layer leaves out a value that has not changed, so a
// contact's position is the slot's, whichever events the frame carried.
void endFrame(Device& d) {
    Frame frame{.relX = std::exchange(d.frameRelX, 0), .left = d.keysDown.count(BTN_LEFT) != 0,
                .right = d.keysDown.count(BTN_RIGHT) != 0, .middle = d.keysDown.count(BTN_MIDDLE) != 0, .activeX = {}};
    for (int s = 0; s < slotCount; ++s)
        if (d.trackingId[s] >= 0) frame.activeX.push_back(d.x[s]);
    d.frames.push_back(std::move(frame));
    if (!d.touches.empty() && !d.anythingDown()) d.letGoAfterTouch = true;
    for (int s = 0; s < slotCount; ++s) {
        if (!d.open[s]) continue;
        Touch& t = d.touches[*d.open[s]];
        if (!t.positioned) t.firstX = d.x[s], t.firstY = d.y[s], t.positioned = true;
        t.lastX = d.x[s], t.lastY = d.y[s];
    }
}

// Opens an event node if it is one of the two devices.
void consider(const std::string& node, std::map<int, Device>& devices) {
    for (const auto& [product, device] : devices)
        if (device.node == node) return;
    const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    input_id id{};
    if (ioctl(fd, EVIOCGID, &id) != 0 || id.vendor != appleBluetooth ||
        (id.product != trackpadProduct && id.product != mouseProduct) || devices.count(id.product)) {
        close(fd);
        return;
    }
    Device& d = devices[id.product];
    d.fd = fd;
    d.node = node;
    char name[256] = {};
    ioctl(fd, EVIOCGNAME(sizeof name - 1), name);
    d.name = name;
    const std::string event = node.substr(node.rfind('/') + 1);
    // event -> input device -> HID device, whose driver is the one that decodes the reports.
    d.module = linkTarget("/sys/class/input/" + event + "/device/device/driver/module");
    std::printf("evdev-watch: %s is %s, HID driver module %s\n", node.c_str(), d.name.c_str(),
                d.module.empty() ? "(none)" : d.module.c_str());
}

void scan(std::map<int, Device>& devices) {
    DIR* dir = opendir("/dev/input");
    if (!dir) return;
    while (const dirent* entry = readdir(dir))
        if (std::strncmp(entry->d_name, "event", 5) == 0) consider(std::string("/dev/input/") + entry->d_name, devices);
    closedir(dir);
}

struct Verdict {
    std::vector<std::string> failures;
    void require(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
    }
};

bool near(int value, int expected, int tolerance) { return std::abs(value - expected) <= tolerance; }

// A trackpad contact of the gestures, in the kernel's coordinates: y points up, so the
// bridge's y is negated. The input layer smooths positions by its fuzz (4).
bool touchFrom(const Device& d, int x0, int y0, int x1, int y1, int count, bool clicked = false) {
    constexpr int smoothing = 16;
    return std::any_of(d.touches.begin(), d.touches.end(), [&](const Touch& t) {
        return near(t.firstX, x0, smoothing) && near(t.firstY, y0, smoothing) && near(t.lastX, x1, smoothing) &&
               near(t.lastY, y1, smoothing) && t.concurrent >= count && (!clicked || t.clicked) && t.maxPressure > 0;
    });
}

void judgeCommon(Verdict& v, const Device& d, const char* what) {
    const std::string name = what;
    v.require(d.fd >= 0 || d.gone, name + " never appeared as an evdev device");
    v.require(d.module == "hid_magicmouse", name + "'s HID driver is \"" + d.module + "\", not hid_magicmouse");
    v.require(d.gone, name + " was not removed when the helper ended");
    v.require(!d.anythingDown(), name + " still had something down when it was removed");
    v.require(!d.dropped, name + "'s events overflowed (SYN_DROPPED)");
}

void judgeGestures(Verdict& v, const Device& pad, const Device& mouse) {
    // finger: (-1500, -600) to (-900, -300); scroll: (+-400, 900) to (+-400, -300), together;
    // click: resting at (0, 0), pressed in the middle third.
    v.require(touchFrom(pad, -1500, 600, -900, 300, 1), "the trackpad never showed the finger gesture's contact");
    v.require(touchFrom(pad, -400, -900, -400, 300, 2) && touchFrom(pad, 400, -900, 400, 300, 2),
              "the trackpad never showed the scroll gesture's two contacts together");
    v.require(touchFrom(pad, 0, 0, 0, 0, 1, true), "the trackpad never showed the click gesture's pressed contact");
    v.require(pad.presses.count(BTN_LEFT) != 0, "the trackpad's button never went down");
    // mouse: once round a circle of radius 400 (4 * 400 counts of travel on each axis);
    // mouse-click: the left button; mouse-swipe: a contact moving along the surface.
    v.require(mouse.relPathX >= 1500 && mouse.relPathY >= 1500,
              "the mouse moved " + std::to_string(mouse.relPathX) + "/" + std::to_string(mouse.relPathY) +
                  " counts, not once round the circle");
    v.require(mouse.presses.count(BTN_LEFT) != 0, "the mouse's left button never went down");
    v.require(std::any_of(mouse.touches.begin(), mouse.touches.end(),
                          [](const Touch& t) { return t.positioned && t.firstY != t.lastY; }),
              "the mouse never showed the swipe's moving contact");
}


// The frame checks' payloads that the helper passes, each with what the kernel's hid-magicmouse
// makes of it. Two rows are where the kernel reads a report otherwise than the helper's checks:
// a trackpad contact touches for the kernel when byte 3's top two bits are 10, not when any of
// bytes 4-7 is non-zero; and a mouse contact that is simply no longer listed stays down.
struct TableRow {
    const char* what;
    bool trackpad;
    std::vector<std::uint8_t> payload;  // for the mouse, bytes 1-2 are set to the row's motion
    bool left = false, right = false;
    int contacts = 0;       // down after the row
    int contactX = 0;       // of the first contact down (trackpad)
    bool difference = false;
};

using Bytes = std::vector<std::uint8_t>;

Bytes trackpadContact(int x, int y, std::uint8_t state, bool touchBytes, std::uint8_t id) {
    const std::uint32_t position = (static_cast<std::uint32_t>(x) & 0x1fff) | (static_cast<std::uint32_t>(y) & 0x1fff) << 13 |
                                   static_cast<std::uint32_t>(state) << 30;
    Bytes bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(position >> shift));
    const Bytes touch = touchBytes ? Bytes{0x30, 0x28, 0x20, 0x40} : Bytes{0, 0, 0, 0};
    bytes.insert(bytes.end(), touch.begin(), touch.end());
    bytes.push_back(static_cast<std::uint8_t>(0x20 | id));
    return bytes;
}

Bytes mouseContact(std::uint8_t byte5, std::uint8_t byte6, std::uint8_t byte7) { return {0, 0, 0, 0, 0x18, byte5, byte6, byte7}; }

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

constexpr int rowX = -250, rowY = 400;
constexpr std::uint8_t rowId = 3, markerId = 15;
const Bytes trackpadHeader{0x00, 0x00, 0x00};
const Bytes mouseHeader(13, 0);

const std::vector<TableRow>& table() {
    static const std::vector<TableRow> rows = {
        {"trackpad, 3 bytes, byte 0 = 0x01: the button", true, {0x01, 0x00, 0x00}, true},
        {"trackpad, 3 bytes, byte 0 = 0x02: nothing", true, {0x02, 0x00, 0x00}},
        {"trackpad, one contact with bytes 4-7 zero: not touching", true,
         joined({trackpadHeader, trackpadContact(rowX, rowY, 0, false, rowId)})},
        {"trackpad, one contact with byte 7 = 0x01 and byte 3's top bits 00: the helper's touch, not the kernel's", true,
         joined({trackpadHeader, Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, rowId}}), false, false, 0, 0, true},
        {"trackpad, one contact with byte 3's top bits 10 and bytes 4-7 zero: the kernel's touch, not the helper's", true,
         joined({trackpadHeader, trackpadContact(rowX, rowY, 2, false, rowId)}), false, false, 1, rowX, true},
        {"trackpad, one contact touching by both rules, at its position", true,
         joined({trackpadHeader, trackpadContact(rowX, rowY, 2, true, rowId)}), false, false, 1, rowX},
        {"mouse, 7 bytes, byte 0 = 0x02: the right button", false, {0x02, 0, 0, 0, 0, 0, 0}, false, true},
        {"mouse, 7 bytes, byte 0 = 0x04: nothing", false, {0x04, 0, 0, 0, 0, 0, 0}},
        {"mouse, 13-byte header alone, byte 0 = 0x01: the left button", false,
         joined({Bytes{0x01}, Bytes(12, 0)}), true},
        {"mouse, one contact with byte 7 = 0x0F: not touching", false,
         joined({mouseHeader, mouseContact(0x40, 0x00, 0x0F)})},
        {"mouse, one contact with byte 7 = 0x10: touching", false, joined({mouseHeader, mouseContact(0x40, 0x00, 0x10)}),
         false, false, 1},
        {"mouse, contacts 1 and 5 (bytes 5-6 = 40 00 and 40 01)", false,
         joined({mouseHeader, mouseContact(0x40, 0x00, 0x40), mouseContact(0x40, 0x01, 0x40)}), false, false, 2},
        {"mouse, the 13-byte header alone after contacts 1 and 5: the kernel keeps both down", false, mouseHeader, false,
         false, 2, 0, true},
    };
    return rows;
}

int rowMotion(std::size_t row) { return 1000 + static_cast<int>(row); }
int markerX(std::size_t row) { return 100 * (static_cast<int>(row) + 1); }

std::string hex(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (auto byte : bytes) std::snprintf(pair, sizeof pair, "%02x", byte), text += pair;
    return text;
}

// The bridge simulator's trace of the table: each trackpad row follows a marker contact (at a
// position of its own) that the row's frame lets go; each mouse row carries a motion of its
// own. After each row everything is let go again, mouse contacts by being listed lifted, except
// after the row whose point is that the kernel keeps what is no longer listed.
void printTableTrace() {
    constexpr int gap = 40000;  // µs between reports
    std::printf("0 trackpad 0x31 %s\n0 mouse 0x12 %s\n", hex(trackpadHeader).c_str(), hex(Bytes(7, 0)).c_str());
    const auto& rows = table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TableRow& row = rows[i];
        if (row.trackpad) {
            const Bytes marker = joined({trackpadHeader, trackpadContact(markerX(i), 0, 2, true, markerId)});
            std::printf("%d trackpad 0x31 %s\n", gap, hex(marker).c_str());
            std::printf("%d trackpad 0x31 %s\n", gap, hex(row.payload).c_str());
            std::printf("%d trackpad 0x31 %s\n", gap, hex(trackpadHeader).c_str());
            continue;
        }
        Bytes payload = row.payload;
        payload[1] = static_cast<std::uint8_t>(rowMotion(i) & 0xff);
        payload[2] = static_cast<std::uint8_t>(rowMotion(i) >> 8);
        std::printf("%d mouse 0x12 %s\n", gap, hex(payload).c_str());
        if (i + 1 < rows.size() && rows[i + 1].difference && !rows[i + 1].trackpad) continue;
        // The contacts down now are this row's, or the last row's where this one lists none.
        Bytes lifted = payload.size() > mouseHeader.size() || i == 0 ? payload : rows[i - 1].payload;
        std::fill(lifted.begin(), lifted.begin() + 5, 0);
        for (std::size_t at = mouseHeader.size() + 7; at < lifted.size(); at += 8) lifted[at] = 0;
        if (lifted.size() > mouseHeader.size()) std::printf("%d mouse 0x12 %s\n", gap, hex(lifted).c_str());
        std::printf("%d mouse 0x12 %s\n", gap, hex(Bytes(7, 0)).c_str());
    }
}

// The frame that row `i` made, if it came.
const Frame* rowFrame(const Device& pad, const Device& mouse, std::size_t i) {
    if (!table()[i].trackpad) {
        for (const auto& f : mouse.frames)
            if (f.relX == rowMotion(i)) return &f;
        return nullptr;
    }
    for (std::size_t f = 0; f + 1 < pad.frames.size(); ++f) {
        const auto& xs = pad.frames[f].activeX;
        if (std::find(xs.begin(), xs.end(), markerX(i)) != xs.end() &&
            std::find(pad.frames[f + 1].activeX.begin(), pad.frames[f + 1].activeX.end(), markerX(i)) ==
                pad.frames[f + 1].activeX.end())
            return &pad.frames[f + 1];
    }
    return nullptr;
}

void judgeTable(Verdict& v, const Device& pad, const Device& mouse, bool quiet = false) {
    const auto& rows = table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TableRow& row = rows[i];
        const Frame* f = rowFrame(pad, mouse, i);
        const std::string name = std::string(row.what) + (row.difference ? " [a difference]" : "");
        if (!f) {
            v.require(false, name + ": no frame of the row arrived");
            continue;
        }
        const bool ok = f->left == row.left && f->right == row.right && !f->middle &&
                        static_cast<int>(f->activeX.size()) == row.contacts &&
                        (!row.trackpad || row.contacts == 0 || f->activeX.front() == row.contactX);
        v.require(ok, name + ": the kernel shows left " + std::to_string(f->left) + " right " + std::to_string(f->right) +
                          " middle " + std::to_string(f->middle) + ", " + std::to_string(f->activeX.size()) +
                          " contacts" + (f->activeX.empty() ? "" : " (first at x " + std::to_string(f->activeX.front()) + ")"));
        if (ok && !quiet) std::printf("evdev-watch: table row as stated: %s\n", name.c_str());
    }
}

void judgeHeld(Verdict& v, const Device& pad, const Device& mouse) {
    v.require(!pad.touches.empty(), "the trackpad's resting finger never went down");
    v.require(!mouse.touches.empty(), "the mouse's resting finger never went down");
}

// Both fingers went down, and the helper let both go while it still ran (the scenario stops it
// only once that has been seen).
bool releasedWhileRunning(const Device& pad, const Device& mouse) {
    return pad.letGoAfterTouch && mouse.letGoAfterTouch;
}

void describe(const char* what, const Device& d) {
    std::printf("evdev-watch: %s: %zu contacts, keys pressed", what, d.touches.size());
    for (const auto& [code, count] : d.presses) std::printf(" 0x%x x%d", code, count);
    std::printf(", rel sum %ld/%ld path %ld/%ld, down at removal: %s\n", d.relSumX, d.relSumY, d.relPathX,
                d.relPathY, d.anythingDown() ? "yes" : "no");
    for (const auto& t : d.touches)
        std::printf("evdev-watch:   contact (%d,%d) -> (%d,%d) together %d pressure %d%s\n", t.firstX, t.firstY,
                    t.lastX, t.lastY, t.concurrent, t.maxPressure, t.clicked ? " clicked" : "");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "table-trace") {
        printTableTrace();
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: corvane-evdev-watch gestures|held|released|table READY-FILE [SECONDS]\n"
                             "       corvane-evdev-watch table-trace\n");
        return 2;
    }
    const std::string scenario = argv[1];
    const double limit = argc > 3 ? std::atof(argv[3]) : 60;

    // A device's events that are not read when it is removed are lost with it (ENODEV), and
    // the helper removes its devices right after their last release. Real-time on the guest's
    // one processor, this reader runs as soon as an event wakes it, before the helper goes on.
    sched_param realTime{};
    realTime.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &realTime) != 0)
        std::printf("evdev-watch: cannot run in real time (%s); events may be lost\n", std::strerror(errno));

    std::map<int, Device> devices;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watch, "/dev/input", IN_CREATE | IN_ATTRIB);
    scan(devices);
    // The scenario starts the helper once this file exists: no device can be missed.
    if (FILE* ready = std::fopen(argv[2], "w")) std::fputs("ready\n", ready), std::fclose(ready);

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    auto elapsed = [&] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    };
    auto finished = [&] {
        return devices.size() == 2 && std::all_of(devices.begin(), devices.end(), [](const auto& entry) { return entry.second.gone; });
    };
    // Once the kernel has shown what the scenario waits for (the gestures, or something down on
    // both devices), the scenario may stop or stall the helper: the file says so.
    const std::string goFile = std::string(argv[2]) + ".go";
    bool toldGo = false;
    auto shown = [&] {
        if (devices.size() != 2) return false;
        const Device& pad = devices[trackpadProduct];
        const Device& mouse = devices[mouseProduct];
        if (scenario == "held") return pad.active() > 0 && mouse.active() > 0;
        if (scenario == "released") return releasedWhileRunning(pad, mouse);
        Verdict verdict;
        if (scenario == "table") judgeTable(verdict, pad, mouse, true);
        else judgeGestures(verdict, pad, mouse);
        return verdict.failures.empty();
    };
    while (!finished() && elapsed() < limit) {
        if (!toldGo && shown()) {
            if (FILE* go = std::fopen(goFile.c_str(), "w")) std::fputs("go\n", go), std::fclose(go);
            toldGo = true;
        }
        std::vector<pollfd> fds{{watch, POLLIN, 0}};
        for (auto& [product, d] : devices)
            if (!d.gone) fds.push_back({d.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 200);
        char buffer[4096];
        if (read(watch, buffer, sizeof buffer) > 0) scan(devices);
        for (auto& [product, d] : devices) {
            if (d.gone) continue;
            input_event events[64];
            for (;;) {
                const ssize_t n = read(d.fd, events, sizeof events);
                if (n > 0) {
                    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) apply(d, events[i]);
                    continue;
                }
                if (n < 0 && errno == ENODEV) {
                    d.gone = true;
                    close(d.fd);
                }
                break;
            }
        }
    }

    Device none;
    const Device& pad = devices.count(trackpadProduct) ? devices[trackpadProduct] : none;
    const Device& mouse = devices.count(mouseProduct) ? devices[mouseProduct] : none;
    describe("trackpad", pad);
    describe("mouse", mouse);
    Verdict verdict;
    judgeCommon(verdict, pad, "the trackpad");
    judgeCommon(verdict, mouse, "the mouse");
    if (scenario == "gestures") judgeGestures(verdict, pad, mouse);
    else if (scenario == "held") judgeHeld(verdict, pad, mouse);
    else if (scenario == "released")
        verdict.require(toldGo, "the trackpad's and the mouse's fingers were not both let go while the helper ran");
    else if (scenario == "table") judgeTable(verdict, pad, mouse);
    for (const auto& failure : verdict.failures) std::printf("evdev-watch: FAIL %s: %s\n", scenario.c_str(), failure.c_str());
    if (verdict.failures.empty()) std::printf("evdev-watch: PASS %s\n", scenario.c_str());
    return verdict.failures.empty() ? 0 : 1;
}
