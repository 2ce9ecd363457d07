#ifndef NEVRA_FILESHAREMANAGER_H
#define NEVRA_FILESHAREMANAGER_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connectmngr/ifiletransferhandler.h"
#include "fileshare/filesharesession.h"
#include "fileshare/isavefolder.h"
#include "singleton.h"
#include "tcpmngr/tcpsocket.h"
#include "tcpmngr/timer.h"

namespace Nevra {

// Moves one file at a time between the PC and the phone: commands on the control channel, the
// bytes on a data connection of their own that the phone opens to a port the PC listens on.
// Outcomes reach the window through the registered callbacks, on the manager's threads.
class FileShareManager : public IFileTransferHandler {
public:
    static constexpr unsigned int CHUNK_SIZE = 1024;
    static constexpr unsigned long long RECV_SIZE_LIMIT = 150000000ULL;
    static constexpr unsigned long long SEND_SIZE_LIMIT = 157286400ULL;
    static constexpr unsigned long long SEND_SIZE_LIMIT_44 = 150000000ULL;
    static constexpr unsigned int ACCEPT_TIMEOUT_MS = 3000;
    static constexpr unsigned int FINISH_WAIT_MS = 10000;

    using PercentCb = std::function<void(unsigned int)>;
    using MsgTypeCb = std::function<void(int)>;
    using MsgTextCb = std::function<void(const std::string&)>;
    using NotifyCb = std::function<void()>;

    FileShareManager();
    ~FileShareManager() override;
    FileShareManager(const FileShareManager&) = delete;
    FileShareManager& operator=(const FileShareManager&) = delete;

    void RegisterFilePercentCb(const PercentCb& cb);
    void RegisterMsgBoxTypeCb(const MsgTypeCb& cb);
    void RegisterMsgBoxStringCb(const MsgTextCb& cb);
    void RegisterClientFilePathCb(const MsgTextCb& cb);
    void RegProgressBarCloseCb(const NotifyCb& cb);
    void RegisterStartDragCb(const NotifyCb& cb);
    void RegSaveFolder(ISaveFolder* folder);
    // Shorter waits for tests; the defaults are the ones the phone expects.
    void SetTimeOuts(unsigned int acceptMs, unsigned int readMs, unsigned int finishMs);
    // For tests: false receives under a temporary name even where the file system has files
    // without a name, as on one that has none.
    void SetUnnamedFiles(bool allowed);

    // PC to phone.
    void LaunchFileShareReq(const std::string& path, const std::string& fileType);
    void RecvFiniMsgHandle(int errorCode, const std::string& savePath) override;
    void StorageNotEnoughHandle() override;
    // Phone to PC.
    void FileDragReq(const std::string& name, const unsigned long long& size, const std::string& checkCode,
                     const unsigned int& requestId) override;
    void StartShareCmd(bool validRelease);
    // Either direction.
    void CancelShare();
    void NetConnError();
    // Ends the transfer and waits for its threads (but the caller's own): when it returns,
    // nothing of the transfer runs on and no part of a received file is left.
    void Stop();

    // Helpers with no state of their own.
    static int GetCheckCode(const char* data, int length, unsigned char* digest, int digestLength);
    static std::string GetFileCheckCode(const std::string& path);
    static std::string CheckCodeText(const unsigned char* digest, unsigned int length);
    static bool PathHasLink(std::string path);
    static unsigned long long SendSizeLimit(const std::string& kernelVersion);
    static bool IsSpaceEnough(unsigned long long fileSize, unsigned long long available);
    // The free name for name in folder: name, then base(1).ext, base(2).ext, ...; n is the try.
    static std::string SameName(const std::string& folder, const std::string& name, unsigned int n);
    static bool IsPlainFileName(const std::string& name);
    // Whether name is one under which a file is received until it is whole (and a killed
    // program may have left one).
    static bool IsReceivingName(const std::string& name);

private:
    // Ends the transfer of that generation (any with 0) without waiting for its threads.
    void Stop(uint64_t generation);
    // A copy in or out of the record, under its lock.
    template <typename T>
    void Store(T& slot, const T& value)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        slot = value;
    }
    template <typename T>
    T Load(const T& slot) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return slot;
    }
    void ClearFileInfoLocked();
    void Report(int code);
    void ReportIfActive(uint64_t generation, int code);
    void ReportText(const std::string& text);
    bool IsCurrent(uint64_t generation) const { return mIsSharing && generation == mGeneration; }
    void JoinWorker();
    // Starts the transfer's worker thread in mListenThread (false when none could be had).
    bool StartWorker(const char* what, std::function<void()> body);
    void SweepLeftovers(const std::string& folder);

    int CheckFileSize(bool receiving, unsigned long long size);
    bool CheckPath(const std::string& path);
    int CheckPermission(const std::string& path);
    bool CheckFilePath(const std::string& folder, unsigned long long size);
    bool MakeDefaultFolder(const std::string& folder);
    int CheckFreeSize(const std::string& folder, unsigned long long size, bool& enough);
    bool HasPairedControl();

    int CreateListenTaskLocked();
    int GetListenPort(uint64_t generation);
    int DisablePort(int port);
    int AcceptPhone(uint64_t generation, bool receiving);
    bool UpdateProgressLocked(unsigned long long bytes, unsigned int& percent);

    void SendWorker(uint64_t generation, std::string path);
    void SendFileTask(uint64_t generation, int fd);
    void FileSendFinish(uint64_t generation);
    void TimeOutCb(uint64_t generation);

    void RecvWorker(uint64_t generation);
    void HandleDataCb(uint64_t generation, unsigned char* data, int length, unsigned long long offset,
                      unsigned char* checkCode, int checkCodeLength);
    void OnSessionError(uint64_t generation, int code);
    void FileRecvFinish(uint64_t generation);
    int SendCmd(const std::string& json, unsigned int id);
    bool SendSimpleCmd(const char* operType);

    mutable std::mutex mMutex;  // guards the record below; never held across a socket, daemon or window call
    std::string mFileName;
    unsigned long long mFileSize;
    std::string mFileCheckCode;
    bool mIsSharing;
    NotifyCb mStartDragCb;
    std::string mFilePath;
    std::unique_ptr<TcpSocket> mListenSocket;
    int mListenPort;
    bool mIsStarted;
    std::mutex mWorkerMutex;  // guards the thread object below and the joins of a stop
    std::thread mListenThread;
    std::shared_ptr<FileShareSession> mSession;
    FILE* mRecvFile;
    unsigned long long mTransferredSize;
    unsigned int mPercent;
    PercentCb mFilePercentCb;
    unsigned int mRequestId;
    int mSendFile;
    std::string mFileType;
    NotifyCb mProgressBarCloseCb;
    MsgTypeCb mMsgBoxTypeCb;
    MsgTextCb mMsgBoxStringCb;
    MsgTextCb mClientFilePathCb;
    Timer mTimer;
    bool mIsRecvFinished;
    int mRecvDir;            // the save folder, held open while a file is received into it
    std::string mRecvTemp;   // the received file's name in it until it is whole; "" for a file without one
    bool mUnnamedFiles;
    uint64_t mGeneration;
    ISaveFolder* mSaveFolder;
    unsigned int mAcceptTimeoutMs;
    unsigned int mReadTimeoutMs;
    unsigned int mFinishWaitMs;
};

}  // namespace Nevra

#endif  // NEVRA_FILESHAREMANAGER_H
