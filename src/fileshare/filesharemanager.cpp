#include "filesharemanager.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "connectmngr/netforward.h"
#include "connectmngr/pivoracontrolservice.h"
#include "diroperator.h"
#include "errorcode.h"
#include "randomcode.h"
#include "tcpmngr/tcpmsghandle.h"
#include "tcpmngr/tcpserver.h"
#include "tcpmngr/threadstart.h"
#include "utils.h"

#define LOG_TAG "PIVORA_FILESHARE"
#include "logger.h"

namespace Nevra {

using namespace ErrorCode::CommonStatus;
using namespace ErrorCode::FileShareErrorCode;
using ErrorCode::TcpErrorCode::TCP_RECEIVE_AGAIN;
using ErrorCode::TcpErrorCode::TCP_RECEIVE_FAILED;

namespace {
constexpr unsigned int DIGEST_LEN = FileShareSession::DIGEST_LEN;
// The file is read in blocks of this size and sent in chunks of CHUNK_SIZE.
constexpr size_t SEND_READ_BLOCK = 64 * 1024;
constexpr size_t RECV_FILE_BUFFER = 256 * 1024;
constexpr unsigned int MAX_SAME_NAME_TRIES = 10000;
constexpr unsigned int NO_PERCENT = UINT_MAX;  // no progress reported yet in this transfer
const char* const TEXT_SEND_LINK = "待传文件为快捷方式";
const char* const TEXT_SEND_PATH_LINK = "待传文件所在路径带有快捷方式";
const char* const TEXT_SAVE_MISSING = "文件保存的路径不存在\n请在“设置”中修改文件保存路径";
const char* const TEXT_SAVE_RIGHTS = "文件保存的路径权限不足\n请在“设置”中修改文件保存路径";
const char* const TEXT_SAVE_LINK = "文件保存的路径带有快捷方式\n请在“设置”中修改文件保存路径";
// A file is received under a name of this form until it is whole: hidden, and of a form no
// user's file takes by chance, so that a start can sweep what a killed run left.
const char RECEIVING_PREFIX[] = ".pivora-receiving-";
const char RECEIVING_SUFFIX[] = ".part";
constexpr size_t RECEIVING_RANDOM_BYTES = 8;  // written as 16 lower-case hex digits

// Characters that make a name show as something else: the bidirectional marks, embeddings,
// overrides and isolates (photo<U+202E>gpj.exe shows as photoexe.jpg), the line and paragraph
// separators and the byte-order mark. Joiners stay: emoji sequences and many scripts need them.
bool IsMisleading(uint32_t code)
{
    return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069) || code == 0x2028 || code == 0x2029 || code == 0xFEFF;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) without control
// characters or misleading ones: a name from the phone is shown to the user and lands in their
// folder as it is.
bool IsPrintableUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                return false;
            }
            ++p;
            continue;
        }
        size_t extra = 0;
        uint32_t code = 0;
        uint32_t least = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
            least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
            least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= extra) {
            return false;
        }
        for (size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (p[i] & 0x3F);
        }
        // C1 controls (U+0080 to U+009F) are control characters as well.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code <= 0x9F) ||
            IsMisleading(code)) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

DirOperator& Dirs()
{
    return SingletonNew<DirOperator>::GetInstance();
}

std::string NewReceivingName()
{
    unsigned char random[RECEIVING_RANDOM_BYTES] = {0};
    size_t got = 0;
    while (got < sizeof(random)) {
        ssize_t n = getrandom(random + got, sizeof(random) - got, 0);
        if (n < 0 && errno != EINTR) {
            return "";
        }
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string name = RECEIVING_PREFIX;
    for (unsigned char b : random) {
        name += kHex[b >> 4];
        name += kHex[b & 0x0F];
    }
    return name + RECEIVING_SUFFIX;
}

// The file that takes the bytes, in the folder dir, mode 0600: one without a name where the
// file system has them (a kill then leaves nothing at all), else one under a receiving name,
// which is put in temp.
int OpenReceiveFile(int dir, bool unnamed, std::string& temp)
{
    temp.clear();
    // Naming an unnamed file goes through /proc (linkat of its descriptor).
    if (unnamed && access("/proc/self/fd", X_OK) == 0) {
        int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
    }
    for (int tries = 0; tries < 16; ++tries) {
        std::string name = NewReceivingName();
        if (name.empty()) {
            return -1;
        }
        int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            temp = fd >= 0 ? name : std::string();
            return fd;
        }
    }
    return -1;
}

// The n-th name for name in its own folder: name, base(1).ext, ...
std::string Numbered(const std::string& name, unsigned int n)
{
    return FileShareManager::SameName("", name, n).substr(1);
}

// Whether a file of that name can be made in dir, or, when the name is taken, one of its
// numbered names: a name the file system refuses is found before any byte is received.
bool HasFreeName(int dir, const std::string& name, unsigned int tries)
{
    for (unsigned int n = 0; n < tries; ++n) {
        struct stat st {};
        const std::string leaf = Numbered(name, n);
        if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT;
        }
    }
    return false;
}

// Gives the whole file in dir (unnamed, or under temp) the first free name of name, name(1), ...
// at this moment, never over a file that appeared meanwhile. The name given, "" when none could be.
std::string NameReceivedFile(int dir, int fd, const std::string& temp, const std::string& name, unsigned int tries)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (unsigned int n = 0; n < tries; ++n) {
        const std::string leaf = Numbered(name, n);
        int ret = -1;
        if (temp.empty()) {
            ret = linkat(AT_FDCWD, self.c_str(), dir, leaf.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            ret = renameat2(dir, temp.c_str(), dir, leaf.c_str(), RENAME_NOREPLACE);
            if (ret != 0 && errno == EINVAL) {
                // A file system that cannot rename without replacing (some network ones): the
                // name is taken first by a file made for it, which the rename then replaces.
                int held = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (held >= 0) {
                    (void)close(held);
                    ret = renameat(dir, temp.c_str(), dir, leaf.c_str());
                    if (ret != 0) {
                        int err = errno;
                        (void)unlinkat(dir, leaf.c_str(), 0);
                        errno = err;
                    }
                }
            }
        }
        if (ret == 0) {
            return leaf;
        }
        if (errno != EEXIST) {
            return "";
        }
    }
    return "";
}

