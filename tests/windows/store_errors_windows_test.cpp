// Whole runs over the real Windows store while DPAPI or the file system refuses: the read, the
// migration and the write. The test defines the import slots the store calls DPAPI and
// CreateFileW through, so each call reaches the system unless a row makes it fail, and every
// DPAPI call must forbid UI. Only data DPAPI calls altered or another user's is dropped; for
// every other error each item stays.
#include "app/envelope.h"
#include "fake_process.h"
#include "keychain_calls.h"
#include "platform/files.h"
#include "platform/json.h"
#include "store/items.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first
#include <dpapi.h>

namespace {

enum class Call { protect, unprotect, open, flush };

// The items of AEFT that hold a record.
enum Items { noItem = 0, current = 1, legacy = 2, both = 3 };

struct Row {
    const char* what;
    Items stored;
    Call call; // fails for the item of `service`, after `passing` calls
    const std::string& service;
    DWORD error;
    int passing;
    const std::string& request;
    Json answer;
    Items kept; // of `stored`; the others are dropped
};

const Row* failing = nullptr; // the row whose failure is being served
int passing = 0;              // calls of its kind that reach the system first

bool fails(Call call, std::string_view naming) {
    if (failing == nullptr || failing->call != call ||
        naming.find(failing->service) == naming.npos || passing-- > 0) {
        return false;
    }
    SetLastError(failing->error);
    return true;
}

template <typename Function> Function systemCall(const wchar_t* library, const char* name) {
    const FARPROC found = GetProcAddress(LoadLibraryW(library), name);
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// CryptProtectData and CryptUnprotectData differ only in their description's type. The entropy
// names the item's service.
template <Call call, typename Description>
BOOL WINAPI dpapi(DATA_BLOB* in, Description description, DATA_BLOB* entropy, PVOID reserved,
                  CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
    using Real = BOOL(WINAPI*)(DATA_BLOB*, Description, DATA_BLOB*, PVOID,
                               CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
    static const auto real = systemCall<Real>(
        L"crypt32", call == Call::protect ? "CryptProtectData" : "CryptUnprotectData");
    EXPECT_NE(flags & CRYPTPROTECT_UI_FORBIDDEN, 0U) << "DPAPI may prompt";
    const std::string_view named(reinterpret_cast<char*>(entropy->pbData), entropy->cbData);
    return fails(call, named) ? FALSE
                              : real(in, description, entropy, reserved, prompt, flags, out);
}

HANDLE WINAPI openFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                       DWORD disposition, DWORD flags, HANDLE model) {
    static const auto real = systemCall<decltype(&CreateFileW)>(L"kernel32", "CreateFileW");
    const std::wstring_view wide(path);
    // Item names are ASCII: service+account.item
    return fails(Call::open, std::string(wide.begin(), wide.end()))
               ? INVALID_HANDLE_VALUE
               : real(path, access, share, security, disposition, flags, model);
}

// A save is on disk before it is answered: a flush that fails is a save that failed. The file is
// named by the path its handle has.
BOOL WINAPI flushFile(HANDLE file) {
    static const auto real =
        systemCall<decltype(&FlushFileBuffers)>(L"kernel32", "FlushFileBuffers");
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH, FILE_NAME_NORMALIZED);
    const std::wstring_view wide(path, length < MAX_PATH ? length : 0);
    return fails(Call::flush, std::string(wide.begin(), wide.end())) ? FALSE : real(file);
}

const std::string v2(serviceV2);
const std::string v1(serviceV1);
const std::string revision = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string record = R"({"revision":")" + revision + R"(","session":{"token":"t"}})";
const std::string read = R"({"host":"AEFT","op":"read"})";
const std::string write = R"({"host":"AEFT","op":"write","expectedRevision":")" + revision +
                          R"(","session":{"token":"new"}})";

std::filesystem::path itemFile(const std::string& service) {
    return std::filesystem::path(toolFolder()) / "Items" / (service + "+%41%45%46%54.item");
}

