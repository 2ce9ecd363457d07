#ifndef NEVRA_TESTS_FILES_FILETEST_H
#define NEVRA_TESTS_FILES_FILETEST_H

#include <condition_variable>
#include <json/json.h>
#include <mutex>
#include <string>
#include <vector>

#include "childprocess.h"
#include "fileshare/filesharemanager.h"
#include "fileshare/isavefolder.h"
#include "tcpmngr/ideviceinfoprovider.h"
#include "testutils.h"

namespace filetest {

// The discovery side's record: the PC and the phone both on loopback.
class PhoneOnLoopback : public Nevra::IDeviceInfoProvider {
public:
    Nevra::DeviceInfo GetDeviceInfo() const override;
};

class SaveFolder : public Nevra::ISaveFolder {
public:
    std::string GetFileStorePath() override;
    std::string GetDefaultStorePath() override;
    void Set(const std::string& path);
    // The desktop folder of this test's user ("" for none).
    void SetDefault(const std::string& path);

private:
    std::mutex mMutex;
    std::string mPath;
    std::string mDefault;
};

// Everything the manager tells the window.
class Window {
public:
    void Attach(Nevra::FileShareManager& manager);
    void Clear();
    // Waits until the predicate holds over the recorded values (under the lock).
    template <typename P>
    bool WaitFor(P pred, int ms = 30000)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, std::chrono::milliseconds(NevraTest::Scaled(ms)), [&] { return pred(*this); });
    }
    std::vector<int> Codes();
    std::vector<std::string> Texts();
    std::vector<unsigned int> Percents();
    std::vector<std::string> PhonePaths();
    int Closes();
    int Drags();

    std::vector<int> codes;
    std::vector<std::string> texts;
    std::vector<unsigned int> percents;
    std::vector<std::string> phonePaths;
    int closes = 0;
    int drags = 0;

private:
    template <typename F>
    void Record(F f)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        f();
        mCv.notify_all();
    }
    std::mutex mMutex;
    std::condition_variable mCv;
};

// The simulated phone's file channel; its JSON event lines are kept as they arrive.
class Phone {
public:
    // A wrapper, when given, runs the phone (e.g. nsenter into the phone's network namespace).
    Phone(int controlPort, const std::string& pin, const std::vector<std::string>& args,
          const std::vector<std::string>& wrapper = {});
    ~Phone();
    // The first event of that name (reading on as needed); null when none came in time.
    Json::Value Event(const std::string& name, int ms = 30000);
    // Waits for the phone to end; its exit status.
    int Finish(int ms = 60000);

private:
    bool ReadOne(int ms);
    NevraTest::Child mChild;
    std::vector<Json::Value> mEvents;
    bool mEnded = false;
};

// The device-authentication library keeps its trust files in memory for the run.
void UseMemoryKeystore();

// A file of size bytes with a few distinct bytes at its start and end; sparse in between.
bool MakeFile(const std::string& path, unsigned long long size);
std::string Sha256sum(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> List(const std::string& folder);

}  // namespace filetest

#endif
