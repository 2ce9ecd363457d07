// tavliod: the system-bus daemon that runs whitelisted network-script command lines for the
// suite's own programs. The bus thread admits each caller as its call arrives; one worker runs
// the admitted lines one at a time, in the order they came, each to its end.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "diroperator.h"
#include "singleton.h"
#include "utils.h"
#include "verifycmds.h"
#include "voltc.h"

#define LOG_TAG "PIVORA_TAVLIOD"
#include "logger.h"

namespace {

const char* const BUS_NAME = "com.velmora.tavlio";
const char* const OBJECT_PATH = "/com/velmora/tavlio";
const char* const INTERFACE_NAME = "com.velmora.tavlio";
const char* const PIVORA_CORE_PATH = "/opt/apps/com.velmora.tavlio/files/pivora/bin/PivoraCore";
const char* const TAVLIO_PATH = "/opt/apps/com.velmora.tavlio/files/tavlio/bin/Tavlio";
const char* const EXIT_COMMAND = "tavliod --exit";
const char* const AUTH_FAILED = "auth failed";
const char* const POPEN_FAILED = "ExecutePopen failed!";
const char* const LOG_FILE = "/tavliod.log";
// The script gets nothing of the daemon's environment but a fixed search path.
const char* const SCRIPT_PATH_ENV = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

constexpr uint64_t BUS_WAIT_USEC = 2000000;
// How long a new daemon waits for its name while another connection holds it. At a quick
// restart the daemon of the suite that just quit holds it until its end teardown, one script run
// (a tenth of a second to several seconds on a loaded machine), has finished; a name held for
// longer belongs to someone else, such as another user's running suite.
constexpr uint64_t NAME_WAIT_USEC = 20000000;
constexpr size_t MAX_BUF_SIZE = 102400;
constexpr size_t PIECE_BUF_SIZE = 1024;
constexpr size_t EXE_PATH_BUF_SIZE = 4097;
constexpr size_t EXE_PATH_MAX_READ = 4095;
constexpr size_t PROC_PATH_BUF_SIZE = 256;
// What a pipe holds unless told otherwise.
constexpr long PIPE_SIZE_DEFAULT = 65536;

// The hotspot's teardown verb: fixed, without arguments; the script finds what to take down.
const char* const TEARDOWN_VERB = "--teardown";
// The teardown at the daemon's start: the same, and the hostapd that a dead daemon left is taken
// down whoever's it was. Only the daemon's own line: no caller can send it.
const char* const START_TEARDOWN_VERB = "--teardown-any";
// The answer to a call that comes while the daemon ends.
const char* const ENDING_ERROR = "com.velmora.tavlio.Error.Ending";

// A signal that ends the daemon (a session that closes sends SIGTERM or SIGHUP; the user may
// send any other): the loop sees it at its next turn and ends as after a lost parent, hotspot
// teardown included. The signal also wakes every wait of the bus thread through this descriptor
// of its own, which nothing ever reads: once a signal came it stays readable, so no step between
// the loop's check and its wait can take the wake-up away.
// Atomic rather than volatile: a sent signal may be handled on either thread.
std::atomic<int> g_endSignal{0};
std::atomic<int> g_endWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

int TavlioPopen(sd_bus_message* message, void* userData, sd_bus_error* error);

const sd_bus_vtable g_tavlioVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("tavliod", "s", "s", TavlioPopen, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The calling thread's effective set, chosen from its permitted set; the permitted, inheritable
// and ambient sets (what the script inherits) stay as they are.
bool SetEffective(uint64_t wanted)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[0].effective = static_cast<uint32_t>(wanted) & data[0].permitted;
    data[1].effective = static_cast<uint32_t>(wanted >> 32) & data[1].permitted;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The rights a process holds (its permitted set), from its status file, which anyone may read;
// 0 when it cannot be read.
uint64_t HeldRights(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 7, "CapPrm:") == 0) {
            return std::strtoull(line.c_str() + 7, nullptr, 16);
        }
    }
    return 0;
}

// The daemon works with the user's own rights: its effective set is empty, and a step that
// needs a right raises it for that step alone. Reading a process's executable link is one: the
// kernel lets only a reader who holds every right of that process read it (the cast window
// program holds one).
class RaisedForStep {
public:
    explicit RaisedForStep(uint64_t rights) : mRaised(rights != 0 && SetEffective(rights)) {}
    ~RaisedForStep()
    {
        if (mRaised) {
            const int error = errno;
            (void)SetEffective(0);
            errno = error;
        }
    }
    RaisedForStep(const RaisedForStep&) = delete;
    RaisedForStep& operator=(const RaisedForStep&) = delete;

private:
    bool mRaised;
};