// The check code of the open file, read from its start.
std::string FileCheckCode(int fd)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buf(SEND_READ_BLOCK);
    off_t at = 0;
    while (ok) {
        ssize_t n = pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        at += n;
        ok = EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE] = {0};
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        LOG_ERROR("get file check code, file read failed");
        return "";
    }
    return FileShareManager::CheckCodeText(digest, len);
}
}  // namespace

FileShareManager::FileShareManager()
    : mFileSize(0),
      mIsSharing(false),
      mListenPort(0),
      mIsStarted(false),
      mRecvFile(nullptr),
      mTransferredSize(0),
      mPercent(NO_PERCENT),
      mRequestId(0),
      mSendFile(-1),
      mIsRecvFinished(false),
      mRecvDir(-1),
      mUnnamedFiles(true),
      mGeneration(0),
      mSaveFolder(nullptr),
      mAcceptTimeoutMs(ACCEPT_TIMEOUT_MS),
      mReadTimeoutMs(FileShareSession::DEFAULT_READ_TIMEOUT_MS),
      mFinishWaitMs(FINISH_WAIT_MS)
{
    // Built first so that they outlive this instance: its destructor still closes the port.
    (void)Dirs();
    (void)ErrorCode::ErrorInfo::Instance();
}

FileShareManager::~FileShareManager()
{
    LOG_INFO("process quit, delete unfinished file");
    Stop();
    mTimer.Disarm();
}

// ---- registration ----

void FileShareManager::RegisterFilePercentCb(const PercentCb& cb)
{
    Store(mFilePercentCb, cb);
}

void FileShareManager::RegisterMsgBoxTypeCb(const MsgTypeCb& cb)
{
    Store(mMsgBoxTypeCb, cb);
}

void FileShareManager::RegisterMsgBoxStringCb(const MsgTextCb& cb)
{
    Store(mMsgBoxStringCb, cb);
}

void FileShareManager::RegisterClientFilePathCb(const MsgTextCb& cb)
{
    Store(mClientFilePathCb, cb);
}

void FileShareManager::RegProgressBarCloseCb(const NotifyCb& cb)
{
    Store(mProgressBarCloseCb, cb);
}

void FileShareManager::RegisterStartDragCb(const NotifyCb& cb)
{
    Store(mStartDragCb, cb);
}

void FileShareManager::RegSaveFolder(ISaveFolder* folder)
{
    Store(mSaveFolder, folder);
    // The program's start: what a killed run left in the save folder goes.
    if (folder != nullptr && !Load(mIsSharing)) {
        SweepLeftovers(folder->GetFileStorePath());
    }
}

void FileShareManager::SetTimeOuts(unsigned int acceptMs, unsigned int readMs, unsigned int finishMs)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAcceptTimeoutMs = acceptMs;
    mReadTimeoutMs = readMs;
    mFinishWaitMs = finishMs;
}

void FileShareManager::SetUnnamedFiles(bool allowed)
{
    Store(mUnnamedFiles, allowed);
}

// ---- reports ----

void FileShareManager::Report(int code)
{
    MsgTypeCb cb = Load(mMsgBoxTypeCb);
    if (cb) {
        cb(code);
    }
}

void FileShareManager::ReportIfActive(uint64_t generation, int code)
{
    MsgTypeCb cb;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mIsStarted || !IsCurrent(generation)) {
            return;
        }
        cb = mMsgBoxTypeCb;
    }
    if (cb) {
        cb(code);
    }
}

void FileShareManager::ReportText(const std::string& text)
{
    MsgTextCb cb = Load(mMsgBoxStringCb);
    if (cb) {
        cb(text);
    }
}

// ---- shared steps ----

void FileShareManager::ClearFileInfoLocked()
{
    mFileName.clear();
    mFileCheckCode.clear();
    mFilePath.clear();
    mFileType.clear();
    mFileSize = 0;
    mRequestId = 0;
}

void FileShareManager::Stop()
{
    Stop(0);
    // The worker first: once it has ended no session can start any more.
    JoinWorker();
    std::lock_guard<std::mutex> joins(mWorkerMutex);
    std::shared_ptr<FileShareSession> session = Load(mSession);
    if (session) {
        session->Stop();
        session->Join();
    }
}

// Ends the transfer; with a non-zero generation only when that transfer is still the current one,
// so a late failure of a stopped transfer never ends the next one.
void FileShareManager::Stop(uint64_t generation)
{
    std::shared_ptr<FileShareSession> session;
    int port = 0;
    NotifyCb closeCb;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (generation != 0 && !IsCurrent(generation)) {
            return;
        }
        mTimer.Disarm();
        port = mListenSocket ? mListenPort : 0;
        closeCb = mProgressBarCloseCb;
        if (mIsStarted) {
            mIsStarted = false;
            LOG_INFO("file share stop this time.");
            session = mSession;
            if (mListenSocket) {
                // Shut down only: the worker may still wait on it; it is closed when replaced.
                mListenSocket->Shutdown();
            }
            mTransferredSize = 0;
            mPercent = NO_PERCENT;
        }
        if (mRecvFile != nullptr) {
            LOG_INFO("file share: file close");
            (void)fclose(mRecvFile);
            mRecvFile = nullptr;
        }
        // A failed or cancelled reception leaves nothing behind (a file without a name went
        // with its close); a whole one has its own name by now.
        if (!mRecvTemp.empty()) {
            (void)unlinkat(mRecvDir, mRecvTemp.c_str(), 0);
            mRecvTemp.clear();
        }
        if (mRecvDir >= 0) {
            (void)close(mRecvDir);
            mRecvDir = -1;
        }
        mIsRecvFinished = false;
        if (mSendFile >= 0) {
            LOG_INFO("launch file share: file close");
            (void)close(mSendFile);
            mSendFile = -1;
        }
        ClearFileInfoLocked();
        mIsSharing = false;
        ++mGeneration;
    }
    if (session) {
        session->Stop();
    }
    if (port > 0) {
        (void)DisablePort(port);
    }
    if (closeCb) {
        closeCb();
    }
}

void FileShareManager::JoinWorker()
{
    std::lock_guard<std::mutex> lock(mWorkerMutex);
    if (mListenThread.joinable() && mListenThread.get_id() != std::this_thread::get_id()) {
        mListenThread.join();
    }
}

