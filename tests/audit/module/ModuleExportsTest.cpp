// The built module as a host sees it: loaded by name, its dynamic symbol
// table holds the exported interface and nothing else of the module's own, the
// codec's public entry points are reachable through it, and the broker hands
// out the classes it registered at load.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <opus/opus.h>

#include "kivhost/ObjBase.h"
#include "kivsim/modules.h"
#include "kivvoice/BrokerNames.h"
#include "kivvoice/IWaveMixer.h"
#include "kivwin/libloader.h"

namespace {

// Kept in mangled form because isExportedInterface compares them with the raw symbol-table entry.
// The names spell out std::__cxx11::basic_string, so they match only a module built with that
// string ABI; a changed parameter type also changes the name and must be copied here, while a
// changed return type does not show in it.
const char* const kGetterSymbols[] = {
    "_Z17voiceConfigGetIntRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
    "_Z18voiceConfigGetBoolRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
    "_Z20voiceConfigGetDoubleRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
    "_Z20voiceConfigGetStringRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
};

// The result goes straight to dlsym, so the HMODULE has to be usable as a dlopen handle. Nothing
// in this file unloads it again.
void* loadModule() {
    HMODULE module = LoadLibraryW(L"kivvoice.dll");
    return reinterpret_cast<void*>(module);
}

// Falls back to the input when the demangler refuses it, which is how a C name such as "DllMain"
// comes through unchanged. The demangler allocates its result with malloc, hence the copy and the
// free.
std::string demangle(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !text) return name;
    std::string out(text);
    std::free(text);
    return out;
}

// Defined symbols of the file's dynamic symbol table that another object can
// bind to (global, weak or unique binding; default or protected visibility).
std::vector<std::string> exportedSymbols(const std::string& path) {
    // The whole file is read into one buffer, and all the pointers below point into it. A path
    // that cannot be opened gives an empty buffer and so an empty list, which the caller has to
    // treat as a failure.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return names;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        // For a SHT_DYNSYM section, sh_link is the index of the string table its names live in;
        // each st_name is a byte offset into that table.
        const Elf64_Shdr& strtab = sections[sections[i].sh_link];
        const char* strings = file.data() + strtab.sh_offset;
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
        const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        // Entry 0 of an ELF symbol table is the reserved null symbol, so counting starts at 1.
        for (size_t s = 1; s < count; ++s) {
            const Elf64_Sym& sym = syms[s];
            // Undefined entries are what the module imports from others, not what it offers.
            if (sym.st_shndx == SHN_UNDEF) continue;
            const int bind = ELF64_ST_BIND(sym.st_info);
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            const int vis = ELF64_ST_VISIBILITY(sym.st_other);
            if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
            names.emplace_back(strings + sym.st_name);
        }
    }
    return names;
}

// A string shorter than the prefix does not match: compare clips the range to what is there, so
// "std" against "std::" comes out unequal instead of throwing.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The demangled name without "vtable for " and the like and without a plain
// return type in front, so that it starts with its outermost scope.
std::string scopeOf(std::string d) {
    // At most one prefix is removed, and none of them begins another, so their order here does not
    // matter.
    static const char* const kPrefixes[] = {"typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ",
                                           "guard variable for ", "construction vtable for "};
    for (const char* p : kPrefixes) {
        if (startsWith(d, p)) {
            d = d.substr(std::strlen(p));
            break;
        }
    }
    const size_t space = d.find(' ');
    const size_t scope = d.find("::");
    const size_t paren = d.find('(');
    // For "void std::swap<int>(int&, int&)" the first space is at 4, the first "::" at 8 and the
    // first parenthesis at 19, so "void " is cut and the name starts with "std::". In
    // "KivVoice::A::f(int, char)" the first space comes after the scope and is left alone. A
    // missing "::" or parenthesis gives npos, the largest value, so it never blocks the cut.
    if (space != std::string::npos && space < scope && space < paren) d = d.substr(space + 1);
    return d;
}

// Expects the output of scopeOf; with the plain demangled name, a template function would be
// judged by its return type instead of its own namespace.
bool isThirdParty(const std::string& scoped) {
    return startsWith(scoped, "std::") || startsWith(scoped, "boost::") || startsWith(scoped, "__gnu_cxx::");
}

bool isExportedInterface(const std::string& raw, const std::string& scoped) {
    if (raw == "DllMain") return true;
    for (const char* g : kGetterSymbols) {
        if (raw == g) return true;
    }
    // The trailing "::" keeps a longer class name that merely begins the same way from passing.
    // The exact comparisons are for the vtable and typeinfo symbols, which scopeOf reduces to the
    // bare class name.
    return startsWith(scoped, "KivVoice::KivVoiceCaptureFilterBase::") ||
           startsWith(scoped, "KivVoice::KivVoiceRenderFilterBase::") ||
           scoped == "KivVoice::KivVoiceCaptureFilterBase" || scoped == "KivVoice::KivVoiceRenderFilterBase";
}

