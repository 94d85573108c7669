// Which registry the seam hands out: a test's fake while it lives, the platform's otherwise.
#include "CorvaneInput/driver/IOKit.h"
#include "support/FakeRegistry.h"

#include <gtest/gtest.h>

using namespace corvane::iokit;

TEST(RegistryInUse, ReplacementIsInstalledAndRemoved) {
    Registry* platform = &registry();
    EXPECT_EQ(platform, &platformRegistry());
    {
        corvane::testing::FakeRegistry fake;
        EXPECT_EQ(&registry(), &fake);
        const ServiceId control = fake.add("CorvaneInputControl");
        std::vector<ServiceId> services;
        EXPECT_EQ(registry().matchName("CorvaneInputControl", services), kIOReturnSuccess);
        EXPECT_EQ(services, std::vector<ServiceId>{control});
    }
    EXPECT_EQ(&registry(), platform);
}