bool FileShareManager::StartWorker(const char* what, std::function<void()> body)
{
    std::lock_guard<std::mutex> lock(mWorkerMutex);
    if (mListenThread.joinable()) {
        mListenThread.join();  // ended: the caller joined it before committing to this transfer
    }
    return StartThread(mListenThread, what, std::move(body));
}

bool FileShareManager::IsReceivingName(const std::string& name)
{
    const size_t prefix = sizeof(RECEIVING_PREFIX) - 1;
    const size_t suffix = sizeof(RECEIVING_SUFFIX) - 1;
    if (name.size() != prefix + 2 * RECEIVING_RANDOM_BYTES + suffix || name.compare(0, prefix, RECEIVING_PREFIX) != 0 ||
        name.compare(name.size() - suffix, suffix, RECEIVING_SUFFIX) != 0) {
        return false;
    }
    for (size_t i = prefix; i < prefix + 2 * RECEIVING_RANDOM_BYTES; ++i) {
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Removes the files a killed run left while receiving into folder: only under a receiving
// name, only regular files, only the user's own; nothing else in the folder is touched.
void FileShareManager::SweepLeftovers(const std::string& folder)
{
    int fd = folder.empty() ? -1 : open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) {
            (void)close(fd);
        }
        return;
    }
    std::vector<std::string> left;
    while (struct dirent* entry = readdir(dir)) {
        if (IsReceivingName(entry->d_name)) {
            left.push_back(entry->d_name);
        }
    }
    for (const std::string& name : left) {
        struct stat st {};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && unlinkat(dirfd(dir), name.c_str(), 0) == 0) {
            LOG_INFO("file share: removed %s, left by an unfinished reception", name.c_str());
        }
    }
    (void)closedir(dir);
}

// Cancel and a lost connection come from the window's thread: they end the transfer without
// waiting for its threads (a daemon call may hold the worker for seconds); the generation keeps
// whatever those threads still do away from the next transfer.
void FileShareManager::CancelShare()
{
    LOG_INFO("file share, cancel share");
    Stop(0);
    if (!SendSimpleCmd("FileTransferCancel")) {
        Stop(0);
    }
}

void FileShareManager::NetConnError()
{
    LOG_INFO("file share: network connect error");
    Stop(0);
}

bool FileShareManager::SendSimpleCmd(const char* operType)
{
    Json::Value cmd;
    cmd["OperType"] = operType;
    if (SendCmd(WriteJson(cmd), 0) != ACTION_SUCCESS) {
        LOG_ERROR("fail to send start share cmd");
        return false;
    }
    return true;
}

int FileShareManager::SendCmd(const std::string& json, unsigned int id)
{
    return SingletonNew<PivoraControlService>::GetInstance().SendCmd(json.data(), json.size(), id);
}

bool FileShareManager::HasPairedControl()
{
    unsigned char key[FileShareSession::KEY_LEN] = {0};
    bool paired = SingletonNew<PivoraControlService>::GetInstance().GetSessionKey(key, sizeof(key));
    RandomCode::ClearSenData(key, sizeof(key));
    return paired;
}

int FileShareManager::CreateListenTaskLocked()
{
    std::string localIp = SingletonNew<TcpServerManager>::GetInstance().GetDeviceInfo().localIp;
    mListenSocket = std::make_unique<TcpSocket>(localIp, 0);
    if (mListenSocket->Create() != ACTION_SUCCESS) {
        LOG_ERROR("file share create tcp socket failed.");
        mListenSocket.reset();
        mListenPort = 0;
        return ACTION_FAILED;
    }
    mListenPort = static_cast<int>(mListenSocket->GetPort());
    mIsStarted = true;
    mTransferredSize = 0;
    mPercent = NO_PERCENT;
    LOG_INFO("file share start tcp server success.");
    return ACTION_SUCCESS;
}

int FileShareManager::GetListenPort(uint64_t generation)
{
    int port = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (IsCurrent(generation) && mListenSocket) {
            port = mListenPort;
        }
    }
    if (port <= 0 || EnableNetForward(port) != ACTION_SUCCESS) {
        LOG_ERROR("Failed to get port");
        return 0;
    }
    return port;
}

