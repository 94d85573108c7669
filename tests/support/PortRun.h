#pragma once
// A run on the console at a path, made as the front end makes one: the devices, the port, the
// runtime on them. `->` reaches the runtime.
#include "CorvaneInput/bridge/BridgeSerialPort.h"
#include "CorvaneInputCLI/runtime/Runtime.h"

#include <string>

namespace corvane::testing {

class PortRun {
public:
    PortRun(const std::string& path, RunSettings settings = {}, const EndpointFactory& endpoints = {})
        : devices_(DeviceEndpoints::open(endpoints, settings.dryRun)),
          port_(path),
          runtime_(port_, std::move(devices_), std::move(settings)) {}

    Runtime* operator->() { return &runtime_; }
    Runtime& operator*() { return runtime_; }
    BridgeSerialPort& port() { return port_; }

private:
    DeviceEndpoints devices_;
    BridgeSerialPort port_;
    Runtime runtime_;
};

} // namespace corvane::testing
