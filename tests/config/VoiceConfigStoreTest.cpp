// The voice configuration store, built from item CONFIG_ITEM_VOICE_DATA of a
// fake configuration service.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <memory>
#include <string>

#include "FakeConfigService.h"
#include "config/VoiceConfigManager.h"
#include "kivhost/CryptUtil.h"
#include "kivhost/Logger.h"
#include "kivsim/modules.h"
#include "kivvoice/VoiceConfig.h"

namespace {

using KivVoice::VoiceConfigManager;

// Feeds raw item texts, plain or enciphered, to the store through the fake service and checks
// which of them yield settings, how element texts convert, and what a lookup leaves behind when it
// finds nothing. The fixture registers the fake and sets the cipher key before each test and
// undoes both afterwards. Most tests make a store of their own, while the last one goes through
// the exported lookups and the single store they share. The fake's read counter runs on from test
// to test, so it is compared with an earlier reading.
const char kKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string seal(const std::string& text) {
    unsigned char* out = nullptr;
    int size = 0;
    EXPECT_TRUE(CryptUtil::TEAEncryptAndCompress(reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size()), &out, &size));
    // The caller owns the output array, and this frees it on return. The string takes an explicit
    // size because enciphered bytes may include zeros.
    std::unique_ptr<unsigned char[]> owned(out);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(size));
}

// Holds one setting of each type, under the names hasAnySetting() looks up.
const std::string kDocument =
    "<datafile>"
    "<int name=\"speex_priority\">3</int>"
    "<bool name=\"speex_active\">true</bool>"
    "<double name=\"vad_sensitivity\">0.5</double>"
    "<string name=\"label\">voice</string>"
    "</datafile>";

class VoiceConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        token = FakeConfigService::registerFake();
        // A fatal failure here keeps the test body from running, so no case is judged without a
        // key.
        ASSERT_TRUE(CryptUtil::SetKey(kKey));
    }
    void TearDown() override {
        CryptUtil::ClearKey();
        token.reset();
    }

    // Sets the text before the store is made, since the store is filled from it. Each call gives a
    // new store apart from the shared one, so nothing carries over from case to case.
    std::unique_ptr<VoiceConfigManager> build(const std::string& raw) {
        FakeConfigService::setRaw(raw);
        return std::unique_ptr<VoiceConfigManager>(new VoiceConfigManager());
    }

    // Keeps the fake registered; a test that wants no service resets it early.
    Framework::RegistrationToken token;
};

// The document followed by blanks up to `bytes` in all.
std::string padded(size_t bytes) {
    std::string text = kDocument;
    // XML allows blanks after the root element, so the document stays well formed and only its
    // size changes. A size below that of the document would cut it short.
    text.resize(bytes, ' ');
    return text;
}

// True as soon as one of the four settings is found; false means that all four lookups came back
// without a value.
bool hasAnySetting(const VoiceConfigManager& store) {
    int i = 0;
    bool b = false;
    double d = 0;
    return store.getInt("speex_priority", i) || store.getBool("speex_active", b) ||
           store.getDouble("vad_sensitivity", d) || !store.getString("label").empty();
}