int FileShareManager::DisablePort(int port)
{
    if (port <= 0) {
        return ACTION_FAILED;
    }
    if (DisableNetForward(port) != ACTION_SUCCESS) {
        LOG_ERROR("failed to disable port");
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

// Waits for the phone's data connection; the wait starts only once the port is open and the
// command is out, since opening the port alone may take the daemon several seconds.
int FileShareManager::AcceptPhone(uint64_t generation, bool receiving)
{
    LOG_INFO("file share start accept new socket");
    int listenFd = -1;
    unsigned int waitMs = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!IsCurrent(generation) || !mListenSocket) {
            return ACTION_FAILED;
        }
        listenFd = mListenSocket->GetFd();
        waitMs = mAcceptTimeoutMs;
    }
    struct pollfd pfd = {listenFd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&pfd, 1, static_cast<int>(waitMs));
    } while (ready < 0 && errno == EINTR);
    int conn = -1;
    std::string peerIp;
    if (ready > 0 && (pfd.revents & POLLIN) != 0) {
        struct sockaddr_in addr {};
        socklen_t addrLen = sizeof(addr);
        conn = accept4(listenFd, reinterpret_cast<struct sockaddr*>(&addr), &addrLen, SOCK_CLOEXEC);
        if (conn >= 0) {
            peerIp = TcpSocket::IpaddrNtoA(ntohl(addr.sin_addr.s_addr));
        }
    }
    if (conn < 0) {
        if (ready == 0) {
            LOG_ERROR("file share: tcp socket accept timeout!");
            ReportIfActive(generation, TIME_OUT);
        }
        LOG_WARN("file share tcp socket accept failed!");
        Stop(generation);
        return ACTION_FAILED;
    }
    std::string phoneIp = SingletonNew<TcpServerManager>::GetInstance().GetDeviceInfo().remoteIp;
    if (phoneIp.empty() || peerIp != phoneIp) {
        LOG_ERROR("file share: connection from %s is not the phone", peerIp.c_str());
        (void)close(conn);
        LOG_WARN("file share tcp socket accept failed!");
        Stop(generation);
        return ACTION_FAILED;
    }
    // Never a zero or stale key: the data is sealed with the key of a pairing of this run.
    unsigned char key[FileShareSession::KEY_LEN] = {0};
    if (!SingletonNew<PivoraControlService>::GetInstance().GetSessionKey(key, sizeof(key))) {
        LOG_ERROR("file share: control session is not paired");
        (void)close(conn);
        ReportIfActive(generation, FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
        return ACTION_FAILED;
    }
    auto session = std::make_shared<FileShareSession>(conn);
    (void)session->SetSessionKey(key, sizeof(key));
    RandomCode::ClearSenData(key, sizeof(key));
    std::shared_ptr<FileShareSession> previous;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!IsCurrent(generation)) {
            return ACTION_FAILED;
        }
        session->SetReadTimeOutMs(mReadTimeoutMs);
        previous.swap(mSession);
        mSession = session;
    }
    if (previous) {
        previous->Stop();
        previous->Join();
    }
    if (!receiving) {
        return ACTION_SUCCESS;
    }
    session->RegHandleDataCb([this, generation](unsigned char* data, int length, unsigned long long offset,
                                                unsigned char* checkCode, int checkCodeLength) {
        HandleDataCb(generation, data, length, offset, checkCode, checkCodeLength);
    });
    session->RegSessionErrorCallBack([this, generation](const std::shared_ptr<FileShareSession>&, int code) {
        OnSessionError(generation, code);
    });
    if (session->Start() != ACTION_SUCCESS) {
        LOG_ERROR("failed to start session, id %d.", conn);
        ReportIfActive(generation, FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

bool FileShareManager::UpdateProgressLocked(unsigned long long bytes, unsigned int& percent)
{
    mTransferredSize += bytes;
    if (mFileSize == 0) {
        return false;
    }
    unsigned long long whole = mTransferredSize * 100ULL / mFileSize;
    // A phone that sends more than it offered must not push the display past the end.
    percent = static_cast<unsigned int>(whole > 100 ? 100 : whole);
    // Each percentage once: the first chunk tells where the transfer stands (0 for all but small
    // files), then each change; not a report for every chunk.
    if (percent == mPercent) {
        return false;
    }
    mPercent = percent;
    LOG_INFO("file share, transfer percent: %d", percent);
    return true;
}

int FileShareManager::GetCheckCode(const char* data, int length, unsigned char* digest, int digestLength)
{
    if (data == nullptr || digest == nullptr || length <= 0 || digestLength != static_cast<int>(DIGEST_LEN)) {
        LOG_ERROR("check integrity data failed for nullptr data or 0 size !");
        return ACTION_FAILED;
    }
    // The one-shot form: no context to allocate for every 1 KB chunk.
    return SHA256(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(length), digest) != nullptr
               ? ACTION_SUCCESS
               : ACTION_FAILED;
}

std::string FileShareManager::CheckCodeText(const unsigned char* digest, unsigned int length)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // Each byte without its leading zero: the form both sides compare.
        if (digest[i] >= 0x10) {
            text += kHex[digest[i] >> 4];
        }
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

std::string FileShareManager::GetFileCheckCode(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_INFO("get file check code, file open failed");
        return "";
    }
    std::string code = FileCheckCode(fd);
    (void)close(fd);
    return code;
}

unsigned long long FileShareManager::SendSizeLimit(const std::string& kernelVersion)
{
    return kernelVersion == "4.4" ? SEND_SIZE_LIMIT_44 : SEND_SIZE_LIMIT;
}

int FileShareManager::CheckFileSize(bool receiving, unsigned long long size)
{
    if (size == 0) {
        LOG_ERROR("file size is zero");
        Report(NULLFILE_NOT_SUPPORT);
        return ACTION_FAILED;
    }
    unsigned long long limit = receiving ? RECV_SIZE_LIMIT : SendSizeLimit(Utils::GetKernelVersion());
    if (size > limit) {
        LOG_ERROR("file over size");
        Report(FILE_OVERSIZE_TYPE);
        return ACTION_FAILED;
    }
    return ACTION_SUCCESS;
}

bool FileShareManager::PathHasLink(std::string path)
{
    while (!path.empty() && path != "/") {
        if (Dirs().IsPathLink(path)) {
            LOG_ERROR("ChangePath: directory %s link", path.c_str());
            return true;
        }
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            LOG_ERROR("ChangePath: directory %s illegal", path.c_str());
            return false;
        }
        path.erase(slash);
    }
    return false;
}

// ---- PC to phone ----

int FileShareManager::CheckPermission(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)close(fd);
        return ACTION_SUCCESS;
    }
    if (access(path.c_str(), R_OK) != 0) {
        LOG_ERROR("file share: don't have permission");
        Report(FILE_NOT_PERMISSION);
    }
    return ACTION_FAILED;
}

bool FileShareManager::CheckPath(const std::string& path)
{
    LOG_INFO("launch file path: %s", path.c_str());
    bool ok = false;
    if (Dirs().IsDirExist(path)) {
        LOG_ERROR("file share: dir path, not file path");
        Report(DIRPATH_NOT_SUPPORT);
    } else if (CheckPermission(path) != ACTION_SUCCESS) {
        LOG_ERROR("file share: file check permission failed");
    } else if (Dirs().IsPathLink(path)) {
        LOG_ERROR("file share: file link");
        ReportText(TEXT_SEND_LINK);
    } else if (PathHasLink(path)) {
        ReportText(TEXT_SEND_PATH_LINK);
    } else {
        ok = true;
    }
    if (!ok) {
        std::lock_guard<std::mutex> lock(mMutex);
        ClearFileInfoLocked();
    }
    return ok;
}

