// The configuration service module, loaded on demand through the broker.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivhost/IKivConfig.h"
#include "kivhost/Logger.h"
#include "kivhost/ObjBase.h"
#include "kivsim/modules.h"

namespace {

std::string makeTempDir() {
    char pattern[] = "/tmp/kivconfig-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "";
}

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        setenv("KIV_CONFIG_DIR", dir.c_str(), 1);
        kivsim::Modules::clearMessageBoxes();
    }
    void TearDown() override {
        unsetenv("KIV_CONFIG_DIR");
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }

    std::shared_ptr<Config::IKivConfig> service() {
        return Framework::GetObjBase()->getObject<Config::IKivConfig>(Config::kConfigServiceName);
    }
    // A second, separate instance (the broker hands out one per name while held).
    std::unique_ptr<Config::IKivConfig> freshInstance() {
        auto info = Framework::GetObjBase()->findFactory(Config::kConfigServiceName);
        return std::unique_ptr<Config::IKivConfig>(static_cast<Config::IKivConfig*>(info->creator()));
    }

    std::string dir;
};

TEST_F(ConfigManagerTest, LoadedOnDemandAndKeptInAFile) {
    auto config = service();
    ASSERT_TRUE(config) << "the module is loaded from KIV_MODULE_DIR and registers itself";
    EXPECT_TRUE(kivsim::Modules::messageBoxes().empty());

    std::string value = "untouched";
    EXPECT_FALSE(config->getString(CONFIG_ITEM_CAPTURE_DEVICE_ID, value));
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(config->getRawValue(CONFIG_ITEM_VOICE_DATA), "");

    const std::string guidText = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
    const std::string binary("\x00\x01\n\r\xff KVT1 \n\n", 13);
    EXPECT_TRUE(config->setString(CONFIG_ITEM_CAPTURE_DEVICE_ID, guidText));
    EXPECT_TRUE(config->setRawValue(CONFIG_ITEM_VOICE_DATA, binary));
    EXPECT_TRUE(config->getString(CONFIG_ITEM_CAPTURE_DEVICE_ID, value));
    EXPECT_EQ(value, guidText);

    // A new instance reads what the last one stored.
    config.reset();
    config = service();
    EXPECT_TRUE(config->getString(CONFIG_ITEM_CAPTURE_DEVICE_ID, value));
    EXPECT_EQ(value, guidText);
    EXPECT_EQ(config->getRawValue(CONFIG_ITEM_VOICE_DATA), binary);
    EXPECT_TRUE(config->removeItem(CONFIG_ITEM_VOICE_DATA));
    EXPECT_EQ(config->getRawValue(CONFIG_ITEM_VOICE_DATA), "");

    // Only the store is left behind: the temporary file was renamed over it.
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"kivconfig.dat"});
    struct stat st{};
    ASSERT_EQ(stat((dir + "/kivconfig.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigManagerTest, WritesReplaceTheFileWhole) {
    auto config = service();
    ASSERT_TRUE(config->setString(CONFIG_ITEM_RENDER_DEVICE_ID, "first"));
    const std::string path = dir + "/kivconfig.dat";
    struct stat before{}, after{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::string oldText = readWhole(path);
    // A reader that opened the old file keeps seeing it whole.
    std::ifstream oldReader(path, std::ios::binary);
    ASSERT_TRUE(config->setString(CONFIG_ITEM_RENDER_DEVICE_ID, "second"));
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
    std::stringstream s;
    s << oldReader.rdbuf();
    EXPECT_EQ(s.str(), oldText);
}

TEST_F(ConfigManagerTest, InstancesDoNotLoseEachOthersWrites) {
    auto a = freshInstance();
    auto b = freshInstance();
    ASSERT_TRUE(a->setString(CONFIG_ITEM_CAPTURE_DEVICE_ID, "capture"));
    ASSERT_TRUE(b->setString(CONFIG_ITEM_RENDER_DEVICE_ID, "render"));
    auto c = freshInstance();
    std::string value;
    EXPECT_TRUE(c->getString(CONFIG_ITEM_CAPTURE_DEVICE_ID, value));
    EXPECT_EQ(value, "capture");
    EXPECT_TRUE(c->getString(CONFIG_ITEM_RENDER_DEVICE_ID, value));
    EXPECT_EQ(value, "render");
}

TEST_F(ConfigManagerTest, BoolItems) {
    auto config = service();
    struct Case {
        std::string stored;
        bool value;
    } cases[] = {{"true", true}, {"TRUE", true}, {"1", true}, {"false", false}, {"0", false}, {"yes", false},
                 {" true", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(config->setString(CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF, c.stored));
        bool value = !c.value;
        EXPECT_TRUE(config->getBool(CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF, value));
        EXPECT_EQ(value, c.value);
    }
    ASSERT_TRUE(config->setBool(CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF, true));
    bool value = false;
    EXPECT_TRUE(config->getBool(CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF, value));
    EXPECT_TRUE(value);
    ASSERT_TRUE(config->removeItem(CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF));
    value = true;
    EXPECT_FALSE(config->getBool(CONFIG_ITEM_SPEEX_ENHANCEMENT_OFF, value));
    EXPECT_TRUE(value) << "left as it was when the item is absent";
}

TEST_F(ConfigManagerTest, DamagedFilesAndUnwritableLocations) {
    const std::string path = dir + "/kivconfig.dat";
    {
        std::ofstream out(path, std::ios::binary);
        out << "kivconfig 1\n7026 7b7d\nnot a line\n7025 zz\n99999999999 00\n7025 41\n";
    }
    Logger::Capture capture;
    auto config = freshInstance();
    std::string value;
    EXPECT_TRUE(config->getString(CONFIG_ITEM_CAPTURE_DEVICE_ID, value));
    EXPECT_EQ(value, "{}");
    EXPECT_TRUE(config->getString(CONFIG_ITEM_RENDER_DEVICE_ID, value));
    EXPECT_EQ(value, "A") << "bad lines are skipped, good ones read";
    EXPECT_EQ(capture.count("unreadable line skipped"), 3u);

    {
        std::ofstream out(path, std::ios::binary);
        out << "something else entirely\n7026 7b7d\n";
    }
    config = freshInstance();
    EXPECT_FALSE(config->getString(CONFIG_ITEM_CAPTURE_DEVICE_ID, value));
    EXPECT_TRUE(capture.contains("is not a configuration file"));

    // A location that cannot be a directory: the write fails and says so.
    const std::string blocker = dir + "/blocker";
    { std::ofstream(blocker) << "x"; }
    setenv("KIV_CONFIG_DIR", (blocker + "/sub").c_str(), 1);
    config = freshInstance();
    EXPECT_FALSE(config->setString(CONFIG_ITEM_CAPTURE_DEVICE_ID, "lost"));
    EXPECT_FALSE(config->getString(CONFIG_ITEM_CAPTURE_DEVICE_ID, value));
    EXPECT_TRUE(capture.contains("cannot create"));
}

TEST_F(ConfigManagerTest, DefaultLocationIsPerUser) {
    unsetenv("KIV_CONFIG_DIR");
    const char* oldXdg = getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    const char* oldHome = getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";

    setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    ASSERT_TRUE(freshInstance()->setString(CONFIG_ITEM_RENDER_DEVICE_ID, "x"));
    struct stat st{};
    EXPECT_EQ(stat((dir + "/xdg/kivvoice/kivconfig.dat").c_str(), &st), 0);

    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", (dir + "/home").c_str(), 1);
    ASSERT_TRUE(freshInstance()->setString(CONFIG_ITEM_RENDER_DEVICE_ID, "y"));
    EXPECT_EQ(stat((dir + "/home/.config/kivvoice/kivconfig.dat").c_str(), &st), 0);

    if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
}

}  // namespace
