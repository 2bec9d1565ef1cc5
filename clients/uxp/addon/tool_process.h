// The system's side of asking the tool: a started tool, fed its request while it runs, its output
// taken as it comes. One implementation per platform (tool_process_posix.cpp,
// tool_process_windows.cpp); none decides an outcome, which askTool alone does.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// The longest single wait: how soon an exit, a stop or the deadline is noticed.
inline constexpr std::chrono::milliseconds slice{20};

struct ToolProcess; // the platform's own
struct ToolProcessEnd {
    // Kills and reaps a tool still running, stops feeding it, and closes every handle: once.
    void operator()(ToolProcess* tool) const;
};
using RunningTool = std::unique_ptr<ToolProcess, ToolProcessEnd>;

// The tool with a pipe carrying `request` as its standard input, a pipe as its standard output,
// the null device as its standard error, and nothing else of the host's; none if it cannot start.
RunningTool startTool(const std::string& binaryPath, const std::string& request);
// Waits at most `wait` for output or the tool's exit, feeding it the request meanwhile.
void waitAWhile(ToolProcess& tool, std::chrono::milliseconds wait);
// Appends what the output holds now, without waiting, until past `most` bytes; nothing once every
// writer has closed the output.
void takeOutput(ToolProcess& tool, std::string& output, std::size_t most);
// Whether the tool has exited; it is reaped the first time this says so.
bool hasExited(ToolProcess& tool);
// Once it has exited: whether by exiting normally with 0. True where the system kept no status
// (a host that ignores SIGCHLD has its children reaped for it).
bool exitedCleanly(const ToolProcess& tool);
void killAndReap(ToolProcess& tool);