int GetSenderPath(pid_t pid, char* buffer)
{
    if (buffer == nullptr) {
        return -1;
    }
    char link[PROC_PATH_BUF_SIZE] = {0};
    int r = snprintf_s(link, sizeof(link), sizeof(link) - 1, "/proc/%d/exe", static_cast<int>(pid));
    if (r < 0) {
        return r;
    }
    ssize_t length = -1;
    {
        RaisedForStep raised(HeldRights(pid));
        length = ::readlink(link, buffer, EXE_PATH_MAX_READ);
    }
    if (length <= 0 || static_cast<size_t>(length) > EXE_PATH_MAX_READ) {
        LOG_ERROR("GetSenderPath readlink failed , path =%s", link);
        return -1;
    }
    return static_cast<int>(length);
}

int CheckParent(pid_t pid)
{
    char path[EXE_PATH_BUF_SIZE] = {0};
    int r = GetSenderPath(pid, path);
    if (r <= 0) {
        return r;
    }
    LOG_DEBUG("CheckParent path:%s r:%d ", path, r);
    if (std::strcmp(path, TAVLIO_PATH) != 0) {
        LOG_ERROR("CheckParent path:%s failed!", path);
        return -1;
    }
    return 1;
}

int CheckAuth(sd_bus_message* message)
{
    sd_bus_creds* creds = nullptr;
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    int r = sd_bus_query_sender_creds(message, SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID, &creds);
    if (r < 0) {
        LOG_ERROR("sd_bus_query_sender_creds failed: %d, creds = %p", r, static_cast<void*>(creds));
        LOG_ERROR("GetSenderPid failed. pid = %d", static_cast<int>(pid));
        sd_bus_creds_unref(creds);
        return r;
    }
    r = sd_bus_creds_get_pid(creds, &pid);
    if (r < 0) {
        LOG_ERROR("sd_bus_creds_get_pid failed: %d, creds = %p", r, static_cast<void*>(creds));
        LOG_ERROR("GetSenderPid failed. pid = %d", static_cast<int>(pid));
        sd_bus_creds_unref(creds);
        return r;
    }
    // The user id comes from the bus, which took it from the caller's socket, not from the caller.
    r = sd_bus_creds_get_euid(creds, &uid);
    sd_bus_creds_unref(creds);
    if (r < 0) {
        LOG_ERROR("sd_bus_creds_get_euid failed: %d", r);
        return r;
    }
    if (pid < 0) {
        LOG_ERROR("GetSenderPid failed. pid = %d", static_cast<int>(pid));
        return pid;
    }
    // Another user's program must not borrow this user's network capabilities.
    if (uid != ::geteuid()) {
        LOG_ERROR("CheckAuth uid:%u failed!", static_cast<unsigned>(uid));
        return -1;
    }
    char path[EXE_PATH_BUF_SIZE] = {0};
    r = GetSenderPath(pid, path);
    if (r < 1) {
        return r;
    }
    if (std::strcmp(path, PIVORA_CORE_PATH) == 0 || std::strcmp(path, TAVLIO_PATH) == 0) {
        return 1;
    }
    LOG_ERROR("CheckAuth path:%s failed!", path);
    return -1;
}