void FileShareManager::LaunchFileShareReq(const std::string& path, const std::string& fileType)
{
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        busy = mIsSharing;
        if (!busy) {
            mFileType = fileType;
        }
    }
    if (busy) {
        LOG_INFO("launch file share req: file is sharing");
        Report(FILE_TRANSFERING_TYPE);
        return;
    }
    if (!CheckPath(path)) {
        LOG_ERROR("file share: path illegal");
        return;
    }
    char resolved[PATH_MAX] = {0};
    if (realpath(path.c_str(), resolved) == nullptr) {
        LOG_ERROR("file share: real path failed");
        std::lock_guard<std::mutex> lock(mMutex);
        ClearFileInfoLocked();
        return;
    }
    LOG_INFO("file share: real path:%s.", resolved);
    const std::string real(resolved);
    size_t slash = real.rfind('/');
    if (slash == std::string::npos) {
        LOG_ERROR("file share: invalid url");
        LOG_ERROR("file share: get file information failed");
        Stop();
        return;
    }
    const std::string name = real.substr(slash + 1);
    LOG_INFO("launch file share, file name: %s", name.c_str());
    // Opened without following a link put there after the checks.
    int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        LOG_INFO("launch file share: file open failed");
        LOG_ERROR("file share: get file information failed");
        Stop();
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_ERROR("get file size failed");
        (void)close(fd);
        Stop();
        return;
    }
    unsigned long long size = static_cast<unsigned long long>(st.st_size);
    LOG_INFO("launch file share, file size: %llu", size);
    if (CheckFileSize(false, size) != ACTION_SUCCESS) {
        LOG_ERROR("check file size failed");
        (void)close(fd);
        Stop();
        return;
    }
    if (!HasPairedControl()) {
        LOG_ERROR("file share: control session is not paired");
        (void)close(fd);
        Report(FILE_TRANSFER_FAIL_TYPE);
        Stop();
        return;
    }
    JoinWorker();
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mIsSharing) {
            (void)close(fd);
            busy = true;
        } else {
            mFileName = name;
            mFileSize = size;
            mFileType = fileType;
            mSendFile = fd;
            mIsSharing = true;
            generation = ++mGeneration;
            if (CreateListenTaskLocked() != ACTION_SUCCESS) {
                generation = 0;
            }
        }
    }
    if (busy) {
        Report(FILE_TRANSFERING_TYPE);
        return;
    }
    if (generation == 0) {
        LOG_ERROR("launch file share req:  create listen task failed");
        Stop();
        return;
    }
    LOG_INFO("launch file share: start connect and send file data cmd");
    // The check code reads the whole file: never on the window's thread.
    if (!StartWorker("file send worker", [this, generation, real]() { SendWorker(generation, real); })) {
        LOG_ERROR("launch file share req: send thread failed to start");
        Report(FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
    }
}

void FileShareManager::SendWorker(uint64_t generation, std::string path)
{
    std::string checkCode = GetFileCheckCode(path);
    if (checkCode.empty()) {
        LOG_ERROR("launch file share: file check code get failed");
        Stop(generation);
        return;
    }
    Json::Value offer;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!IsCurrent(generation)) {
            return;
        }
        mFileCheckCode = checkCode;
        offer["OperType"] = "ReqPCFileTransfer";
        offer["FileName"] = mFileName;
        offer["FileSize"] = static_cast<Json::UInt>(mFileSize);
        offer["FileType"] = mFileType;
        offer["FileCheckCode"] = mFileCheckCode;
    }
    int port = GetListenPort(generation);
    if (port == 0) {
        LOG_ERROR("get listen port failed");
        Stop(generation);
        return;
    }
    offer["ListenPort"] = static_cast<Json::UInt>(port);
    if (SendCmd(WriteJson(offer), 0) != ACTION_SUCCESS) {
        LOG_ERROR("fail to send start share cmd");
        ReportIfActive(generation, FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
        LOG_INFO("file share, send launch share cmd finished");
        return;
    }
    LOG_INFO("file share, send launch share cmd finished");
    if (AcceptPhone(generation, false) != ACTION_SUCCESS) {
        return;
    }
    LOG_INFO("launch file share: start send thread");
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!IsCurrent(generation) || !mSession) {
            return;
        }
        mSession->SetStartFlag();
        // A descriptor of the sender's own: a stop from another thread closes the record's one,
        // and its number must not reach another file while the sender still reads.
        fd = mSendFile >= 0 ? fcntl(mSendFile, F_DUPFD_CLOEXEC, 0) : -1;
    }
    SendFileTask(generation, fd);
    if (fd >= 0) {
        (void)close(fd);
    }
}

namespace {
// Reads the file ahead in blocks and digests its chunks on a thread of its own, so that the
// sender only encrypts and writes. Owned by the sending thread: the destructor ends and joins it.
class ChunkReader {
public:
    struct Block {
        std::unique_ptr<unsigned char[]> data;  // not zeroed: read() fills what is used
        std::vector<unsigned char> digests;     // DIGEST_LEN bytes per chunk
        size_t len = 0;
        int status = 0;  // 0 data, 1 end of file, -1 read error, -2 digest error
    };

    explicit ChunkReader(int fd) : mFd(fd) { (void)StartThread(mThread, "file reader", [this]() { Run(); }); }
    ~ChunkReader()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQuit = true;
        }
        mCv.notify_all();
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    bool Started() const { return mThread.joinable(); }
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    Block Next()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait(lock, [this] { return !mQueue.empty(); });
        Block b = std::move(mQueue.front());
        mQueue.pop_front();
        mCv.notify_all();
        return b;
    }

private:
    static constexpr size_t QUEUE_DEPTH = 8;

    void Run()
    {
        while (true) {
            Block b;
            b.data.reset(new unsigned char[SEND_READ_BLOCK]);
            ssize_t n = 0;
            do {
                n = read(mFd, b.data.get(), SEND_READ_BLOCK);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                b.status = -1;
            } else if (n == 0) {
                b.status = 1;
            } else {
                b.len = static_cast<size_t>(n);
                size_t chunks = (b.len + FileShareManager::CHUNK_SIZE - 1) / FileShareManager::CHUNK_SIZE;
                b.digests.resize(chunks * DIGEST_LEN);
                for (size_t i = 0; i < chunks && b.status == 0; ++i) {
                    size_t at = i * FileShareManager::CHUNK_SIZE;
                    size_t len = std::min<size_t>(FileShareManager::CHUNK_SIZE, b.len - at);
                    if (FileShareManager::GetCheckCode(reinterpret_cast<const char*>(b.data.get() + at),
                                                       static_cast<int>(len), b.digests.data() + i * DIGEST_LEN,
                                                       DIGEST_LEN) != ACTION_SUCCESS) {
                        b.status = -2;
                    }
                }
            }
            bool last = b.status != 0;
            std::unique_lock<std::mutex> lock(mMutex);
            mCv.wait(lock, [this] { return mQuit || mQueue.size() < QUEUE_DEPTH; });
            if (mQuit) {
                return;
            }
            mQueue.push_back(std::move(b));
            mCv.notify_all();
            if (last) {
                return;
            }
        }
    }

    int mFd;
    std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<Block> mQueue;
    bool mQuit = false;
    std::thread mThread;  // started in the constructor's body, once every member is built
};
}  // namespace