TEST(ModuleExports, DynamicSymbolsAreTheExportedInterfaceOnly) {
    const std::vector<std::string> symbols = exportedSymbols(KIV_MODULE_FILE);
    // Without this stop an unreadable file would leave the leak loop below with nothing to look
    // at, and that part would pass.
    ASSERT_FALSE(symbols.empty()) << "no dynamic symbols read from " << KIV_MODULE_FILE;

    std::set<std::string> seen(symbols.begin(), symbols.end());
    EXPECT_TRUE(seen.count("DllMain"));
    for (const char* g : kGetterSymbols) EXPECT_TRUE(seen.count(g)) << demangle(g);
    // _ZTV marks a vtable in the Itanium C++ ABI, and each part of the name carries its length: 8
    // for KivVoice, 25 for KivVoiceCaptureFilterBase. Renaming a class means correcting the number
    // too.
    EXPECT_TRUE(seen.count("_ZTVN8KivVoice25KivVoiceCaptureFilterBaseE")) << "capture filter base vtable";
    EXPECT_TRUE(seen.count("_ZTVN8KivVoice24KivVoiceRenderFilterBaseE")) << "render filter base vtable";

    std::vector<std::string> leaks, thirdParty;
    for (const std::string& raw : symbols) {
        // The raw name is needed for the exact matches and the scoped one for the prefixes. Leaks
        // are collected first and then reported one failure each, so a single run shows them all.
        const std::string scoped = scopeOf(demangle(raw));
        if (isExportedInterface(raw, scoped)) continue;
        if (isThirdParty(scoped)) {
            thirdParty.push_back(scoped);
            continue;
        }
        leaks.push_back(raw + "  (" + demangle(raw) + ")");
    }
    for (const std::string& l : leaks) ADD_FAILURE() << "module symbol exported: " << l;
    // Library template instances with default visibility (vague linkage) end up
    // in the table too; they carry no module state and are only listed.
    std::printf("%zu library template symbols exported besides the interface\n", thirdParty.size());
}