// Collects the script's output into buffer (MAX_BUF_SIZE bytes, zero-filled). The pipe is read
// until its end or until the script has ended, whichever comes first, so that neither a
// talkative script nor a background child that keeps the pipe open can stall the daemon.
// Output past the limit is read and dropped. Returns the byte count, or a negative code.
long CollectOutput(int readFd, int pidFd, char* buffer)
{
    char piece[PIECE_BUF_SIZE];
    size_t total = 0;
    long outcome = 0;
    bool scriptEnded = false;
    // After the script has ended, at most one pipe's worth more is taken: a child it left
    // behind may go on writing, and that must not keep the daemon here.
    long leftOver = 0;
    for (;;) {
        if (!scriptEnded && pidFd >= 0) {
            struct pollfd fds[2] = {{readFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -1;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                // The script is gone and all it wrote is in the pipe: take at most one pipe's
                // worth more, whatever a child it left behind keeps adding, without waiting.
                scriptEnded = true;
                int flags = ::fcntl(readFd, F_GETFL);
                ::fcntl(readFd, F_SETFL, flags | O_NONBLOCK);
                long pipeSize = ::fcntl(readFd, F_GETPIPE_SZ);
                leftOver = pipeSize > 0 ? pipeSize : PIPE_SIZE_DEFAULT;
                continue;
            }
        }
        (void)memset_s(piece, sizeof(piece), 0, sizeof(piece));
        ssize_t n = ::read(readFd, piece, PIECE_BUF_SIZE - 1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // EAGAIN after the script ended: nothing more is coming.
        }
        if (n == 0) {
            break;
        }
        if (scriptEnded) {
            if (leftOver <= 0) {
                break;
            }
            leftOver -= n;
        }
        if (outcome < 0) {
            continue;
        }
        total += static_cast<size_t>(n);
        if (total < 1 || total > MAX_BUF_SIZE - 1) {
            LOG_ERROR("lenBuf >= MAX_BUF_SIZE or < 1!");
            outcome = -1;
            continue;
        }
        int r = memcpy_s(buffer + (total - static_cast<size_t>(n)), MAX_BUF_SIZE - (total - static_cast<size_t>(n)),
                         piece, static_cast<size_t>(n));
        if (r != 0) {
            LOG_ERROR("strcat_s failed!");
            outcome = r > 0 ? -r : r;
        }
    }
    return outcome < 0 ? outcome : static_cast<long>(total);
}

// A pipe whose reader finds the text and then its end: the script's standard input for a line
// that carries the hotspot's key. The text fits in the pipe, so writing it never waits. Returns
// the read end, or -1.
int PipeHolding(const std::string& text)
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    ssize_t written = ::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
    if (written != static_cast<ssize_t>(text.size())) {
        ::close(fds[0]);
        return -1;
    }
    return fds[0];
}

// Runs the script with the line's words as its arguments, without a shell, and collects its
// output. The hotspot's key is the one word that is not an argument: every user can read every
// process's arguments, so it goes to the script's standard input, and "-" stands in its place.
// Returns the output length, or a negative code.
long RunScript(const std::vector<std::string>& tokens, char* buffer)
{
    const size_t keyIndex = Nevra::VerifyCmds::KeyWordIndex(tokens);
    int keyFd = -1;
    if (keyIndex != 0) {
        std::string keyLine = tokens[keyIndex] + "\n";
        keyFd = PipeHolding(keyLine);
        (void)memset_s(&keyLine[0], keyLine.size(), 0, keyLine.size());
        if (keyFd < 0) {
            return -1;
        }
    }
    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (keyFd >= 0) {
            ::close(keyFd);
        }
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (keyFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, keyFd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attr, &signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const char* word = i != 0 && i == keyIndex ? Nevra::VerifyCmds::KEY_ON_STDIN : tokens[i].c_str();
        argv.push_back(const_cast<char*>(word));
    }
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>(SCRIPT_PATH_ENV), nullptr};

    pid_t pid = -1;
    int r = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipeFds[1]);
    if (keyFd >= 0) {
        ::close(keyFd);
    }
    if (r != 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    long length = CollectOutput(pipeFds[0], pidFd, buffer);
    ::close(pipeFds[0]);
    if (pidFd >= 0) {
        ::close(pidFd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return length;
}

// The hotspot's teardown line: the script, its fixed verb.
std::string TeardownLine(const char* verb = TEARDOWN_VERB)
{
    return SingletonNew<Nevra::DirOperator>::GetInstance().mNetworkScript + " " + verb;
}

// Takes down whatever hotspot is left before the daemon ends: without the daemon nobody could,
// and a cast window program that outlives it could not either. Run here only when the line
// runner cannot run it.
void TearDownHotspot()
{
    static char output[MAX_BUF_SIZE];
    (void)memset_s(output, sizeof(output), 0, sizeof(output));
    std::vector<std::string> tokens = {SingletonNew<Nevra::DirOperator>::GetInstance().mNetworkScript,
                                       TEARDOWN_VERB};
    long length = RunScript(tokens, output);
    if (length < 0) {
        LOG_ERROR("hotspot teardown could not run");
        return;
    }
    if (length > 0) {
        output[length - 1] = '\0';
    }
    LOG_INFO("hotspot teardown at the end: %s", length > 1 ? output : "done");
}

// The signals whose default ends the process that only ever come from outside: the user may
// send any of them. The line runner's thread blocks them, so that they cut the bus thread's wait.
const int SENT_END_SIGNALS[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
// The signals of a fault, which a user may send too. Sent, they end the daemon as the others do;
// raised by a fault of the daemon's own, they go on to what handled them before (the default
// end, or the sanitizer's report).
const int FAULT_SIGNALS[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
struct sigaction g_faultDefault[_NSIG];

sigset_t SentEndSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : SENT_END_SIGNALS) {
        sigaddset(&set, signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        sigaddset(&set, signal);
    }
    return set;
}

void OnEndSignal(int signal, siginfo_t* info, void* /*context*/)
{
    const bool fault = std::find(std::begin(FAULT_SIGNALS), std::end(FAULT_SIGNALS), signal) != std::end(FAULT_SIGNALS);
    if (fault && info != nullptr && info->si_code > 0) {
        // A fault of the daemon's own goes on to what handled it before. The others come again
        // as the faulting instruction runs again; a seccomp trap (the call is skipped, not
        // repeated) and a breakpoint (execution goes on behind it) do not, so they are raised anew.
        (void)::sigaction(signal, &g_faultDefault[signal], nullptr);
        if (signal == SIGSYS || signal == SIGTRAP) {
            const int error = errno;
            (void)::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)), signal);
            errno = error;
        }
        return;
    }
    int none = 0;
    (void)g_endSignal.compare_exchange_strong(none, signal);
    const int wakeFd = g_endWakeFd;
    if (wakeFd >= 0) {
        const int error = errno;
        uint64_t one = 1;
        (void)::write(wakeFd, &one, sizeof(one));
        errno = error;
    }
}

