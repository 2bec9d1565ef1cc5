// The Windows tool, run as a panel runs it: from Linux through Wine, and as a Windows program
// (natively, and under Wine here). Beside the intake and envelope tests (intake_test.cpp, built
// in here as well, the size limit included), no session text is left in plain form in the
// tool's folder (from Linux: anywhere in the Wine prefix). The whole job is whole_job_test.cpp.
#include "requests.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#if defined(_WIN32)
#include <shlobj.h>
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Where the tool's folder lies, spelled here on its own, so that it checks the tool's spelling.
constexpr const char* toolFolderName = "Sandrel Adobe Auth";

#if defined(_WIN32)
// Run on Windows (or inside Wine): the tool's folder is the user's, and it is what is scanned.
fs::path toolFolder() {
    PWSTR known = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known), S_OK);
    const fs::path folder = fs::path(known) / toolFolderName;
    CoTaskMemFree(known);
    return folder;
}

fs::path scannedForPlainText() {
    return toolFolder();
}
#else
// Run on Linux, the tool through Wine (scripts/with-wine names the profile's folder), and the
// whole prefix scanned.
fs::path toolFolder() {
    return fs::path(std::getenv("SANDREL_WINE_LOCAL_APPDATA")) / toolFolderName;
}

fs::path scannedForPlainText() {
    return std::getenv("WINEPREFIX");
}
#endif

TEST(WindowsTool, NoSessionTextIsLeftInPlainForm) {
    const std::string marker = "plain-session-marker-5b2d";
    const json current = read("AEFT").at("record");
    const json expected = current.is_object() ? current.at("revision") : json();
    ASSERT_EQ(write("AEFT", expected, {{"token", marker}}).value("ok", false), true);
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(scannedForPlainText())) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            // Read whole through the stream buffer: the prefix holds hundreds of megabytes.
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream contents;
            contents << in.rdbuf();
            if (contents.view().find(marker) != std::string::npos) {
                found.push_back(entry.path().string());
            }
        }
    }
    EXPECT_TRUE(found.empty()) << found.front();
}

} // namespace

int main(int argc, char** argv) {
    fs::remove_all(toolFolder());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
