// Standard input as the tool reads it from a panel's pipe. On Windows a zero-byte write reaches
// the reader as a read of no bytes; Wine never delivers one, so the test takes ReadFile's import
// slot and answers every other read of standard input with no bytes, before the request has come
// and inside it: the whole request is still read.
#include "platform/process.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <windows.h>

namespace {

int inputReads = 0;

BOOL WINAPI readFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlap) {
    static const auto real = reinterpret_cast<decltype(&ReadFile)>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32"), "ReadFile")));
    if (file == GetStdHandle(STD_INPUT_HANDLE) && inputReads++ % 2 == 0) {
        *got = 0;
        return TRUE;
    }
    return real(file, buffer, size, got, overlap);
}

TEST(StandardInput, AnEmptyReadIsNotTheEnd) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_NE(CreatePipe(&readEnd, &writeEnd, nullptr, 0), FALSE);
    // The panel writes a moment later, so the first read finds the pipe empty.
    const std::string request = R"({"host":"AEFT","op":"read"})";
    std::thread panel([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DWORD written = 0;
        EXPECT_NE(WriteFile(writeEnd, request.data(), static_cast<DWORD>(request.size()), &written,
                            nullptr),
                  FALSE);
        CloseHandle(writeEnd);
    });
    ASSERT_NE(SetStdHandle(STD_INPUT_HANDLE, readEnd), FALSE);
    std::string input;
    for (std::string chunk; !(chunk = readInput(8)).empty();) {
        input += chunk;
    }
    EXPECT_EQ(input, request);
    EXPECT_GT(inputReads, 8);
    panel.join();
    CloseHandle(readEnd);
}

} // namespace

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the slot the tool's ReadFile calls go through
decltype(&ReadFile) __imp_ReadFile = readFile;
}
