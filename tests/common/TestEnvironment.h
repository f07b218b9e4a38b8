// Environment variables for suites, through the one call every C runtime the
// suites run on offers. A cleared variable is set empty, which every reader
// of these settings takes as not set.
#pragma once

#include <cstdlib>
#include <list>
#include <string>

namespace kivtest {

inline void setEnvironment(const std::string& name, const std::string& value) {
    // putenv may keep the text itself: every text stays alive to the end.
    static std::list<std::string>* texts = new std::list<std::string>();
    texts->push_back(name + "=" + value);
    putenv(&texts->back()[0]);
}

inline void clearEnvironment(const std::string& name) { setEnvironment(name, ""); }

}  // namespace kivtest