// No SA_RESTART: the bus wait returns at once, so the loop ends without waiting out its 2 s.
void CatchEndSignals()
{
    struct sigaction action {};
    action.sa_sigaction = OnEndSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int signal : SENT_END_SIGNALS) {
        (void)::sigaction(signal, &action, nullptr);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        (void)::sigaction(signal, &action, nullptr);
    }
    for (int signal : FAULT_SIGNALS) {
        (void)::sigaction(signal, &action, &g_faultDefault[signal]);
    }
}

// Strict UTF-8, as the bus demands of every string: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool IsValidUtf8(const unsigned char* text, size_t length)
{
    size_t i = 0;
    while (i < length) {
        unsigned char c = text[i];
        size_t extra = 0;
        uint32_t min = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
            code = c & 0x07;
        } else {
            return false;
        }
        if (length - i <= extra) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char next = text[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Runs a vetted command line, or one of the daemon's own (ownLine), which no caller sent; reply
// receives the text to answer with. Returns the outcome (negative on failure: the answer is then
// the failure reply).
long ExecutePopen(const std::string& command, std::string& reply, bool ownLine = false)
{
    static char output[MAX_BUF_SIZE];
    (void)memset_s(output, sizeof(output), 0, sizeof(output));
    reply = POPEN_FAILED;
    long outcome = -1;
    if (!ownLine && !SingletonNew<Nevra::VerifyCmds>::GetInstance().Verify(command)) {
        LOG_DEBUG("command is not in check_whitelist, command =  %s", command.c_str());
    } else {
        std::vector<std::string> tokens = Nevra::Utils::Split(command, " ");
        // A line admitted through the exit entry is never run: only the script is.
        if (!tokens.empty() && tokens[0] == SingletonNew<Nevra::DirOperator>::GetInstance().mNetworkScript) {
            LOG_DEBUG("command = %s ", command.c_str());
            outcome = RunScript(tokens, output);
            LOG_DEBUG("command = %s 函数返回值 = %ld", command.c_str(), outcome);
        }
    }
    if (outcome < 0) {
        return outcome;
    }
    if (outcome > 0) {
        output[outcome - 1] = '\0';
    }
    // The reply is one bus string: text that it cannot carry whole is a failure, not a bus
    // error for the caller or a reply silently cut at a NUL byte.
    size_t replyLength = outcome > 0 ? static_cast<size_t>(outcome - 1) : 0;
    if (std::memchr(output, '\0', replyLength) != nullptr) {
        LOG_ERROR("script output holds a NUL byte!");
        return -1;
    }
    if (!IsValidUtf8(reinterpret_cast<const unsigned char*>(output), replyLength)) {
        LOG_ERROR("script output is not valid UTF-8!");
        return -1;
    }
    LOG_DEBUG("retBuf: %s", output);
    reply.assign(output, replyLength);
    return outcome;
}

// The script's verb of a line, for the log: never the whole line, which may hold the hotspot's
// passphrase.
std::string VerbOf(const std::string& command)
{
    std::vector<std::string> tokens = Nevra::Utils::Split(command, " ");
    return tokens.size() > 1 && tokens[1].compare(0, 1, "-") == 0 ? tokens[1] : "a refused line";
}

// One admitted line: the call it came in (used by the bus thread only: bus objects are not
// shared between threads), the line, when it came, and once run, its outcome and answer.
struct Line {
    // None for the daemon's own teardowns, which nobody waits for.
    sd_bus_message* call = nullptr;
    // For the daemon's own teardowns: when it runs ("at the start", "at the end"), for the log.
    const char* own = nullptr;
    std::string command;
    std::chrono::steady_clock::time_point admitted;
    long outcome = -1;
    std::string reply;
    bool ran = false;
};

// Runs the admitted lines one at a time, in the order they came, each to its end, on a thread of
// its own, so that the bus thread goes on admitting callers while a slow step runs. Finished
// lines wait in a list for the bus thread, which answers them; the event descriptor wakes it.
// The daemon owns it and ends and joins its thread before the end teardown.
class LineRunner {
public:
    LineRunner() = default;
    LineRunner(const LineRunner&) = delete;
    LineRunner& operator=(const LineRunner&) = delete;

    ~LineRunner()
    {
        Close(false);
        Join();
        if (mWakeFd >= 0) {
            ::close(mWakeFd);
        }
    }

    bool Start()
    {
        mWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (mWakeFd < 0) {
            mEnded = true;
            return false;
        }
        // The end signals go to the bus thread, whose wait they cut short.
        sigset_t blocked = SentEndSignals();
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        bool started = true;
        try {
            mThread = std::thread(&LineRunner::Run, this);
        } catch (const std::system_error&) {
            mEnded = true;
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return started;
    }

    void Add(Line line)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(line));
        mChanged.notify_one();
    }

    std::deque<Line> TakeDone()
    {
        uint64_t count = 0;
        (void)::read(mWakeFd, &count, sizeof(count));
        std::deque<Line> done;
        std::lock_guard<std::mutex> lock(mMutex);
        done.swap(mDone);
        return done;
    }

    int WakeFd() const { return mWakeFd; }

    // Nothing more comes: the thread ends the line it runs, runs the first take-down line still
    // queued, answers the others as failed, runs the end teardown when asked, then stops. The
    // end teardown takes down whatever the other take-down lines would have, so the end takes at
    // most two steps more than the teardown, however many lines are queued.
    // Returns how many lines were waiting.
    size_t Close(bool teardownAtEnd)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        mTeardownAtEnd = teardownAtEnd;
        mChanged.notify_one();
        return mQueue.size();
    }

    // The thread could not give up its raised rights and runs nothing.
    bool Broken()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBroken;
    }

    bool Ended()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEnded;
    }

    void Join()
    {
        if (mThread.joinable()) {
            mThread.join();
        }
    }

