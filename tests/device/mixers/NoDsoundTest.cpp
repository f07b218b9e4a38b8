// A process that starts without dsound.dll: the property-set path fails on
// every version, the XP name path still works, and the class-object entry is
// looked up again until it is found and then kept.
#include "MixerFixture.h"
#include "device/AudioMixers.h"
#include "device/DeviceMixerMapping.h"
#include "device/MixerOperations.h"

using namespace KivVoice;

namespace {

class NoDsound : public MixerFixture {};

TEST_F(NoDsound, TranslationsFailUntilTheLibraryAppearsThenKeepTheEntry) {
    kivsim::DsoundLibrary none;
    none.present = false;
    none.loaded = false;
    kivsim::SystemInfo::setDsoundLibrary(none);

    UINT id = 0xBAD;
    EXPECT_FALSE(getCaptureMixerId(mic, id));
    EXPECT_FALSE(getRenderMixerId(spk, id));
    EXPECT_EQ(id, 0xBADu);
    EXPECT_EQ(waveOutNameToGuid(L"Virtual Speakers"), GUID_NULL);
    EXPECT_FALSE(MixerOperations::canOpenRenderMixer(spk));

    // Windows XP matches names without the library.
    setXp();
    EXPECT_TRUE(getCaptureMixerId(mic, id));
    EXPECT_EQ(id, static_cast<UINT>(kivsim::Mixers::mixerId(mic)));
    EXPECT_EQ(waveOutNameToGuid(L"Virtual Speakers"), spk);
    kivsim::SystemInfo::setVersion(6, 1);

    // Present but without the export, then present and not yet loaded: it is
    // loaded, found, and kept for good.
    kivsim::DsoundLibrary noExport;
    noExport.exportsClassObject = false;
    kivsim::SystemInfo::setDsoundLibrary(noExport);
    EXPECT_FALSE(getRenderMixerId(spk, id));
    kivsim::DsoundLibrary unloaded;
    unloaded.loaded = false;
    kivsim::SystemInfo::setDsoundLibrary(unloaded);
    kivsim::Faults::resetCounts();
    EXPECT_TRUE(getRenderMixerId(spk, id));
    EXPECT_EQ(id, static_cast<UINT>(kivsim::Mixers::mixerId(spk)));
    EXPECT_EQ(kivsim::Faults::calls("LoadLibraryW"), 1u);
    EXPECT_TRUE(kivsim::SystemInfo::dsoundLibrary().loaded);
    EXPECT_EQ(waveOutNameToGuid(L"Virtual Speakers"), spk);  // its own lookup
    uint64_t lookups = kivsim::Faults::calls("GetProcAddress");
    EXPECT_EQ(lookups, 2u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(getCaptureMixerId(mic, id));
        EXPECT_EQ(waveOutNameToGuid(L"Virtual Speakers"), spk);
    }
    EXPECT_EQ(kivsim::Faults::calls("GetProcAddress"), lookups);
}

}  // namespace
