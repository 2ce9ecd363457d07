#ifndef TESTS_SINK_PHONEPROCESS_H
#define TESTS_SINK_PHONEPROCESS_H

#include <string>
#include <vector>

// Runs the simulated phone (tests/phone/simphone.py) as a child process and
// reads the port it announces.
class PhoneProcess {
public:
    PhoneProcess() = default;
    ~PhoneProcess();
    PhoneProcess(const PhoneProcess&) = delete;
    PhoneProcess& operator=(const PhoneProcess&) = delete;

    // Starts "simphone.py <args>"; true once the phone has printed its port.
    bool Start(const std::vector<std::string>& args);
    int Port() const { return mPort; }
    // Waits up to timeoutMs for the phone to end; its exit status or -1.
    int Wait(int timeoutMs);

private:
    int mPid = -1;
    int mPort = 0;
};

// A fresh temporary folder, removed with its files at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

std::string ReadFile(const std::string& path);
// Runs a shell command line; its standard output, and its status in *status.
std::string RunCommand(const std::string& command, int* status = nullptr);
std::string ToHex(const unsigned char* data, size_t len);
std::vector<unsigned char> FromHex(const std::string& hex);

#endif