private:
    void Run()
    {
        // The thread is made with its creator's effective set, which is empty only while the
        // creator raises nothing: it clears its own, whenever it was made.
        // Without that it runs nothing: each line is answered as failed, and the daemon ends.
        const bool shed = SetEffective(0);
        std::unique_lock<std::mutex> lock(mMutex);
        if (!shed) {
            LOG_ERROR("the line runner cannot give up its raised rights: %s", std::strerror(errno));
            mBroken = true;
            Wake();
        }
        bool takedownAfterClose = false;
        for (;;) {
            mChanged.wait(lock, [this] { return mClosed || !mQueue.empty(); });
            if (mQueue.empty() && mTeardownAtEnd && !mBroken) {
                // Last of all, still under the daemon's name: a new daemon takes it only once
                // this hotspot is down.
                mTeardownAtEnd = false;
                Line teardown;
                teardown.command = TeardownLine();
                teardown.own = "at the end";
                mQueue.push_back(std::move(teardown));
                takedownAfterClose = true;
            }
            if (mQueue.empty()) {
                mEnded = true;
                break;
            }
            Line line = std::move(mQueue.front());
            mQueue.pop_front();
            // Once the daemon ends, only one line that takes the hotspot down still runs: the end
            // comes in bounded time, and each other line is answered as failed rather than left
            // unanswered.
            bool run = !mClosed && !mBroken;
            if (line.own != nullptr && !mBroken) {
                run = true;
            } else if (mClosed && !mBroken && !takedownAfterClose && Nevra::Utils::IsTakedownLine(line.command)) {
                takedownAfterClose = true;
                run = true;
            }
            lock.unlock();
            if (run) {
                line.outcome = ExecutePopen(line.command, line.reply, line.own != nullptr);
                line.ran = true;
            } else {
                LOG_WARN("%s not run: tavliod ends", VerbOf(line.command).c_str());
                line.reply = POPEN_FAILED;
            }
            lock.lock();
            mDone.push_back(std::move(line));
            Wake();
        }
        Wake();
    }

    void Wake()
    {
        uint64_t one = 1;
        (void)::write(mWakeFd, &one, sizeof(one));
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Line> mQueue;
    std::deque<Line> mDone;
    bool mClosed = false;
    bool mTeardownAtEnd = false;
    bool mEnded = false;
    bool mBroken = false;
    int mWakeFd = -1;
    std::thread mThread;
};