void FileShareManager::SendFileTask(uint64_t generation, int fd)
{
    std::shared_ptr<FileShareSession> session;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        session = mSession;
    }
    if (!session || fd < 0) {
        LOG_ERROR("launch file share: session is null or file open failed");
        ReportIfActive(generation, FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
        return;
    }
    // The reader below is ended and joined before this function returns.
    ChunkReader reader(fd);
    if (!reader.Started()) {
        LOG_ERROR("launch file share: file reader thread failed to start");
        ReportIfActive(generation, FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
        return;
    }
    bool failed = false;
    bool stopped = false;
    while (!failed && !stopped) {
        ChunkReader::Block block = reader.Next();
        if (block.status == 1) {
            break;
        }
        if (block.status == -1) {
            // A read error ends the transfer; it is never taken for the end of the file.
            LOG_ERROR("launch file share: file read exception");
            failed = true;
            break;
        }
        if (block.status == -2) {
            LOG_ERROR("file share: count file check code failed");
            failed = true;
            break;
        }
        for (size_t at = 0, i = 0; at < block.len; at += CHUNK_SIZE, ++i) {
            size_t chunk = std::min<size_t>(CHUNK_SIZE, block.len - at);
            unsigned long long sent = 0;
            unsigned long long size = 0;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (!mIsStarted || !IsCurrent(generation)) {
                    stopped = true;  // stopped from another thread
                    break;
                }
                sent = mTransferredSize;
                size = mFileSize;
            }
            if (sent + chunk > size) {
                LOG_ERROR("launch file share, file size bigger");
                ReportIfActive(generation, FILE_CHECK_FAIL_TYPE);
                Stop(generation);
                return;
            }
            const char* data = reinterpret_cast<const char*>(block.data.get() + at);
            if (session->SendFileData(data, chunk, sent, block.digests.data() + i * DIGEST_LEN, DIGEST_LEN) !=
                ACTION_SUCCESS) {
                LOG_ERROR("launch file share: file data send failed");
                failed = true;
                break;
            }
            unsigned int percent = 0;
            bool changed = false;
            PercentCb cb;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                changed = UpdateProgressLocked(chunk, percent);
                cb = mFilePercentCb;
            }
            if (changed && cb) {
                cb(percent);
            }
        }
    }
    if (!failed && session->Flush() != ACTION_SUCCESS) {
        LOG_ERROR("launch file share: file data send failed");
        failed = true;
    }
    if (failed) {
        ReportIfActive(generation, FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
        return;
    }
    FileSendFinish(generation);
}

void FileShareManager::FileSendFinish(uint64_t generation)
{
    bool smaller = false;
    bool noTimer = false;
    NotifyCb closeCb;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mIsStarted && IsCurrent(generation)) {
            if (mTransferredSize < mFileSize) {
                smaller = true;
            } else {
                mTimer.Disarm();
                mTimer.Arm();
                // Without its time-out the wait for the phone's answer could last for ever.
                noTimer = !mTimer.StartOnce(static_cast<int>(mFinishWaitMs), &FileShareManager::TimeOutCb, this,
                                            generation);
            }
            mTransferredSize = 0;
            mPercent = NO_PERCENT;
            closeCb = mProgressBarCloseCb;
        }
    }
    if (smaller || noTimer) {
        if (smaller) {
            LOG_ERROR("launch file share: file size smaller");
        }
        ReportIfActive(generation, smaller ? FILE_CHECK_FAIL_TYPE : FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
        return;
    }
    if (closeCb) {
        closeCb();
    }
}

void FileShareManager::TimeOutCb(uint64_t generation)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!IsCurrent(generation)) {
            return;
        }
    }
    LOG_ERROR("file share: time out");
    ReportIfActive(generation, TIME_OUT);
    Stop(generation);
}

void FileShareManager::RecvFiniMsgHandle(int errorCode, const std::string& savePath)
{
    LOG_INFO("get finish msg from peer, stop this transfer");
    uint64_t generation = 0;
    MsgTextCb pathCb;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The phone's verdict answers a file sent to it: at any other time its text (shown to
        // the user) and its end of the transfer are not the phone's to give.
        if (!mIsSharing || mSendFile < 0) {
            LOG_WARN("file share: finish message while no file is sent to the phone, ignored");
            return;
        }
        generation = mGeneration;
        pathCb = mClientFilePathCb;
    }
    switch (errorCode) {
        case 0:
            LOG_INFO("peer recv finish successfully");
            if (!savePath.empty() && pathCb) {
                pathCb(savePath);
            }
            break;
        case 1:
            LOG_ERROR("peer recv failed when transferring");
            ReportIfActive(generation, FILE_CHECK_FAIL_TYPE);
            break;
        case 2:
            LOG_ERROR("peer memory is not enough");
            ReportIfActive(generation, CLIENT_MEMORY_NOT_ENOUGH_TYPE);
            break;
        case 3:
            LOG_ERROR("peer send file error");
            ReportIfActive(generation, CLIENT_FILE_ERROR);
            break;
        case 4:
            LOG_ERROR("peer need file permission");
            ReportIfActive(generation, CLIENT_NEED_PERMISSION);
            break;
        default:
            LOG_ERROR("other error from peer");
            ReportIfActive(generation, FILE_TRANSFER_FAIL_TYPE);
            break;
    }
    Stop(0);  // on the control session's reader: no waiting for the transfer's threads
}

void FileShareManager::StorageNotEnoughHandle()
{
    LOG_INFO("file share: memory of peer is not enough");
    Stop(0);
}

// ---- phone to PC ----

void FileShareManager::FileDragReq(const std::string& name, const unsigned long long& size,
                                   const std::string& checkCode, const unsigned int& requestId)
{
    NotifyCb dragCb;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mIsSharing) {
            LOG_INFO("file share: file is sharing");
        } else {
            mFileName = name;
            mFileSize = size;
            mFileCheckCode = checkCode;
            mRequestId = requestId;
            LOG_INFO("file share, file size: %llu", size);
        }
        dragCb = mStartDragCb;
    }
    if (dragCb) {
        dragCb();
    }
}

bool FileShareManager::IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           IsPrintableUtf8(name);
}

