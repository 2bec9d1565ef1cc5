// What askTool answers, on every system; the systems' primitives are in tool_process_*.cpp.
#include "ask_tool.h"
#include "tool_process.h"

#include <algorithm>

ToolAnswer askTool(const std::string& binaryPath, const std::string& request,
                   std::chrono::milliseconds timeout, const std::atomic<bool>& stopping) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    const RunningTool tool = startTool(binaryPath, request);
    if (!tool) {
        return {Outcome::notStarted, {}};
    }
    std::string output;
    while (!hasExited(*tool)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (stopping.load() || left.count() <= 0) {
            killAndReap(*tool);
            return {Outcome::timedOut, {}};
        }
        waitAWhile(*tool, std::min(left, slice));
        takeOutput(*tool, output, largestAnswerBytes);
        if (output.size() > largestAnswerBytes) {
            killAndReap(*tool);
            return {Outcome::noAnswer, {}};
        }
    }
    // All the tool wrote is in the pipe once it has exited, though a process it or the host
    // started may hold a copy of the pipe's end: what is there now is the whole answer.
    takeOutput(*tool, output, largestAnswerBytes);
    if (!exitedCleanly(*tool) || output.empty() || output.size() > largestAnswerBytes) {
        return {Outcome::noAnswer, {}};
    }
    return {Outcome::answered, std::move(output)};
}