// What the bus thread keeps between calls.
struct Server {
    LineRunner runner;
    bool serving = false;
    bool exitAsked = false;
    // The daemon has begun to end: a call that comes now is told so at once.
    bool ending = false;
};

// Whether the connection that sent a call has left the bus: its caller stopped waiting.
bool CallerGone(sd_bus* bus, sd_bus_message* call)
{
    const char* sender = sd_bus_message_get_sender(call);
    if (sender == nullptr) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int hasOwner = 1;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", sender);
    if (r >= 0) {
        r = sd_bus_message_read(reply, "b", &hasOwner);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0 && hasOwner == 0;
}

// Answers the lines that are done. A caller that stopped waiting learns nothing more; the log
// says when its line ran late.
void AnswerDone(sd_bus* bus, LineRunner& runner)
{
    for (Line& line : runner.TakeDone()) {
        if (line.own != nullptr) {
            if (!line.ran || line.outcome < 0) {
                LOG_ERROR("hotspot teardown %s could not run", line.own);
            } else if (!line.reply.empty()) {
                // Something was left up, or left alone: never "done".
                LOG_WARN("hotspot teardown %s: %s", line.own, line.reply.c_str());
            } else {
                LOG_INFO("hotspot teardown %s: done", line.own);
            }
            continue;
        }
        if (line.outcome < 0) {
            LOG_ERROR("PopenProcess fail r:%ld ", line.outcome);
        }
        if (CallerGone(bus, line.call)) {
            if (line.ran) {
                double waited =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - line.admitted).count();
                LOG_WARN("%s run late, %.1f s after it came: its caller had stopped waiting",
                         VerbOf(line.command).c_str(), waited);
            }
        } else {
            int r = sd_bus_reply_method_return(line.call, "s", line.reply.c_str());
            if (r < 0) {
                LOG_ERROR("Failed to answer %s: %d", VerbOf(line.command).c_str(), r);
            }
        }
        sd_bus_message_unref(line.call);
    }
}

// What the handler tells the bus library once it has tried to answer. A call that has been
// answered is done: a negative result would make the library send a second, error reply, and
// zero would make it look further and answer "unknown method". Only a failed reply is passed on.
int HandledResult(int replyResult)
{
    return replyResult < 0 ? replyResult : 1;
}

// Admits the caller now, while it surely waits and its process id cannot have been reused, and
// queues its line; the line runs and is answered in its turn, however long that takes.
int TavlioPopen(sd_bus_message* message, void* userData, sd_bus_error* /*error*/)
{
    LOG_DEBUG("TavlioPopen in");
    if (message == nullptr || userData == nullptr) {
        LOG_ERROR("TavlioPopen error! ");
        return -1;
    }
    Server& server = *static_cast<Server*>(userData);
    int r = CheckAuth(message);
    if (r < 0) {
        LOG_ERROR("CheckAuth failed: %d", r);
        int replied = sd_bus_reply_method_return(message, "s", AUTH_FAILED);
        LOG_ERROR("PopenProcess fail r:%d ", r);
        return HandledResult(replied);
    }
    const char* command = nullptr;
    r = sd_bus_message_read(message, "s", &command);
    if (r < 0) {
        LOG_ERROR("Failed to parse parameters: %d", r);
        LOG_ERROR("PopenProcess fail r:%d ", r);
        return r;
    }
    // A call that comes once the end has begun is told so at once rather than left to learn it
    // when the daemon leaves the bus.
    if (server.ending || server.exitAsked) {
        LOG_WARN("%s not run: tavliod ends", VerbOf(command).c_str());
        return HandledResult(
            sd_bus_reply_method_errorf(message, ENDING_ERROR, "tavliod is ending: the command was not run"));
    }
    // Only a daemon that owns its name runs lines: their hotspot is its to take down at the end.
    if (!server.serving) {
        return HandledResult(sd_bus_reply_method_return(message, "s", POPEN_FAILED));
    }
    if (std::strcmp(command, EXIT_COMMAND) == 0) {
        LOG_DEBUG("tavliod exit!");
        server.exitAsked = true;
        return 1;
    }
    Line line;
    line.call = sd_bus_message_ref(message);
    line.command = command;
    line.admitted = std::chrono::steady_clock::now();
    server.runner.Add(std::move(line));
    LOG_DEBUG("TavlioPopen out");
    return 1;
}