TEST(ModuleExports, CodecEntryPointsAreReachableThroughTheModule) {
    void* module = loadModule();
    ASSERT_NE(module, nullptr);

    using EncoderCreate = OpusEncoder* (*)(opus_int32, int, int, int*);
    using EncoderCtl = int (*)(OpusEncoder*, int, ...);
    using Encode = opus_int32 (*)(OpusEncoder*, const opus_int16*, int, unsigned char*, opus_int32);
    using EncoderDestroy = void (*)(OpusEncoder*);
    using DecoderCreate = OpusDecoder* (*)(opus_int32, int, int*);
    using Decode = int (*)(OpusDecoder*, const unsigned char*, opus_int32, opus_int16*, int, int);
    using DecoderDestroy = void (*)(OpusDecoder*);
    // dlsym on a handle also searches the libraries the module depends on, so the codec need not
    // be compiled into the module itself. The check is an EXPECT because an ASSERT cannot be used
    // in a lambda that returns a value; the missing names are thus all reported before the
    // ASSERT_TRUE below stops the test.
    auto sym = [&](const char* name) {
        void* p = dlsym(module, name);
        EXPECT_NE(p, nullptr) << name << " is not reachable through the module";
        return p;
    };
    auto encoderCreate = reinterpret_cast<EncoderCreate>(sym("opus_encoder_create"));
    auto encoderCtl = reinterpret_cast<EncoderCtl>(sym("opus_encoder_ctl"));
    auto encode = reinterpret_cast<Encode>(sym("opus_encode"));
    auto encoderDestroy = reinterpret_cast<EncoderDestroy>(sym("opus_encoder_destroy"));
    auto decoderCreate = reinterpret_cast<DecoderCreate>(sym("opus_decoder_create"));
    auto decode = reinterpret_cast<Decode>(sym("opus_decode"));
    auto decoderDestroy = reinterpret_cast<DecoderDestroy>(sym("opus_decoder_destroy"));
    ASSERT_TRUE(encoderCreate && encoderCtl && encode && encoderDestroy && decoderCreate && decode && decoderDestroy);

    // The entry points are the codec's own: a 40 ms tone survives a round trip.
    int err = -1;
    OpusEncoder* enc = encoderCreate(24000, 1, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    EXPECT_EQ(encoderCtl(enc, OPUS_SET_BITRATE(32000)), OPUS_OK);
    OpusDecoder* dec = decoderCreate(24000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<opus_int16> pcm(960), out(960);
    double inEnergy = 0, outEnergy = 0;
    for (int frame = 0; frame < 10; ++frame) {
        for (int i = 0; i < 960; ++i) {
            // The phase runs on over frame borders (frame * 960 + i), so the tone has no jump
            // there that the codec would have to encode.
            pcm[i] = static_cast<opus_int16>(8000 * std::sin(2 * M_PI * 440 * (frame * 960 + i) / 24000.0));
        }
        unsigned char packet[1500];
        const opus_int32 bytes = encode(enc, pcm.data(), 960, packet, sizeof(packet));
        ASSERT_GT(bytes, 0);
        ASSERT_EQ(decode(dec, packet, bytes, out.data(), 960, 0), 960);
        // The early frames still go through both coder and decoder, because each keeps state from
        // frame to frame; only frames 5 to 9 are measured.
        if (frame < 5) continue;  // past the codec's start-up
        for (int i = 0; i < 960; ++i) {
            inEnergy += double(pcm[i]) * pcm[i];
            outEnergy += double(out[i]) * out[i];
        }
    }
    // Energies are compared, not samples, since the codec delays its output. A limit of 1.5 dB
    // lets the output energy lie between about 0.71 and 1.41 times the input's.
    EXPECT_NEAR(10 * std::log10(outEnergy / inEnergy), 0.0, 1.5);
    encoderDestroy(enc);
    decoderDestroy(dec);
}

TEST(ModuleExports, RegisteredClassesComeFromTheLoadedModule) {
    auto broker = Framework::GetObjBase();
    namespace BrokerName = KivVoice::BrokerName;
    {
        std::lock_guard<std::mutex> lock(broker->mutex);
        EXPECT_EQ(broker->instances.count(BrokerName::WaveMixerPlugin), 0u) << "nothing is made before it is asked for";
    }
    // Asking for the mixer loads "kivvoice.dll", whose load registers it.
    std::shared_ptr<KivVoice::IWaveMixer> mixer = broker->getObject<KivVoice::IWaveMixer>(BrokerName::WaveMixerPlugin);
    ASSERT_TRUE(mixer);
    EXPECT_TRUE(kivsim::Modules::messageBoxes().empty());
    {
        std::lock_guard<std::mutex> lock(broker->mutex);
        // Only the mixer was asked for, yet the two audio classes must have factories as well:
        // registration belongs to the load, not to the class requested.
        for (const wchar_t* name : {BrokerName::WaveMixerPlugin, BrokerName::KivAudioCapture, BrokerName::KivAudioRenderer}) {
            EXPECT_EQ(broker->factories.count(name), 1u) << "registered at load";
        }
    }
    // The second reference is a temporary that dies with this statement, so the mixer.reset()
    // below still drops the last one this test holds.
    EXPECT_EQ(mixer.get(), broker->getObject<KivVoice::IWaveMixer>(BrokerName::WaveMixerPlugin).get())
        << "the held instance is handed out again";

    const int16_t a[] = {20000, -20000, 1000, 5000};
    const int16_t b[] = {20000, -20000, 1000, -3000};
    const int16_t shorter[] = {1, 2};
    mixer->addInput(reinterpret_cast<const char*>(a), sizeof(a));
    mixer->addInput(reinterpret_cast<const char*>(shorter), sizeof(shorter));  // ignored: other length
    mixer->addInput(nullptr, sizeof(a));                                        // ignored
    mixer->addInput(reinterpret_cast<const char*>(b), sizeof(b));
    int16_t out[4] = {0, 0, 0, 0};
    // A null buffer and a negative size both return 0 and leave the added inputs in place, as the
    // real mix after them shows. Sizes are in bytes, 8 for the four samples.
    EXPECT_EQ(mixer->mix(nullptr, sizeof(out)), 0);
    EXPECT_EQ(mixer->mix(out, -2), 0);
    ASSERT_EQ(mixer->mix(out, sizeof(out)), static_cast<int32_t>(sizeof(out)));
    // The first two sums, 40000 and -40000, do not fit int16_t and come back as 32000 and -27792,
    // so the limiting is not symmetric. The sums that fit pass unchanged: 1000 + 1000 and 5000 -
    // 3000 both give 2000.
    EXPECT_EQ(out[0], 32000);
    EXPECT_EQ(out[1], -27792);
    EXPECT_EQ(out[2], 2000);
    EXPECT_EQ(out[3], 2000);

    mixer.reset();
    std::lock_guard<std::mutex> lock(broker->mutex);
    EXPECT_EQ(broker->instances.count(BrokerName::WaveMixerPlugin), 0u) << "released with its last holder";
}

}  // namespace
