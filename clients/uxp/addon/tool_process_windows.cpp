#include "platform/text_windows.h"
#include "spawn_windows.h"
#include "tool_process.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

// The request goes in on a thread of its own, so a tool that does not read cannot hold up the
// time-out. An anonymous pipe has no overlapped writes, so a write stays blocked as long as any
// process holds the read end, the tool's children included; it is therefore cancelled, on a
// thread handle of the system's own (CreateThread's, which CancelSynchronousIo needs). The
// writer uses only this struct, which its thread outlives never: the end stops it first.
struct ToolProcess {
    Handle process;
    Handle output;
    std::string request;
    HANDLE input = nullptr; // the writer's, closed by its thread when it is done
    std::atomic<bool> stopWriting{false};
    Handle writer;
    bool exited = true; // until it has started
    DWORD exitCode = 1;
};

namespace {

DWORD WINAPI writeRequest(LPVOID parameter) {
    auto& tool = *static_cast<ToolProcess*>(parameter);
    std::size_t done = 0;
    DWORD written = 0;
    while (!tool.stopWriting.load() && done < tool.request.size() &&
           WriteFile(tool.input, tool.request.data() + done,
                     static_cast<DWORD>(tool.request.size() - done), &written, nullptr) != FALSE) {
        done += written;
    }
    CloseHandle(tool.input);
    return 0;
}

} // namespace

// A cancel that comes before the writer enters WriteFile finds nothing to cancel, and the writer
// then sees `stopWriting` or is cancelled by the next pass: each pass is one slice, and no pass
// waits for another process.
void ToolProcessEnd::operator()(ToolProcess* tool) const {
    killAndReap(*tool);
    tool->stopWriting.store(true);
    while (tool->writer && WaitForSingleObject(tool->writer.get(),
                                               static_cast<DWORD>(slice.count())) == WAIT_TIMEOUT) {
        CancelSynchronousIo(tool->writer.get());
    }
    delete tool; // NOLINT(cppcoreguidelines-owning-memory): the one owner's end
}

RunningTool startTool(const std::string& binaryPath, const std::string& request) {
    std::wstring binary;
    try {
        binary = widen(binaryPath);
    } catch (const std::invalid_argument&) {
        return nullptr; // a path that is not UTF-8 names no file
    }
    RunningTool tool(new ToolProcess());
    tool->request = request;
    Handle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    Handle inputRead;
    Handle inputWrite;
    Handle outputWrite;
    if (binary.empty() || nul.get() == INVALID_HANDLE_VALUE || !makePipe(inputRead, inputWrite) ||
        !makePipe(tool->output, outputWrite)) {
        return nullptr;
    }
    tool->process = spawnWithStandardHandles(binary, inputRead.get(), outputWrite.get(), nul.get());
    if (!tool->process) {
        return nullptr;
    }
    tool->exited = false;
    tool->input = inputWrite.get();
    tool->writer.reset(CreateThread(nullptr, 0, writeRequest, tool.get(), 0, nullptr));
    if (!tool->writer) {
        return nullptr; // killed and reaped by its end: with no writer it could not be asked
    }
    static_cast<void>(inputWrite.release()); // the writer closes it
    return tool;
}

void waitAWhile(ToolProcess& tool, std::chrono::milliseconds wait) {
    // The writer feeds the request meanwhile; an exit ends the wait at once.
    WaitForSingleObject(tool.process.get(), static_cast<DWORD>(wait.count()));
}

void takeOutput(ToolProcess& tool, std::string& output, std::size_t most) {
    char buffer[4096];
    DWORD waiting = 0;
    DWORD got = 0;
    // PeekNamedPipe fails once every writer has closed its end.
    while (output.size() <= most &&
           PeekNamedPipe(tool.output.get(), nullptr, 0, nullptr, &waiting, nullptr) != FALSE &&
           waiting > 0 &&
           ReadFile(tool.output.get(), buffer, std::min<DWORD>(waiting, sizeof buffer), &got,
                    nullptr) != FALSE) {
        output.append(buffer, got);
    }
}

bool hasExited(ToolProcess& tool) {
    if (!tool.exited && WaitForSingleObject(tool.process.get(), 0) == WAIT_OBJECT_0) {
        tool.exited = true;
        if (GetExitCodeProcess(tool.process.get(), &tool.exitCode) == FALSE) {
            tool.exitCode = 1; // no status to judge it by
        }
    }
    return tool.exited;
}

bool exitedCleanly(const ToolProcess& tool) {
    return tool.exitCode == 0;
}

// A process that cannot be ended (refused, or stuck in a driver) is waited for this long, then
// let go: its end closes every handle to it regardless.
constexpr DWORD reapingMs = 2000;

void killAndReap(ToolProcess& tool) {
    if (!tool.exited) {
        const bool ending = TerminateProcess(tool.process.get(), 1) != FALSE;
        WaitForSingleObject(tool.process.get(), ending ? reapingMs : 0);
        tool.exited = true;
    }
}
