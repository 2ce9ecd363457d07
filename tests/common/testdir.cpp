/*
 * Gives tests a scratch folder, whole-file reading and writing, a permission lookup and a way to
 * run a program without a shell. Failure shows differently in each: the folder's constructor
 * throws, ModeOf and RunProgram return special values, and a file that cannot be opened reads as
 * empty.
 */
#include "testdir.h"

#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

TestDir::TestDir()
{
    char templ[] = "/tmp/nevra-common-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    mPath = templ;
}

TestDir::~TestDir()
{
    // The chmod comes first because an ordinary user cannot empty a folder that a test left
    // without write or search permission.
    std::string cmd = "chmod -R u+rwx '" + mPath + "' 2>/dev/null; rm -rf '" + mPath + "'";
    (void)std::system(cmd.c_str());
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

unsigned int ModeOf(const std::string& path)
{
    struct stat st {};
    // A symbolic link is reported itself, not its target.
    if (::lstat(path.c_str(), &st) != 0) {
        return 0xFFFFFFFFu;
    }
    return st.st_mode & 07777;
}

int RunProgram(const char* const argv[], std::string* out)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // This ends only once no write end is open, hence the close above. Draining before waitpid
    // keeps a child from blocking on a full pipe.
    while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    if (out != nullptr) {
        *out = text;
    }
    return WEXITSTATUS(status);
}
