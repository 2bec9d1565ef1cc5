// The Windows tool's store: its item files, read and written here as the README describes them,
// not with the tool's own code. A Windows program's (natively, or under Wine).
#include "store_probe.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <windows.h>
// windows.h first
#include <dpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace storeProbe {

namespace {

const std::string magic = "SNDRLITM";

// "%LOCALAPPDATA%\Sandrel Adobe Auth\Items\<service>+<account>.item", each name with every
// byte but lower-case letters, digits, ".", "_" and "-" as "%" and two upper-case hex digits.
std::filesystem::path itemFile(const std::string& service, const std::string& account) {
    PWSTR known = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known) != S_OK) {
        throw std::runtime_error("no local application data folder");
    }
    const std::filesystem::path folder = std::filesystem::path(known) / "Sandrel Adobe Auth";
    CoTaskMemFree(known);
    const auto escaped = [](const std::string& text) {
        std::string name;
        for (const char character : text) {
            const auto byte = static_cast<unsigned char>(character);
            if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '.' ||
                byte == '_' || byte == '-') {
                name += character;
            } else {
                name += '%';
                name += "0123456789ABCDEF"[byte >> 4U];
                name += "0123456789ABCDEF"[byte & 0x0FU];
            }
        }
        return name;
    };
    return folder / "Items" / (escaped(service) + "+" + escaped(account) + ".item");
}

std::string number(std::size_t value) {
    const auto n = static_cast<std::uint32_t>(value);
    return {static_cast<char>(n), static_cast<char>(n >> 8U), static_cast<char>(n >> 16U),
            static_cast<char>(n >> 24U)};
}

std::size_t takeNumber(std::istream& in) {
    unsigned char bytes[4] = {};
    in.read(reinterpret_cast<char*>(bytes), 4);
    return bytes[0] | (bytes[1] << 8U) | (bytes[2] << 16U) |
           (static_cast<std::size_t>(bytes[3]) << 24U);
}

std::string takeText(std::istream& in) {
    std::string text(takeNumber(in), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// The blob: the data as CryptProtectData protects it for the user, with no description and the
// service, a NUL and the account as entropy.
std::string crypt(bool protect, const std::string& in, const std::string& service,
                  const std::string& account) {
    const std::string entropy = service + std::string(1, '\0') + account;
    DATA_BLOB input{static_cast<DWORD>(in.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB output{};
    const BOOL done = protect ? CryptProtectData(&input, nullptr, &extra, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &output)
                              : CryptUnprotectData(&input, nullptr, &extra, nullptr, nullptr,
                                                   CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (done == FALSE) {
        throw std::runtime_error("DPAPI refused");
    }
    std::string out(reinterpret_cast<char*>(output.pbData), output.cbData);
    LocalFree(output.pbData);
    return out;
}

} // namespace

void remove(const std::string& service, const std::string& account) {
    std::error_code ignored;
    std::filesystem::remove(itemFile(service, account), ignored);
}

std::optional<Item> item(const std::string& service, const std::string& account) {
    std::ifstream in(itemFile(service, account), std::ios::binary);
    std::string start(magic.size(), '\0');
    if (!in.read(start.data(), static_cast<std::streamsize>(start.size())) || start != magic ||
        takeNumber(in) != 1) {
        return std::nullopt;
    }
    std::string label = takeText(in);
    const std::string blob = takeText(in);
    return Item{std::move(label), crypt(false, blob, service, account)};
}

void put(const std::string& service, const std::string& account, const Item& item) {
    const std::filesystem::path file = itemFile(service, account);
    std::filesystem::create_directories(file.parent_path());
    const std::string blob = crypt(true, item.data, service, account);
    std::ofstream(file, std::ios::binary) << magic << number(1) << number(item.label.size())
                                          << item.label << number(blob.size()) << blob;
}

bool lock(bool /*locked*/) {
    return false; // DPAPI has no lock of its own: the user's key is there while they are
}

bool distrust(const std::string& /*service*/, const std::string& /*account*/) {
    return false; // every program of the user may decrypt
}

} // namespace storeProbe
