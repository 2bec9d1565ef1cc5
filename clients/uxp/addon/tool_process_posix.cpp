#include "tool_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#if defined(__APPLE__)
#include <crt_externs.h>
#endif

namespace {

// An exit shows only to waitpid, so with no pipe left to wait on it is looked for this often.
constexpr std::chrono::milliseconds exitNap{5};

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset(int value = -1) {
        if (fd >= 0) {
            close(fd);
        }
        fd = value;
    }
};

// A write to a pipe whose reader has gone must not raise SIGPIPE in the host. macOS marks the
// descriptor; elsewhere the signal is blocked on this thread while the tool runs, and taken back
// if it came.
#if defined(F_SETNOSIGPIPE)
void guardAgainstSigpipe(int fd) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    static_cast<void>(fcntl(fd, F_SETNOSIGPIPE, 1));
}
struct SigpipeBlock {};
#else
void guardAgainstSigpipe(int /*fd*/) {}
struct SigpipeBlock {
    sigset_t pipeOnly{};
    sigset_t previous{};
    SigpipeBlock() {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    }
    ~SigpipeBlock() {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &now) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
};
#endif

// Close-on-exec, and numbered above the standard descriptors: in a host that closed 0, 1 or 2
// a pipe end can get one of those numbers, and the child's dup2 onto 0 and 1 would then
// overwrite one end with the other (or keep a close-on-exec one that exec then closes).
bool keptPrivate(Descriptor& end) {
    if (end.fd > STDERR_FILENO) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
        return fcntl(end.fd, F_SETFD, FD_CLOEXEC) == 0;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    const int moved = fcntl(end.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    end.reset(moved);
    return moved >= 0;
}

// A pipe private to this process. Linux makes it close-on-exec at once, so nothing the host
// starts meanwhile inherits it. macOS has no pipe2: a copy inherited in the moment before
// fcntl costs nothing, since the answer is complete once the tool has exited.
bool makePipe(Descriptor& readEnd, Descriptor& writeEnd) {
    int ends[2] = {-1, -1};
#if defined(__linux__)
    const int made = pipe2(ends, O_CLOEXEC);
#else
    const int made = pipe(ends);
#endif
    if (made != 0) {
        return false;
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    return keptPrivate(readEnd) && keptPrivate(writeEnd);
}

char** environment() {
#if defined(__APPLE__)
    return *_NSGetEnviron(); // what environ(7) asks of code in a library or bundle
#else
    return environ;
#endif
}

// The child gets the two pipe ends and /dev/null as its standard handles and nothing else of
// the host: every other descriptor is closed in it, its signal mask is empty and its signals
// have their default dispositions. The error number of posix_spawn, 0 once started.
int spawnTool(const std::string& binaryPath, int input, int output, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return ENOMEM;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    bool ready =
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT; // macOS: only the descriptors named above survive
#else
    ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
#endif
    ready = ready && posix_spawnattr_setflags(&attributes, flags) == 0 &&
            posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
            posix_spawnattr_setsigdefault(&attributes, &all) == 0;
    char* argv[] = {const_cast<char*>(binaryPath.c_str()), nullptr};
    const int error =
        ready ? posix_spawn(&pid, binaryPath.c_str(), &actions, &attributes, argv, environment())
              : ENOMEM;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// A packager or installer that drops the execute bit would leave the panel without its tool for
// good. Mode bits are not part of a code signature, so the owner's bit is set on this one regular
// file, judged and changed through one descriptor; where that is refused, it stays so.
bool madeExecutable(const std::string& binaryPath) {
    Descriptor file;
    file.reset(open(binaryPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat about {};
    return file.fd >= 0 && fstat(file.fd, &about) == 0 && S_ISREG(about.st_mode) &&
           (about.st_mode & S_IXUSR) == 0 &&
           fchmod(file.fd, (about.st_mode & 07777) | S_IXUSR) == 0;
}

} // namespace

struct ToolProcess {
    SigpipeBlock noSigpipe; // first, so it is taken back last
    std::string request;
    std::size_t written = 0;
    Descriptor input;
    Descriptor output;
    pid_t pid = -1;
    std::optional<int> status; // none where the system reaped the tool
};

void ToolProcessEnd::operator()(ToolProcess* tool) const {
    killAndReap(*tool);
    delete tool; // NOLINT(cppcoreguidelines-owning-memory): the one owner's end
}

RunningTool startTool(const std::string& binaryPath, const std::string& request) {
    RunningTool tool(new ToolProcess());
    tool->request = request;
    Descriptor inputRead;
    Descriptor outputWrite;
    if (!makePipe(inputRead, tool->input) || !makePipe(tool->output, outputWrite)) {
        return nullptr;
    }
    int error = spawnTool(binaryPath, inputRead.fd, outputWrite.fd, tool->pid);
    if (error == EACCES && madeExecutable(binaryPath)) {
        error = spawnTool(binaryPath, inputRead.fd, outputWrite.fd, tool->pid);
    }
    if (error != 0) {
        tool->pid = -1;
        return nullptr;
    }
    // Neither end may block: the time-out holds while the tool reads, and what is left in the
    // output once the tool has exited is taken without waiting for an end that may never come.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    fcntl(tool->input.fd, F_SETFL, O_NONBLOCK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    fcntl(tool->output.fd, F_SETFL, O_NONBLOCK);
    guardAgainstSigpipe(tool->input.fd);
    return tool;
}

void waitAWhile(ToolProcess& tool, std::chrono::milliseconds wait) {
    pollfd ends[2] = {{tool.output.fd, POLLIN, 0}, {tool.input.fd, POLLOUT, 0}};
    // A negative descriptor is skipped by poll; with neither left, an exit is looked for soon.
    const bool anyOpen = tool.output.fd >= 0 || tool.input.fd >= 0;
    const int polled = anyOpen ? poll(ends, 2, static_cast<int>(wait.count())) : 0;
    if (!anyOpen || (polled < 0 && errno != EINTR)) { // or no memory for now
        std::this_thread::sleep_for(std::min(wait, exitNap));
        return;
    }
    if (tool.input.fd >= 0 && ends[1].revents != 0) {
        const ssize_t n = write(tool.input.fd, tool.request.data() + tool.written,
                                tool.request.size() - tool.written);
        tool.written += n > 0 ? static_cast<std::size_t>(n) : 0;
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || tool.written == tool.request.size()) {
            tool.input.reset(); // all written, or the tool stopped reading: it may answer yet
        }
    }
}

void takeOutput(ToolProcess& tool, std::string& output, std::size_t most) {
    char buffer[4096];
    while (tool.output.fd >= 0 && output.size() <= most) {
        const ssize_t n = read(tool.output.fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else if (n == 0 || errno != EINTR) {
            tool.output.reset(); // the end, or nothing more will come
        }
    }
}

bool hasExited(ToolProcess& tool) {
    if (tool.pid < 0) {
        return true;
    }
    int status = 0;
    const pid_t done = waitpid(tool.pid, &status, WNOHANG);
    if (done == tool.pid) {
        tool.status = status;
    } else if (done < 0 && errno == ECHILD) {
        tool.status.reset(); // reaped by the system, for a host that ignores SIGCHLD
    } else {
        return false;
    }
    tool.pid = -1;
    return true;
}

bool exitedCleanly(const ToolProcess& tool) {
    return !tool.status || (WIFEXITED(*tool.status) && WEXITSTATUS(*tool.status) == 0);
}

void killAndReap(ToolProcess& tool) {
    if (tool.pid < 0) {
        return;
    }
    kill(tool.pid, SIGKILL);
    int status = 0;
    while (waitpid(tool.pid, &status, 0) < 0 && errno == EINTR) {
    }
    tool.pid = -1;
}