Json failed(Message message) {
    return {{"ok", false}, {"error", messageText(message)}};
}

const Json unavailable = failed(Message::keychainUnavailable);
const Json none{{"ok", true}, {"record", nullptr}};

bool holds(Items items, const std::string& service) {
    return (items & (service == v2 ? current : legacy)) != 0;
}

TEST(WindowsStoreErrors, OnlyWhatDPAPICallsAlteredOrAnotherUsersIsDropped) {
    const auto badKey = static_cast<DWORD>(NTE_BAD_KEY_STATE);
    const auto badData = static_cast<DWORD>(NTE_BAD_DATA);
    const auto noMemory = static_cast<DWORD>(NTE_NO_MEMORY);
    for (const Row& row : {
             Row{"DPAPI unreachable", both, Call::unprotect, v2, RPC_S_SERVER_UNAVAILABLE, 0, read,
                 unavailable, both},
             Row{"DPAPI out of memory", current, Call::unprotect, v2, noMemory, 0, read,
                 unavailable, current},
             Row{"altered", current, Call::unprotect, v2, ERROR_INVALID_DATA, 0, read, none,
                 noItem},
             Row{"another user's key", current, Call::unprotect, v2, badKey, 0, read, none, noItem},
             Row{"access denied", both, Call::open, v2, ERROR_ACCESS_DENIED, 0, read, unavailable,
                 both},
             Row{"being deleted", current, Call::open, v2, ERROR_DELETE_PENDING, 0, read,
                 unavailable, current},
             Row{"not found", current, Call::open, v2, ERROR_FILE_NOT_FOUND, 0, read, none,
                 current},
             // The migration of the legacy item.
             Row{"legacy: DPAPI unreachable", legacy, Call::unprotect, v1, RPC_S_SERVER_UNAVAILABLE,
                 0, read, unavailable, legacy},
             Row{"legacy: altered", legacy, Call::unprotect, v1, badData, 0, read, none, noItem},
             Row{"legacy: access denied", legacy, Call::open, v1, ERROR_ACCESS_DENIED, 0, read,
                 unavailable, legacy},
             Row{"legacy: no copy made", legacy, Call::protect, v2, ERROR_NOT_ENOUGH_MEMORY, 0,
                 read, none, legacy},
             // The write, after its read of the current item.
             Row{"write: not protected", current, Call::protect, v2, ERROR_NOT_ENOUGH_MEMORY, 0,
                 write, failed(Message::saveFailed), current},
             Row{"write: not read back", current, Call::unprotect, v2, RPC_S_SERVER_UNAVAILABLE, 1,
                 write, failed(Message::notVerified), current},
             Row{"write: not on disk", current, Call::flush, v2, ERROR_DISK_FULL, 0, write,
                 failed(Message::saveFailed), current},
         }) {
        std::filesystem::remove_all(itemFile(v2).parent_path());
        for (const std::string& service : {v2, v1}) {
            if (holds(row.stored, service)) {
                ASSERT_EQ(keychainAdd(creation(service, "AEFT", record, "x")), keychain::success);
            }
        }
        failing = &row;
        passing = row.passing;
        const std::string output = fakeProcess::serve(row.request);
        failing = nullptr;
        EXPECT_EQ(Json::parse(output), row.answer) << row.what;
        for (const std::string& service : {v2, v1}) {
            EXPECT_EQ(std::filesystem::exists(itemFile(service)), holds(row.kept, service))
                << row.what << ": " << service;
        }
    }
}

} // namespace

// The slots of the import table the store's calls go through.
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier)
decltype(&CryptProtectData) __imp_CryptProtectData = dpapi<Call::protect, LPCWSTR>;
decltype(&CryptUnprotectData) __imp_CryptUnprotectData = dpapi<Call::unprotect, LPWSTR*>;
decltype(&CreateFileW) __imp_CreateFileW = openFile;
decltype(&FlushFileBuffers) __imp_FlushFileBuffers = flushFile;
// NOLINTEND(bugprone-reserved-identifier)
}
