// A host that loads the voice module by name and reads the voice
// configuration through its exported lookups; the configuration service is
// itself loaded on demand through the broker.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include "kivhost/IKivConfig.h"
#include "kivhost/ObjBase.h"
#include "kivsim/modules.h"
#include "kivwin/libloader.h"

namespace {

using GetInt = int (*)(const std::string&);
using GetBool = bool (*)(const std::string&);
using GetDouble = double (*)(const std::string&);
using GetString = std::string (*)(const std::string&);

template <class F>
F lookup(HMODULE module, const char* symbol) {
    return reinterpret_cast<F>(dlsym(reinterpret_cast<void*>(module), symbol));
}

TEST(ModuleEndToEnd, VoiceConfigurationThroughTheLoadedModule) {
    char pattern[] = "/tmp/kivvoice-e2e-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    setenv("KIV_CONFIG_DIR", dir, 1);

    auto broker = Framework::GetObjBase();
    auto config = broker->getObject<Config::IKivConfig>(Config::kConfigServiceName);
    ASSERT_TRUE(config) << "kivconfigmanager.dll is loaded on demand";
    ASSERT_TRUE(config->setRawValue(CONFIG_ITEM_VOICE_DATA, "<datafile><int name=\"vad_priority\">1</int></datafile>"));

    HMODULE module = LoadLibraryW(L"kivvoice.dll");
    ASSERT_NE(module, nullptr);
    auto getInt = lookup<GetInt>(module, "_Z17voiceConfigGetIntRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    auto getBool = lookup<GetBool>(module, "_Z18voiceConfigGetBoolRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    auto getDouble =
        lookup<GetDouble>(module, "_Z20voiceConfigGetDoubleRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    auto getString =
        lookup<GetString>(module, "_Z20voiceConfigGetStringRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    ASSERT_TRUE(getInt && getBool && getDouble && getString) << "the four lookups are exported";
    EXPECT_EQ(dlsym(reinterpret_cast<void*>(module), "_ZN8KivVoice18VoiceConfigManager11getInstanceEv"), nullptr)
        << "the store itself stays hidden";

    // Loading read no configuration: what is stored at the first lookup counts.
    ASSERT_TRUE(config->setRawValue(CONFIG_ITEM_VOICE_DATA,
                                    "<?xml version=\"1.0\"?>\n<datafile>\n"
                                    "  <int name=\"vad_priority\">7</int>\n"
                                    "  <bool name=\"vad_active\">True</bool>\n"
                                    "  <double name=\"vad_sensitivity\">0.25</double>\n"
                                    "  <string name=\"greeting\">caf&#233; &amp; more</string>\n"
                                    "</datafile>\n"));
    config.reset();

    EXPECT_EQ(getInt("vad_priority"), 7);
    EXPECT_TRUE(getBool("vad_active"));
    EXPECT_DOUBLE_EQ(getDouble("vad_sensitivity"), 0.25);
    EXPECT_EQ(getString("greeting"), "caf\xc3\xa9 & more");
    EXPECT_EQ(getInt("missing"), 0);
    EXPECT_EQ(getString("vad_priority"), "") << "keys are per type";

    // The store is never read again.
    config = broker->getObject<Config::IKivConfig>(Config::kConfigServiceName);
    ASSERT_TRUE(config->setRawValue(CONFIG_ITEM_VOICE_DATA, "<datafile><int name=\"vad_priority\">9</int></datafile>"));
    EXPECT_EQ(getInt("vad_priority"), 7);
    EXPECT_TRUE(kivsim::Modules::messageBoxes().empty());

    unsetenv("KIV_CONFIG_DIR");
    std::string cmd = std::string("rm -rf '") + dir + "'";
    (void)!system(cmd.c_str());
}

}  // namespace