TEST_F(VoiceConfigStoreTest, DocumentsAndStoredForms) {
    struct Case {
        const char* what;
        std::string raw;
        bool filled;
        bool tooLarge = false;  // refused for its size, with a log line
    } cases[] = {
        {"plain text", kDocument, true},
        {"enciphered", seal(kDocument), true},
        {"enciphered with declaration and BOM", seal("\xEF\xBB\xBF<?xml version=\"1.0\"?>" + kDocument), true},
        {"enciphered empty text", seal(""), false},
        {"enciphered malformed document", seal("<datafile><int name='a'>"), false},
        {"enciphered, too short to be a document", seal("<a"), false},
        {"root of another name", "<config><int name=\"speex_priority\">3</int></config>", false},
        {"root in other letter case", "<DataFile><int name=\"speex_priority\">3</int></DataFile>", false},
        {"settings one level deeper", "<datafile><group><int name=\"speex_priority\">3</int></group></datafile>", false},
        {"malformed", "<datafile><int name=\"speex_priority\">3</datafile>", false},
        {"shorter than 3 bytes", "<a", false},
        {"empty item", "", false},
        {"binary noise", std::string("\x01\x02\x03\x04\xff\xfe", 6), false},
        // Documents are bounded, plain or deciphered.
        {"plain, as large as taken", padded(VoiceConfigManager::kMaxDocumentBytes), true},
        {"plain, one byte larger", padded(VoiceConfigManager::kMaxDocumentBytes + 1), false, true},
        {"plain, 100 MB", padded(size_t(100) << 20), false, true},
        {"enciphered, as large as taken", seal(padded(VoiceConfigManager::kMaxDocumentBytes)), true},
        {"enciphered, one byte larger", seal(padded(VoiceConfigManager::kMaxDocumentBytes + 1)), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so a refusal logged for one document is not counted for the
        // next.
        Logger::Capture log;
        auto store = build(c.raw);
        EXPECT_EQ(hasAnySetting(*store), c.filled);
        // Checked in both directions: a malformed or empty item must not be reported as too large
        // either.
        EXPECT_EQ(log.contains("KivVoice", "voice_config_refused|reason=too large"), c.tooLarge);
        if (c.filled) {
            int priority = 0;
            EXPECT_TRUE(store->getInt("speex_priority", priority));
            EXPECT_EQ(priority, 3);
            EXPECT_EQ(store->getString("label"), "voice");
        }
    }

    // Without the key the enciphered item is taken as plain text, which does not parse.
    std::string sealed = seal(kDocument);
    // The text was sealed above while the key was still set; only the reading happens without it.
    CryptUtil::ClearKey();
    EXPECT_FALSE(hasAnySetting(*build(sealed)));
}

TEST_F(VoiceConfigStoreTest, Conversions) {
    enum Type { kInt, kDouble, kBool };
    // For int and double, converts is the expected return value and value the expected result. A
    // double holds both int limits exactly, so 2147483647 passes and 2147483648, one more, is
    // refused. A bool element is found whatever these rows put in it: "true" in any letter case
    // reads as true, while "1", "yes" and " true" read as false.
    struct Case {
        Type type;
        const char* text;
        bool converts;
        double value;
    } cases[] = {
        {kInt, "5", true, 5},           {kInt, "+5", true, 5},          {kInt, "-12", true, -12},
        {kInt, "2147483647", true, 2147483647.0}, {kInt, "-2147483648", true, -2147483648.0},
        {kInt, "2147483648", false, 0}, {kInt, "5 ", false, 0},         {kInt, " 5", false, 0},
        {kInt, "0x10", false, 0},       {kInt, "1.5", false, 0},        {kInt, "", false, 0},
        {kInt, "five", false, 0},       {kDouble, "1e3", true, 1000},   {kDouble, "0.25", true, 0.25},
        {kDouble, "-2.5e-1", true, -0.25}, {kDouble, "7", true, 7},     {kDouble, "1e", false, 0},
        {kDouble, "1e+", false, 0},     {kDouble, "1.0 ", false, 0},    {kDouble, "", false, 0},
        {kDouble, "x1", false, 0},      {kDouble, "nan", false, 0},     {kDouble, "-inf", false, 0},
        {kDouble, "infinity", false, 0}, {kDouble, "NaN", false, 0},    {kBool, "true", true, 1},       {kBool, "TRUE", true, 1},
        {kBool, "True", true, 1},       {kBool, "1", true, 0},          {kBool, "yes", true, 0},
        {kBool, " true", true, 0},      {kBool, "false", true, 0},      {kBool, "", true, 0},
    };
    for (const Case& c : cases) {
        const char* element = c.type == kInt ? "int" : c.type == kDouble ? "double" : "bool";
        SCOPED_TRACE(std::string(element) + " '" + c.text + "'");
        auto store = build(std::string("<datafile><") + element + " name=\"k\">" + c.text + "</" + element +
                           "></datafile>");
        if (c.type == kInt) {
            // No row expects 99, so finding it afterwards proves that the lookup wrote nothing.
            // For "5 " getInt() returns false and v is still 99.
            int v = 99;
            EXPECT_EQ(store->getInt("k", v), c.converts);
            EXPECT_EQ(v, c.converts ? static_cast<int>(c.value) : 99) << "left as it was when it does not convert";
        } else if (c.type == kDouble) {
            double v = 99;
            EXPECT_EQ(store->getDouble("k", v), c.converts);
            EXPECT_DOUBLE_EQ(v, c.converts ? c.value : 99);
        } else {
            // Starts as the opposite of the expected result, so the lookup has to write it: for
            // "yes", value is 0, v starts true and must come back false.
            bool v = c.value == 0;
            EXPECT_TRUE(store->getBool("k", v));
            EXPECT_EQ(v, c.value != 0);
        }
    }
}

TEST_F(VoiceConfigStoreTest, TypesAreSeparateAndMissingKeysLeaveValues) {
    auto store = build(
        "<datafile><int name=\"only_int\">4</int><bool name=\"shared\">true</bool>"
        "<int name=\"shared\">8</int><string name=\"s\"> spaced &amp; kept </string></datafile>");
    bool b = true;
    EXPECT_FALSE(store->getBool("only_int", b));
    EXPECT_TRUE(b);
    // getString() has no separate result for a missing key, so an int of that name gives the empty
    // string, not "4".
    EXPECT_EQ(store->getString("only_int"), "");
    double d = 1.5;
    EXPECT_FALSE(store->getDouble("only_int", d));
    EXPECT_EQ(d, 1.5);
    int i = 0;
    // The key stands in the document once as bool and once as int, and each lookup finds the
    // element of its own type.
    EXPECT_TRUE(store->getInt("shared", i));
    EXPECT_EQ(i, 8);
    EXPECT_TRUE(store->getBool("shared", b));
    EXPECT_TRUE(b);
    // The entity is decoded and the outer blanks stay, whereas an int with a blank beside it does
    // not convert.
    EXPECT_EQ(store->getString("s"), " spaced & kept ");
    i = 5;
    EXPECT_FALSE(store->getInt("absent", i));
    EXPECT_EQ(i, 5);
}

TEST_F(VoiceConfigStoreTest, NoConfigurationServiceGivesAnEmptyStore) {
    token.reset();  // no fake: the store asks the broker, which loads the module
    char pattern[] = "/tmp/kivvoice-nomodules-XXXXXX";
    // mkdtemp() writes the final name into pattern and returns a pointer to it, so pattern must be
    // a writable array that outlives empty.
    const char* empty = mkdtemp(pattern);
    ASSERT_NE(empty, nullptr);
    const char* old = getenv("KIV_MODULE_DIR");
    // Copied, because the setenv() below may invalidate the text getenv() returned.
    std::string saved = old ? old : "";
    setenv("KIV_MODULE_DIR", empty, 1);
    // Drops boxes left from before, so that the count below covers this store alone.
    kivsim::Modules::clearMessageBoxes();

    VoiceConfigManager store;
    EXPECT_FALSE(hasAnySetting(store));
    auto boxes = kivsim::Modules::messageBoxes();
    // One failed load shows one box, although four lookups have been made on the store by then.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find(L"Tolvek could not load kivconfigmanager.dll."), std::wstring::npos);

    if (old) setenv("KIV_MODULE_DIR", saved.c_str(), 1);
    rmdir(empty);
}

TEST_F(VoiceConfigStoreTest, ExportedLookupsBuildTheStoreOnce) {
    FakeConfigService::setRaw(
        "<datafile><int name=\"n\">42</int><int name=\"bad\">4x</int><bool name=\"on\">TRUE</bool>"
        "<double name=\"x\">2.5</double><double name=\"badx\">1e</double><string name=\"s\">str</string></datafile>");
    int readsBefore = FakeConfigService::state().reads;
    EXPECT_EQ(voiceConfigGetInt("n"), 42);
    // Holds only if nothing in this process has built the shared store before; the tests above
    // construct their own.
    EXPECT_EQ(FakeConfigService::state().reads, readsBefore + 1);
    auto first = VoiceConfigManager::getInstance();
    EXPECT_EQ(first.get(), VoiceConfigManager::getInstance().get());

    // A second read would turn 42 into 1, so the lookups below show that the first text is still
    // in use.
    FakeConfigService::setRaw("<datafile><int name=\"n\">1</int></datafile>");
    EXPECT_EQ(voiceConfigGetInt("n"), 42) << "never read again";
    EXPECT_TRUE(voiceConfigGetBool("on"));
    EXPECT_DOUBLE_EQ(voiceConfigGetDouble("x"), 2.5);
    EXPECT_EQ(voiceConfigGetString("s"), "str");
    EXPECT_EQ(FakeConfigService::state().reads, readsBefore + 1);

    // The exported lookups return the value itself, so a text that does not convert, such as "4x",
    // and a missing key both give 0.
    EXPECT_EQ(voiceConfigGetInt("bad"), 0);
    EXPECT_EQ(voiceConfigGetDouble("badx"), 0.0);
    EXPECT_EQ(voiceConfigGetInt("missing"), 0);
    EXPECT_FALSE(voiceConfigGetBool("missing"));
    EXPECT_EQ(voiceConfigGetDouble("missing"), 0.0);
    EXPECT_EQ(voiceConfigGetString("missing"), "");
    // Instances count up when made and down when deleted, so zero is expected here without an
    // earlier reading, even though the shared store lives on.
    EXPECT_EQ(FakeConfigService::state().instances, 0) << "the service is held only while the item is read";
}

}  // namespace