bool FileShareManager::IsSpaceEnough(unsigned long long fileSize, unsigned long long available)
{
    return fileSize < available / 100ULL * 95ULL + (available % 100ULL) * 95ULL / 100ULL;
}

int FileShareManager::CheckFreeSize(const std::string& folder, unsigned long long size, bool& enough)
{
    struct statfs fs {};
    if (statfs(folder.c_str(), &fs) != 0) {
        LOG_ERROR("check save path free memory failed");
        return ACTION_FAILED;
    }
    unsigned long long available = static_cast<unsigned long long>(fs.f_bavail) *
                                   static_cast<unsigned long long>(fs.f_bsize);
    LOG_INFO("file share, availableSize: %llu", available);
    enough = IsSpaceEnough(size, available);
    return ACTION_SUCCESS;
}

// The desktop is the default folder even where it was never made: like a file manager, the
// transfer makes it (the last step only, for the user alone). A folder the user chose is never
// made: a missing one may be a disk that is not plugged in.
bool FileShareManager::MakeDefaultFolder(const std::string& folder)
{
    ISaveFolder* saveFolder = Load(mSaveFolder);
    if (saveFolder == nullptr || folder != saveFolder->GetDefaultStorePath()) {
        return false;
    }
    if (Dirs().CreateDir(folder, 0700) != ACTION_SUCCESS) {
        LOG_ERROR("file share: cannot create the default save folder %s: %s", folder.c_str(), std::strerror(errno));
        return false;
    }
    LOG_INFO("file share: created the default save folder %s", folder.c_str());
    return true;
}

bool FileShareManager::CheckFilePath(const std::string& folder, unsigned long long size)
{
    bool enough = false;
    bool ok = false;
    if (folder.empty()) {
        LOG_ERROR("file save path is empty");
    } else if (!Dirs().IsDirExist(folder) && !MakeDefaultFolder(folder)) {
        LOG_ERROR("ChangePath: directory %s not exist", folder.c_str());
        ReportText(TEXT_SAVE_MISSING);
    } else if (!Dirs().IsFileHasAllMode(folder)) {
        LOG_ERROR("ChangePath: directory %s has fault right mode", folder.c_str());
        ReportText(TEXT_SAVE_RIGHTS);
    } else if (PathHasLink(folder)) {
        ReportText(TEXT_SAVE_LINK);
    } else if (CheckFreeSize(folder, size, enough) != ACTION_SUCCESS) {
        LOG_ERROR("fail to check if memory is enough");
    } else if (!enough) {
        LOG_ERROR("memory is not enough!");
        Report(MEMORY_NOT_ENOUGH_TYPE);
    } else {
        ok = true;
    }
    if (!ok) {
        std::lock_guard<std::mutex> lock(mMutex);
        ClearFileInfoLocked();
    }
    return ok;
}

std::string FileShareManager::SameName(const std::string& folder, const std::string& name, unsigned int n)
{
    if (n == 0) {
        return folder + "/" + name;
    }
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    return folder + "/" + base + "(" + std::to_string(n) + ")" + (ext.empty() ? "" : "." + ext);
}

void FileShareManager::StartShareCmd(bool validRelease)
{
    if (!validRelease) {
        LOG_INFO("drag mouse release, invalid operation");
        return;
    }
    std::string name;
    std::string checkCode;
    unsigned long long size = 0;
    bool busy = false;
    ISaveFolder* saveFolder = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        busy = mIsSharing;
        name = mFileName;
        checkCode = mFileCheckCode;
        size = mFileSize;
        saveFolder = mSaveFolder;
    }
    if (busy) {
        Report(FILE_TRANSFERING_TYPE);
        return;
    }
    LOG_INFO("drag mouse release, valid operation");
    if (CheckFileSize(true, size) != ACTION_SUCCESS) {
        LOG_ERROR("check file size failed");
        std::lock_guard<std::mutex> lock(mMutex);
        ClearFileInfoLocked();
        return;
    }
    if (checkCode.empty() || !IsPlainFileName(name)) {
        LOG_ERROR("file share: offered file is not acceptable");
        Report(CLIENT_FILE_ERROR);
        std::lock_guard<std::mutex> lock(mMutex);
        ClearFileInfoLocked();
        return;
    }
    std::string folder = saveFolder != nullptr ? saveFolder->GetFileStorePath() : std::string();
    if (!CheckFilePath(folder, size)) {
        LOG_INFO("file share: file path illegal");
        return;
    }
    if (!HasPairedControl()) {
        LOG_ERROR("file share: control session is not paired");
        Report(FILE_TRANSFER_FAIL_TYPE);
        std::lock_guard<std::mutex> lock(mMutex);
        ClearFileInfoLocked();
        return;
    }
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        LOG_INFO("file share, file name does not have suffix");
    }
    // The folder that was checked is the one the file goes to: held open for the transfer. The
    // bytes go to a file without a name, or under a receiving name, readable by nobody else
    // while it is written; it takes its own name only once it is whole.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::string temp;
    int fd = -1;
    if (dir >= 0 && HasFreeName(dir, name, MAX_SAME_NAME_TRIES)) {
        SweepLeftovers(folder);
        fd = OpenReceiveFile(dir, Load(mUnnamedFiles), temp);
    }
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            (void)close(fd);
        }
        if (!temp.empty()) {
            (void)unlinkat(dir, temp.c_str(), 0);
        }
        if (dir >= 0) {
            (void)close(dir);
        }
        unsigned int requestId = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            requestId = mRequestId;
            ClearFileInfoLocked();
        }
        LOG_INFO("file share: file open failed");
        // The phone waits for an answer to its offer and the user for the file: both hear of it
        // (a name too long for the file system, say) instead of the drag just vanishing.
        Json::Value cancel;
        cancel["OperType"] = "FileTransferCancel";
        (void)SendCmd(WriteJson(cancel), requestId);
        Report(CLIENT_FILE_ERROR);
        return;
    }
    (void)fchmod(fd, 0600);
    (void)setvbuf(file, nullptr, _IOFBF, RECV_FILE_BUFFER);
    JoinWorker();
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mIsSharing) {
            busy = true;
        } else {
            mFilePath = folder;
            mRecvFile = file;
            mRecvDir = dir;
            mRecvTemp = temp;
            mIsRecvFinished = false;
            mIsSharing = true;
            generation = ++mGeneration;
            if (CreateListenTaskLocked() != ACTION_SUCCESS) {
                generation = 0;
            }
        }
    }
    if (busy) {
        (void)fclose(file);
        if (!temp.empty()) {
            (void)unlinkat(dir, temp.c_str(), 0);
        }
        (void)close(dir);
        Report(FILE_TRANSFERING_TYPE);
        return;
    }
    if (generation == 0) {
        LOG_ERROR("File Share Failed to Create Listen Task");
        Stop();
        return;
    }
    LOG_INFO("file share: start connect and send file data cmd");
    if (!StartWorker("file receive worker", [this, generation]() { RecvWorker(generation); })) {
        LOG_ERROR("file share: receive thread failed to start");
        Report(FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
    }
}

