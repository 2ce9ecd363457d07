#include <atomic>
#include <dlfcn.h>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diroperator.h"
#include "errorcode.h"
#include "iniparser.h"
#include "logger.h"
#include "probe.h"
#include "singleton.h"
#include "utils.h"

namespace {

// The program and the library each instantiate the templates; both must reach one object.
TEST(SingleInstance, ProgramAndLibraryShareEveryInstance)
{
    Nevra::Utils::SetDbusServerPid(4321);
    ProbeView lib = ProbeFromLibrary();

    EXPECT_EQ(lib.logger, Singleton<Nevra::Logger>::GetInstance());
    EXPECT_EQ(lib.dirOperator, &SingletonNew<Nevra::DirOperator>::GetInstance());
    EXPECT_EQ(lib.counter, Singleton<ProbeCounter>::GetInstance());
    EXPECT_EQ(lib.counterNew, &SingletonNew<ProbeCounter>::GetInstance());
    EXPECT_EQ(lib.iniParser, &Nevra::Config::IniParser::GetInstance());
    EXPECT_EQ(lib.tavliodPid, 4321);
    // One heap instance and one function-local instance, whoever asked first.
    EXPECT_EQ(ProbeCounter::constructed, 2);
}

// The cast window program reads the error codes from the library by name at run time.
TEST(SingleInstance, ErrorCodesAreExportedByTheLibrary)
{
    void* lib = ::dlopen(PROBE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    struct Case {
        const char* symbol;
        int32_t value;
    };
    const Case cases[] = {
        {"_ZN5Nevra9ErrorCode12TcpErrorCode12TCP_TIME_OUTE", 620},
        {"_ZN5Nevra9ErrorCode12TcpErrorCode19TCP_ANDROID_OFFLINEE", 615},
        {"_ZN5Nevra9ErrorCode17WifiManagerStatus17WIFI_DISCONNECTEDE", 415},
        {"_ZN5Nevra9ErrorCode13DirOperStatus13DIR_NOT_EXISTE", 101},
        {"_ZN5Nevra9ErrorCode18FileShareErrorCode8TIME_OUTE", 911},
    };
    for (const auto& c : cases) {
        const void* sym = ::dlsym(lib, c.symbol);
        ASSERT_NE(sym, nullptr) << c.symbol;
        EXPECT_EQ(*static_cast<const int32_t*>(sym), c.value) << c.symbol;
    }
    ::dlclose(lib);
}

struct Fresh {
    Fresh() { ++built; }
    ~Fresh() { ++destroyed; }
    static inline int built = 0;
    static inline int destroyed = 0;
};

TEST(SingleInstance, DestroyLetsTheNextCallBuildAFreshObject)
{
    Fresh* first = Singleton<Fresh>::GetInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Singleton<Fresh>::GetInstance(), first);
    EXPECT_EQ(Fresh::built, 1);

    Singleton<Fresh>::Destroy();
    EXPECT_FALSE(Singleton<Fresh>::Exists());
    EXPECT_EQ(Fresh::destroyed, 1);

    ASSERT_NE(Singleton<Fresh>::GetInstance(), nullptr);
    EXPECT_EQ(Fresh::built, 2);
}

struct Unallocatable {
    static inline bool refuse = true;
    static void* operator new(size_t size)
    {
        if (refuse) {
            throw std::bad_alloc();
        }
        return ::operator new(size);
    }
    static void operator delete(void* p) { ::operator delete(p); }
};

TEST(SingleInstance, AllocationFailureYieldsNullAndIsRetried)
{
    EXPECT_EQ(Singleton<Unallocatable>::GetInstance(), nullptr);
    EXPECT_FALSE(Singleton<Unallocatable>::Exists());
    Unallocatable::refuse = false;
    EXPECT_NE(Singleton<Unallocatable>::GetInstance(), nullptr);
}

struct Slow {
    Slow()
    {
        ++built;
        std::this_thread::yield();
    }
    static inline std::atomic<int> built{0};
};
struct SlowNew {
    SlowNew()
    {
        ++built;
        std::this_thread::yield();
    }
    static inline std::atomic<int> built{0};
};

TEST(SingleInstance, FirstCallsFromManyThreadsBuildOneObject)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<const void*> seen(16, nullptr);
    std::vector<const void*> seenNew(16, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
            }
            seen[i] = Singleton<Slow>::GetInstance();
            seenNew[i] = &SingletonNew<SlowNew>::GetInstance();
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(Slow::built.load(), 1);
    EXPECT_EQ(SlowNew::built.load(), 1);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(seenNew[i], seenNew[0]);
    }
}

} // namespace
