// The whole job as a panel asks it of each built tool: Linux (libsecret), Windows (item files,
// under Wine), macOS (the model of its frameworks), each store looked into by a probe of its own,
// never through the tool. The home (Windows: local application data) folder's name is not ASCII.
#include "requests.h"
#include "store_probe.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using nlohmann::json;

const std::string v2 = "com.pellimar.adobe.session.v2";
const std::string v1 = "com.sandrel.adobe.session.v1";
const std::string stored = R"({"revision":"0F8FAD5B-D9CB-469F-A165-70867728950E","session":1})";

json recordIn(const std::string& host) {
    const auto item = storeProbe::item(v2, host);
    return item ? json::parse(item->data, nullptr, false) : json();
}

class WholeJob : public ::testing::Test {
    void SetUp() override {
        read("AEFT"); // the tool's folders, made by the tool
        for (const std::string& service : {v2, v1}) {
            storeProbe::remove(service, "AEFT");
            storeProbe::remove(service, "PPRO");
        }
    }
};

TEST_F(WholeJob, ReadWriteConflictAndSignOut) {
    const json first = write("AEFT", nullptr, {{"token", "t1"}, {"user", {{"id", 1}}}});
    const json record = first.at("record");
    EXPECT_EQ(read("AEFT").at("record"), record);
    EXPECT_EQ(recordIn("AEFT"), record);
    EXPECT_EQ(storeProbe::item(v2, "AEFT")->label, "Pellimar sign-in (After Effects)");
    const json second = write("AEFT", record.at("revision"), {{"token", "t2"}}).at("record");
    EXPECT_EQ(write("AEFT", record.at("revision"), {}).at("error"), conflictMessage);
    EXPECT_EQ(recordIn("AEFT"), second);
    const json signedOut = write("AEFT", second.at("revision"), nullptr).at("record");
    EXPECT_EQ(read("AEFT").at("record"), signedOut);
    EXPECT_TRUE(recordIn("AEFT").at("session").is_null());
    EXPECT_FALSE(storeProbe::item(v2, "PPRO")); // the other host untouched
}

TEST_F(WholeJob, OfManyWritesFromOneRevisionExactlyOneWins) {
    const json start = write("PPRO", nullptr, {}).at("record");
    json request = {{"host", "PPRO"}, {"op", "write"}, {"expectedRevision", start.at("revision")}};
    std::vector<StartedTool> tools;
    for (int i = 0; i < 16; ++i) {
        request["session"] = {{"value", i}};
        tools.push_back(startTool(request.dump()));
    }
    std::vector<json> winners;
    for (StartedTool& tool : tools) {
        const json response = responseOf(finishTool(tool));
        if (!response.value("ok", false)) {
            EXPECT_EQ(response.at("error"), conflictMessage);
        } else {
            winners.push_back(response.at("record"));
        }
    }
    ASSERT_EQ(winners.size(), 1U);
    EXPECT_EQ(recordIn("PPRO"), winners.front());
}

// Items as an earlier release, or another program, stored them; one that holds no record is
// kept for whoever wrote it.
TEST_F(WholeJob, StoredItemsAreReadAndALegacyOneMoves) {
    storeProbe::put(v2, "PPRO", {"Pellimar sign-in (Premiere Pro)", stored});
    EXPECT_EQ(read("PPRO").at("record"), json::parse(stored));
    storeProbe::put(v1, "AEFT", {"Old", stored});
    EXPECT_EQ(read("AEFT").at("record"), json::parse(stored));
    EXPECT_FALSE(storeProbe::item(v1, "AEFT"));
    EXPECT_EQ(storeProbe::item(v2, "AEFT")->label, "Pellimar sign-in (After Effects)");
    EXPECT_EQ(storeProbe::item(v2, "AEFT")->data, stored);
    storeProbe::put(v2, "AEFT", {"Broken", "not a record"});
    EXPECT_EQ(write("AEFT", nullptr, {}).at("error"), "Saved sign-in is unreadable.");
    EXPECT_EQ(storeProbe::item(v2, "AEFT")->data, "not a record");
}

// A record is its session and 62 bytes; a numeric revision counts as none, and is short.
TEST_F(WholeJob, ARecordOverItsLimitIsNotSaved) {
    EXPECT_EQ(call({{"host", "PPRO"},
                    {"op", "write"},
                    {"expectedRevision", 0},
                    {"session", {{"p", std::string(32769 - 62 - 8, 'x')}}}})
                  .at("error"),
              "Saved sign-in is too large.");
    EXPECT_FALSE(storeProbe::item(v2, "PPRO"));
}

// Where the store has such states: locked, nothing is lost and nothing saved; an item that this
// program may never read is dropped.
TEST_F(WholeJob, ALockedStoreLosesNothingAndAnUnreadableItemIsDropped) {
    const json record = write("PPRO", nullptr, {{"token", "t"}}).at("record");
    if (storeProbe::lock(true)) {
        EXPECT_EQ(read("PPRO").at("error"),
                  "Keychain access unavailable. Unlock or allow access, then retry.");
        EXPECT_EQ(write("PPRO", record.at("revision"), nullptr).value("ok", true), false);
        storeProbe::lock(false);
        EXPECT_EQ(read("PPRO").at("record"), record);
    }
    if (storeProbe::distrust(v2, "PPRO")) {
        EXPECT_TRUE(read("PPRO").at("record").is_null());
        EXPECT_FALSE(storeProbe::item(v2, "PPRO"));
    }
}

#if !defined(_WIN32)
// Nothing of the environment but the session bus's location reaches the tool.
TEST_F(WholeJob, NoEnvironmentVariableChangesWhatIsStoredOrPrinted) {
    RunOptions hostile;
    hostile.environment = {
        std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        std::string("XDG_RUNTIME_DIR=") + std::getenv("XDG_RUNTIME_DIR"),
        "SECRET_SERVICE_BUS_NAME=org.example.collector", // where libsecret would send the secret
        "G_DBUS_DEBUG=message",                          // traces on standard output
        "G_MESSAGES_DEBUG=all",
        "HOME=/nonexistent",
    };
    const json request = {
        {"host", "PPRO"}, {"op", "write"}, {"expectedRevision", nullptr}, {"session", {{"t", 1}}}};
    const json written = responseOf(runTool(request.dump(), hostile));
    EXPECT_EQ(recordIn("PPRO"), written.at("record"));
}
#endif

} // namespace