// Waits for the bus, for a finished line (wakeFd, when not negative) or, while the daemon does
// not end yet, for an end signal; at most timeoutUsec. Returns the poll result, or a negative code.
int WaitForBusOrLines(sd_bus* bus, int wakeFd, uint64_t timeoutUsec, bool endWakes = true)
{
    int busFd = sd_bus_get_fd(bus);
    int events = sd_bus_get_events(bus);
    if (busFd < 0 || events < 0) {
        return busFd < 0 ? busFd : events;
    }
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeoutUsec = std::min(timeoutUsec, until > nowUsec ? until - nowUsec : 0);
    }
    struct pollfd fds[3] = {{busFd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0},
                              {endWakes ? g_endWakeFd.load() : -1, POLLIN, 0}};
    int n = ::poll(fds, 3, static_cast<int>((timeoutUsec + 999) / 1000));
    return n < 0 ? -errno : n;
}

int OnNameAcquired(sd_bus_message* message, void* userData, sd_bus_error* /*error*/)
{
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) >= 0 && name != nullptr && std::strcmp(name, BUS_NAME) == 0) {
        *static_cast<bool*>(userData) = true;
    }
    return 0;
}

// Takes the daemon's name, waiting in the bus's queue for it while another connection holds it,
// at most NAME_WAIT_USEC: the daemon of a suite that has just quit keeps it through its end
// teardown. Returns 1 once the name is ours; -ECANCELED when an end signal came meanwhile (the
// reason logged); otherwise the failure (-EEXIST when the name stayed taken).
int AcquireName(sd_bus* bus)
{
    bool acquired = false;
    sd_bus_slot* match = nullptr;
    int r = sd_bus_match_signal(bus, &match, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameAcquired", OnNameAcquired, &acquired);
    if (r >= 0) {
        r = sd_bus_request_name(bus, BUS_NAME, SD_BUS_NAME_QUEUE);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(NAME_WAIT_USEC);
    const bool waited = r == 0;
    if (waited) {
        LOG_INFO("%s is taken; waiting for it", BUS_NAME);
    } else if (r > 0) {
        acquired = true;
    }
    while (r >= 0 && !acquired) {
        if (g_endSignal != 0) {
            LOG_ERROR("tavliod ends on signal %d", g_endSignal.load());
            r = -ECANCELED;
            break;
        }
        r = sd_bus_process(bus, nullptr);
        if (r != 0) {
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r = -EEXIST;
            break;
        }
        r = WaitForBusOrLines(bus, -1, std::min(BUS_WAIT_USEC, static_cast<uint64_t>(left.count())));
        if (r == -EINTR) {
            r = 0;
        }
    }
    sd_bus_slot_unref(match);
    if (r >= 0 && acquired) {
        if (waited) {
            LOG_INFO("%s is ours now", BUS_NAME);
        }
        return 1;
    }
    return r < 0 ? r : -EEXIST;
}

// The user who started the suite from a terminal sees why the daemon ended, in one line.
void Tell(const std::string& why)
{
    std::fprintf(stderr, "tavliod: %s\n", why.c_str());
}

// The bus loop while the daemon serves: admits calls as they come and answers the lines that
// have run. Returns when the daemon is to end; exitAsked tells whether it was asked to.
void Serve(sd_bus* bus, Server& server)
{
    for (;;) {
        if (g_endSignal != 0) {
            LOG_ERROR("tavliod ends on signal %d", g_endSignal.load());
            return;
        }
        AnswerDone(bus, server.runner);
        if (server.runner.Broken()) {
            return;
        }
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            LOG_ERROR("Failed to sd_bus_process: %d", r);
            return;
        }
        if (server.exitAsked) {
            return;
        }
        if (r > 0) {
            continue;
        }
        r = WaitForBusOrLines(bus, server.runner.WakeFd(), BUS_WAIT_USEC);
        if (r == -EINTR) {
            continue;
        }
        if (r < 0) {
            LOG_ERROR("Failed to sd_bus_wait: %d", r);
            return;
        }
        // The assistant program is the daemon's parent; without it nobody will stop the daemon.
        r = CheckParent(::getppid());
        if (r < 0) {
            LOG_ERROR("Failed to CheckParent, r:%d", r);
            return;
        }
    }
}

// However the daemon ends: the line that runs ends, the first take-down line queued runs, every
// other queued line is answered as failed, each where its caller still waits; then, for a daemon
// that served, the end teardown; then nothing more runs. Calls that come meanwhile are answered
// that the daemon ends.
void FinishLines(sd_bus* bus, Server& server)
{
    server.ending = true;
    const size_t waiting = server.runner.Close(server.serving);
    LOG_INFO("tavliod ends: %zu lines waiting", waiting);
    bool busUsable = true;
    while (!server.runner.Ended()) {
        AnswerDone(bus, server.runner);
        int r = 0;
        if (busUsable) {
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            busUsable = r >= 0;
        }
        if (busUsable) {
            (void)WaitForBusOrLines(bus, server.runner.WakeFd(), BUS_WAIT_USEC, false);
        } else {
            struct pollfd wake = {server.runner.WakeFd(), POLLIN, 0};
            (void)::poll(&wake, 1, -1);
        }
    }
    server.runner.Join();
    AnswerDone(bus, server.runner);
    (void)sd_bus_flush(bus);
}

int RunDbusServer()
{
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    Server server;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        LOG_ERROR("Failed to connect to system bus: %d", r);
        Tell(std::string("cannot connect to the system bus (") + std::strerror(-r) +
             "): start it as root with \"systemctl start dbus\" or \"service dbus start\"");
        return 1;
    }
    r = sd_bus_add_object_vtable(bus, &slot, OBJECT_PATH, INTERFACE_NAME, g_tavlioVtable, &server);
    if (r < 0) {
        LOG_ERROR("Failed to issue method call: %d", r);
    } else if (!server.runner.Start()) {
        LOG_ERROR("Failed to start the line runner");
        r = -1;
    } else {
        r = AcquireName(bus);
        if (r < 0 && r != -ECANCELED) {
            LOG_ERROR("Failed to acquire service name: %d", r);
            Tell(std::string("cannot own the name ") + BUS_NAME + " on the system bus (" + std::strerror(-r) +
                 "): another tavliod runs, or /etc/dbus-1/system.d/com.velmora.tavlio.conf is not installed");
        }
    }
    if (r >= 0) {
        // From here the daemon serves: whatever hotspot its callers made is its to take down when
        // it ends. Not before: a second daemon that never got the name leaves the first one's alone.
        server.serving = true;
        // With the name no other daemon of the suite runs: whatever hotspot is up was left by one
        // that ended without its teardown (SIGKILL, a signal no handler can take, a crash),
        // whichever user's it was. It goes first, before any caller's line.
        Line teardown;
        teardown.command = TeardownLine(START_TEARDOWN_VERB);
        teardown.own = "at the start";
        server.runner.Add(std::move(teardown));
        Serve(bus, server);
    }
    FinishLines(bus, server);
    if (server.serving && server.runner.Broken()) {
        // The line runner ran nothing: the end teardown runs here, still under the daemon's name.
        TearDownHotspot();
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return server.exitAsked ? 0 : 1;
}

} // namespace

