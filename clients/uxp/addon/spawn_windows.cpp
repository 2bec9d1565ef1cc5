#include "spawn_windows.h"

#include <algorithm>
#include <memory>

namespace {

bool setInheritable(HANDLE handle, bool inheritable) {
    return SetHandleInformation(handle, HANDLE_FLAG_INHERIT,
                                inheritable ? HANDLE_FLAG_INHERIT : 0) != FALSE;
}

} // namespace

bool makePipe(Handle& readEnd, Handle& writeEnd) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (CreatePipe(&read, &write, nullptr, 0) == FALSE) {
        return false;
    }
    readEnd.reset(read);
    writeEnd.reset(write);
    return true;
}

Handle spawnWithStandardHandles(const std::wstring& binary, HANDLE input, HANDLE output,
                                HANDLE errors) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    const auto storage = std::make_unique<char[]>(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (InitializeProcThreadAttributeList(attributes, 1, 0, &size) == FALSE) {
        return nullptr;
    }
    HANDLE inherited[] = {input, output, errors};
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = errors;
    startup.lpAttributeList = attributes;
    std::wstring commandLine = L"\"" + binary + L"\"";
    PROCESS_INFORMATION started{};
    // The handle list keeps this child to the three; only for this call are they inheritable,
    // so that a process another thread of the host starts with inheritance gets none of them.
    bool created =
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, nullptr, nullptr) != FALSE &&
        std::all_of(std::begin(inherited), std::end(inherited),
                    [](HANDLE handle) { return setInheritable(handle, true); });
    created = created && CreateProcessW(binary.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &startup.StartupInfo, &started) != FALSE;
    for (HANDLE handle : inherited) {
        static_cast<void>(setInheritable(handle, false));
    }
    DeleteProcThreadAttributeList(attributes);
    if (!created) {
        return nullptr;
    }
    CloseHandle(started.hThread);
    return Handle(started.hProcess);
}
