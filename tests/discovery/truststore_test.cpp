// The pairing's trust-store files and its library callbacks on their own: fixed file names in
// the per-user folder, mode 0600, a planted link replaced, and the inputs they refuse.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "authent/authentservice.h"
#include "diroperator.h"
#include "errorcode.h"
#include "tempdir.h"
#include "testutils.h"

using namespace Nevra;

namespace {

// Both tests share one temporary HOME. Path names the place where the service has to put a file,
// so a test can plant a link there and inspect the result directly.
class TrustStore : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sHome = std::make_unique<NevraTest::TempDir>();
        setenv("HOME", sHome->Path().c_str(), 1);
        // Runs after HOME is set, so that the folder is made inside the temporary one.
        ASSERT_EQ(0, SingletonNew<DirOperator>::GetInstance().CreateOthersDir());
    }
    static void TearDownTestSuite() { sHome.reset(); }
    static std::string Path(const std::string& file) { return *sHome / ("Tavlio/Pivora/others/" + file); }

    static inline std::unique_ptr<NevraTest::TempDir> sHome;
};

TEST_F(TrustStore, FilesByLogicalName)
{
    struct Case {
        const char* name;
        const char* file;
    };
    const Case cases[] = {
        {"info1.data", "cd59de12d29aa1b8c695576f73fed493"},
        {"info2.data", "b527a39b0674942c13c451bc81ea6792"},
        {"vkey_keystore", "2e5e9c1f131587ab665a2f38ec73e412"},
    };
    const unsigned char data[] = {1, 2, 3, 4, 5};
    for (const auto& c : cases) {
        // A known name without a file gives a size of -1, while an unknown name, further down,
        // gives the negated GET_AUTHENT_INFO_FAILED.
        EXPECT_EQ(-1, AuthentServiceImpl::GetAuthFileSize(c.name)) << c.name;
        unsigned char buf[8] = {};
        EXPECT_EQ(-ErrorCode::AuthentStatus::GET_AUTHENT_INFO_FAILED,
                  AuthentServiceImpl::GetAuthFile(c.name, 0, buf, sizeof(buf)))
            << c.name;
        // Whatever sits at the path is replaced by our own regular file.
        ASSERT_EQ(0, symlink("/etc/hostname", Path(c.file).c_str()));
        EXPECT_EQ(0, AuthentServiceImpl::WriteAuthFile(c.name, 0, data, sizeof(data))) << c.name;
        struct stat st {};
        // lstat does not follow links, so a symlink still sitting at the path would fail the
        // regular-file check below.
        ASSERT_EQ(0, lstat(Path(c.file).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(0600u, st.st_mode & 0777) << c.name;
        EXPECT_EQ(5, AuthentServiceImpl::GetAuthFileSize(c.name));
        // Reading from offset 2 of the 5 bytes returns 3, the count left in the file, though the
        // buffer has room for 8.
        EXPECT_EQ(3, AuthentServiceImpl::GetAuthFile(c.name, 2, buf, sizeof(buf)));
        EXPECT_EQ(0, std::memcmp(buf, data + 2, 3));
    }
    unsigned char buf[4];
    // Names must match exactly: a path in front of a known name is refused just like an unknown or
    // empty one.
    for (const char* bad : {"other.data", "../info1.data", ""}) {
        EXPECT_EQ(-ErrorCode::AuthentStatus::WRITE_AUTHENT_INFO_FAILED,
                  AuthentServiceImpl::WriteAuthFile(bad, 0, buf, sizeof(buf)))
            << bad;
        EXPECT_EQ(-ErrorCode::AuthentStatus::GET_AUTHENT_INFO_FAILED, AuthentServiceImpl::GetAuthFileSize(bad)) << bad;
    }
}

TEST_F(TrustStore, DeviceIdAndSessionKeyInputs)
{
    AuthentService& service = *Singleton<AuthentService>::GetInstance();
    DeviceInfo info;
    // Two hex digits of either case make one byte: "0a1B" becomes 0x0A 0x1B, and the 0xEE filler
    // shows that the byte after them stays untouched.
    info.localId = "0a1B";
    service.SetDeviceInfo(info);
    unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(0, AuthentServiceImpl::GetDeviceId(out, sizeof(out)));
    EXPECT_EQ(0x0A, out[0]);
    EXPECT_EQ(0x1B, out[1]);
    EXPECT_EQ(0xEE, out[2]);
    // An odd number of digits writes nothing, yet the call still returns 0. The first byte is set
    // back to 0xEE because the earlier call left 0x0A there.
    info.localId = "abc";
    service.SetDeviceInfo(info);
    out[0] = 0xEE;
    EXPECT_EQ(0, AuthentServiceImpl::GetDeviceId(out, sizeof(out)));
    EXPECT_EQ(0xEE, out[0]);

    session_identity identity{};
    mq_session_key key{};
    // The key bytes are the same in both attempts, so the length alone decides: 15 stores nothing,
    // 16 is accepted.
    key.length = 15;
    std::memset(key.session_key, 7, sizeof(key.session_key));
    AuthentServiceImpl::OnSetSessionKey(&identity, &key);
    unsigned char copy[AuthentService::SESSION_KEY_LEN];
    EXPECT_FALSE(service.CopySessionKey(copy));
    key.length = 16;
    AuthentServiceImpl::OnSetSessionKey(&identity, &key);
    ASSERT_TRUE(service.CopySessionKey(copy));
    EXPECT_EQ(7, copy[15]);
    // Stopping wipes the key.
    service.Stop();
    EXPECT_FALSE(service.CopySessionKey(copy));
}

}  // namespace
