// A broker interface shared by the broker tests and their test modules.
#pragma once

#include <string>

class ITestThing {
public:
    virtual ~ITestThing() = default;
    virtual std::string label() const = 0;
};
