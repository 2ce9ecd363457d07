#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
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

namespace {

// Where the late instance reports its destruction.
std::string g_lateMarker;

struct LateTarget {
    ~LateTarget()
    {
        FILE* f = std::fopen(g_lateMarker.c_str(), "a");
        if (f != nullptr) {
            std::fputc('x', f);
            std::fclose(f);
        }
    }
};

struct LateUser {
    ~LateUser() { (void)Singleton<LateTarget>::GetInstance(); }
};

// An object destroyed at exit that reaches a heap instance already destroyed gets a new one,
// and that one is destroyed in turn (the logger closes its file, whoever logged last).
TEST(SingleInstance, InstanceMadeAgainDuringExitIsDestroyedToo)
{
    char dir[] = "/tmp/nevra-late-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    g_lateMarker = std::string(dir) + "/destroyed";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Registered before the instance's exit handler, so it runs after it.
        static LateUser late;
        (void)late;
        (void)Singleton<LateTarget>::GetInstance();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Destroyed twice: once by its own exit handler, once more after the late use.
    FILE* f = std::fopen(g_lateMarker.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char marks[8] = {0};
    size_t n = std::fread(marks, 1, sizeof(marks) - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(marks, n), "xx");
    ::unlink(g_lateMarker.c_str());
    ::rmdir(dir);
}

} // namespace
