#ifndef NEVRA_TESTS_COMMON_TESTDIR_H
#define NEVRA_TESTS_COMMON_TESTDIR_H

#include <string>

// A fresh private folder below /tmp for one test, removed with its content at the end.
class TestDir {
public:
    TestDir();
    ~TestDir();
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::string& Path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);
unsigned int ModeOf(const std::string& path);
// Runs argv (no shell); returns the exit status, or -1. Standard output goes to out when given.
int RunProgram(const char* const argv[], std::string* out = nullptr);

#endif