// Before anything else: the raised rights are the script's alone. The daemon's own steps (its
// log, every file it touches) are the plain user's, no core of it is ever written, and nothing
// it starts may write one. The effective set is each thread's own; this clears the main thread's,
// and the line runner's thread clears its own as it starts.
bool ShedRights()
{
    const struct rlimit noCore = {0, 0};
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::setrlimit(RLIMIT_CORE, &noCore) == 0 && SetEffective(0);
}

int main()
{
    if (!ShedRights()) {
        Tell(std::string("cannot give up its raised rights: ") + std::strerror(errno));
        return 1;
    }
    const char* home = std::getenv("HOME");
    const std::string cannot = std::string("cannot make the log folder Tavlio/log in the home folder ") +
                               (home != nullptr ? home : "(HOME is not set)");
    std::string why;
    std::string logDir = SingletonNew<Nevra::DirOperator>::GetInstance().GetTavlioLogDir(&why);
    if (logDir.empty()) {
        Tell(cannot + ": " + why);
        return 1;
    }
    Nevra::Logger* logger = Singleton<Nevra::Logger>::GetInstance();
    if (logger == nullptr) {
        return 1;
    }
    if (!logger->Init(logDir + LOG_FILE)) {
        Tell(cannot + ": " + logDir + " is not a folder of this user's");
        return 1;
    }
    // Made before any signal is caught; it lives as long as the process.
    g_endWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_endWakeFd < 0) {
        LOG_ERROR("cannot make the end signals' wake-up: %s", std::strerror(errno));
        return 1;
    }
    CatchEndSignals();
    return RunDbusServer();
}