void FileShareManager::RecvWorker(uint64_t generation)
{
    int port = GetListenPort(generation);
    if (port == 0) {
        LOG_ERROR("get listen port failed");
        Stop(generation);
        return;
    }
    unsigned int requestId = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!IsCurrent(generation)) {
            return;
        }
        requestId = mRequestId;
    }
    Json::Value resp;
    resp["OperType"] = "RespFileTransfer";
    resp["ListenPort"] = static_cast<Json::UInt>(port);
    if (SendCmd(WriteJson(resp), requestId) != ACTION_SUCCESS) {
        LOG_ERROR("fail to send start share cmd");
        ReportIfActive(generation, FILE_TRANSFER_FAIL_TYPE);
        Stop(generation);
        LOG_INFO("file share,send start share cmd finished");
        return;
    }
    LOG_INFO("file share,send start share cmd finished");
    (void)AcceptPhone(generation, true);
}

void FileShareManager::HandleDataCb(uint64_t generation, unsigned char* data, int length,
                                    unsigned long long offset, unsigned char* checkCode, int checkCodeLength)
{
    unsigned char digest[DIGEST_LEN] = {0};
    int digestRet = ACTION_FAILED;
    if (data != nullptr && length > 0) {
        digestRet = GetCheckCode(reinterpret_cast<const char*>(data), length, digest, DIGEST_LEN);
    }
    int code = ACTION_SUCCESS;  // a report for the window, or 0 for none
    bool stop = false;
    bool finished = false;
    bool changed = false;
    unsigned int percent = 0;
    PercentCb percentCb;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!IsCurrent(generation)) {
            return;
        }
        if (data == nullptr || checkCode == nullptr || length <= 0 || checkCodeLength <= 0 ||
            mRecvFile == nullptr) {
            LOG_ERROR("handle data failed for nullptr data or 0 size or write stream null !");
            stop = true;
        } else if (offset != mTransferredSize) {
            LOG_ERROR("file share: file offset is wrong");
            code = FILE_TRANSFER_FAIL_TYPE;
        } else if (digestRet != ACTION_SUCCESS) {
            LOG_ERROR("file share: get file check code failed");
            code = FILE_TRANSFER_FAIL_TYPE;
        } else if (memcmp(digest, checkCode, std::min<size_t>(DIGEST_LEN, static_cast<size_t>(checkCodeLength))) !=
                   0) {
            LOG_ERROR("file share: file check failed");
            code = FILE_CHECK_FAIL_TYPE;
        } else if (fwrite(data, 1, static_cast<size_t>(length), mRecvFile) != static_cast<size_t>(length)) {
            LOG_ERROR("file share: file write exception");
            code = FILE_TRANSFER_FAIL_TYPE;
        } else {
            changed = UpdateProgressLocked(static_cast<unsigned long long>(length), percent);
            percentCb = mFilePercentCb;
            finished = mTransferredSize >= mFileSize;
        }
    }
    if (code != ACTION_SUCCESS || stop) {
        if (code != ACTION_SUCCESS) {
            ReportIfActive(generation, code);
        }
        Stop(generation);
        return;
    }
    if (changed && percentCb) {
        percentCb(percent);
    }
    if (finished) {
        FileRecvFinish(generation);
    }
}

void FileShareManager::OnSessionError(uint64_t generation, int code)
{
    if (code == TCP_RECEIVE_AGAIN) {
        LOG_ERROR("file share: recv data time out");
        ReportIfActive(generation, TIME_OUT);
    } else {
        LOG_ERROR("file share: recv data failed");
        ReportIfActive(generation, FILE_TRANSFER_FAIL_TYPE);
    }
    Stop(generation);
}

void FileShareManager::FileRecvFinish(uint64_t generation)
{
    FILE* file = nullptr;
    std::string expected;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!IsCurrent(generation) || mRecvFile == nullptr) {
            return;
        }
        LOG_INFO("file share: file recv finished");
        // Closed here from now on; a stop meanwhile removes its receiving name.
        file = mRecvFile;
        mRecvFile = nullptr;
        expected = mFileCheckCode;
    }
    // On the disk before it is named, and read back from there, so a file that was not written
    // whole fails here.
    const int fd = fileno(file);
    bool written = fflush(file) == 0 && fdatasync(fd) == 0;
    std::string actual = written ? FileCheckCode(fd) : std::string();
    bool good = !actual.empty() && actual == expected;
    bool named = false;
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        current = IsCurrent(generation);
        if (current && good) {
            LOG_INFO("file share:  whole file check successfully");
            std::string leaf = NameReceivedFile(mRecvDir, fd, mRecvTemp, mFileName, MAX_SAME_NAME_TRIES);
            if (leaf.empty()) {
                LOG_ERROR("file share: the received file cannot be named in %s: %s", mFilePath.c_str(),
                          std::strerror(errno));
            } else {
                mFilePath += "/" + leaf;
                mRecvTemp.clear();
                mIsRecvFinished = true;
                named = true;
                LOG_INFO("file share: saved as %s", mFilePath.c_str());
            }
        } else if (current) {
            LOG_ERROR("file share: whole file check failed");
        }
    }
    (void)fclose(file);
    if (!current) {
        return;  // stopped meanwhile; the stop removed the file
    }
    if (!named) {
        ReportIfActive(generation, good ? FILE_TRANSFER_FAIL_TYPE : FILE_CHECK_FAIL_TYPE);
    }
    Stop(generation);
    // The phone hears of a file that was not kept as a cancel, never as a finished transfer.
    (void)SendSimpleCmd(named ? "FileTransferFinish" : "FileTransferCancel");
}

}  // namespace Nevra
