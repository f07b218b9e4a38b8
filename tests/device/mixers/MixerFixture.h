// A clean virtual sound system for the mixer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kivsim/com.h"
#include "kivsim/faults.h"
#include "kivsim/mixers.h"
#include "kivwin/windows.h"

class MixerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kivsim::Faults::clear();
        kivsim::Devices::reset();
        kivsim::Mixers::reset();
        kivsim::SystemInfo::reset();
        kivsim::Faults::resetCounts();
        mic = kivsim::Devices::defaultDevice(kivsim::Flow::Capture);
        spk = kivsim::Devices::defaultDevice(kivsim::Flow::Render);
        liveObjects = kivsim::Com::liveObjects();
    }
    void TearDown() override {
        kivsim::Faults::clear();
        EXPECT_EQ(kivsim::Mixers::openHandles(), 0) << "a mixer handle stayed open";
        EXPECT_EQ(kivsim::Com::liveObjects(), liveObjects) << "a COM object was not released";
    }
    GUID addDevice(kivsim::Flow flow, const std::wstring& description) {
        kivsim::DeviceInfo d;
        d.flow = flow;
        d.description = description;
        return kivsim::Devices::add(d);
    }
    int fail(const std::string& call, uint64_t skip = 0, uint64_t count = kivsim::FaultRule::kForever) {
        kivsim::FaultRule r;
        r.call = call;
        r.skip = skip;
        r.count = count;
        return kivsim::Faults::add(r);
    }
    void setXp() { kivsim::SystemInfo::setVersion(5, 1, 2600); }

    GUID mic, spk;
    int64_t liveObjects = 0;
};
