#ifndef NEVRA_TESTS_SUPPORT_TEMPDIR_H
#define NEVRA_TESTS_SUPPORT_TEMPDIR_H

#include <string>

namespace NevraTest {

// A fresh private folder under $TMPDIR (or /tmp) for one test, removed with all its content at
// the end, folders the test made unreadable included. Throws when no folder can be made.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return mPath; }
    // The path of an entry in the folder.
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

} // namespace NevraTest

#endif
