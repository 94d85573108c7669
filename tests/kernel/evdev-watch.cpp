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
    if (e.type == EV_REL && e.code == REL_X) d.relSumX += e.value, d.relPathX += std::abs(e.value);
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

void judgeHeld(Verdict& v, const Device& pad, const Device& mouse) {
    v.require(!pad.touches.empty(), "the trackpad's resting finger never went down");
    v.require(!mouse.touches.empty(), "the mouse's resting finger never went down");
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
    if (argc < 3) {
        std::fprintf(stderr, "usage: corvane-evdev-watch gestures|held READY-FILE [SECONDS]\n");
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
        if (scenario == "held")
            return std::all_of(devices.begin(), devices.end(), [](const auto& entry) { return entry.second.active() > 0; });
        Verdict verdict;
        judgeGestures(verdict, devices[trackpadProduct], devices[mouseProduct]);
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
    for (const auto& failure : verdict.failures) std::printf("evdev-watch: FAIL %s: %s\n", scenario.c_str(), failure.c_str());
    if (verdict.failures.empty()) std::printf("evdev-watch: PASS %s\n", scenario.c_str());
    return verdict.failures.empty() ? 0 : 1;
}
