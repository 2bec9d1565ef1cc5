// The tool with its macOS backend, run whole over the model of the frameworks: what it answers,
// and what the keychains then hold. No test may leave an object unreleased or show a prompt.
#include "app/envelope.h"
#include "fake_process.h"
#include "keychain_model.h"
#include "platform/json.h"
#include "platform/unicode.h"

#include <gtest/gtest.h>
#include <optional>
#include <string_view>

namespace {

using keychainModel::Item;
using keychainModel::Moment;
using keychainModel::world;

// Every test, the shared keychain contract among them, starts from a fresh world and ends with
// every object released and nothing prompted.
class FreshWorld : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& /*test*/) override {
        keychainModel::reset();
        liveBefore = keychainModel::liveObjects();
    }
    void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
        EXPECT_EQ(keychainModel::liveObjects(), liveBefore) << "an object was not released";
        EXPECT_EQ(world().prompts, 0) << "the keychain would have prompted";
    }
    long liveBefore = 0;
};
const bool eachTestFresh = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshWorld);
    return true;
}();

const std::string v2 = "com.pellimar.adobe.session.v2";
const std::string v1 = "com.sandrel.adobe.session.v1";
const std::string record = R"({"revision":"0F8FAD5B-D9CB-469F-A165-70867728950E","session":7})";

Json ask(const Json& request) {
    return Json::parse(fakeProcess::serve(request.dump()));
}

Json read(const std::string& host) {
    return ask({{"host", host}, {"op", "read"}});
}

Json write(const std::string& host, const Json& revision, const Json& session) {
    return ask(
        {{"host", host}, {"op", "write"}, {"expectedRevision", revision}, {"session", session}});
}

const Json none{{"ok", true}, {"record", nullptr}};

Json failed(Message message) {
    return {{"ok", false}, {"error", messageText(message)}};
}

std::vector<Item>& items(int keychain = 0) {
    return world().keychains.at(static_cast<std::size_t>(keychain)).items;
}

TEST(MacKeychain, ANewUserSignsInAndOutWithoutAnyPrompt) {
    EXPECT_EQ(read("AEFT"), none);
    EXPECT_FALSE(keychainModel::interactionAllowed());
    const Json first = write("AEFT", nullptr, {{"token", "t"}});
    ASSERT_EQ(first.value("ok", false), true) << first;
    ASSERT_EQ(items().size(), 1U);
    EXPECT_EQ(items()[0].service, v2);
    EXPECT_EQ(items()[0].account, "AEFT");
    EXPECT_EQ(items()[0].label, "Pellimar sign-in (After Effects)");
    EXPECT_EQ(Json::parse(items()[0].data), first.at("record"));
    EXPECT_EQ(read("AEFT").at("record"), first.at("record"));

    const Json out = write("AEFT", first.at("record").at("revision"), nullptr);
    ASSERT_EQ(out.value("ok", false), true) << out;
    EXPECT_EQ(Json::parse(items()[0].data), out.at("record"));
    EXPECT_EQ(items()[0].label, "Pellimar sign-in (After Effects)");
    EXPECT_EQ(read("PPRO").at("record"), nullptr);
}

// As an earlier release, or another program, stored them: the current item in the default
// keychain, the legacy one in another keychain of the search list; the legacy one moves.
TEST(MacKeychain, ItemsAlreadyThereAreReadAndALegacyOneMoves) {
    items().push_back({v2, "PPRO", "Pellimar sign-in (Premiere Pro)", record});
    world().keychains.push_back({});
    items(1).push_back({v1, "AEFT", "Old", record});
    EXPECT_EQ(read("PPRO").at("record"), Json::parse(record));
    EXPECT_EQ(read("AEFT").at("record"), Json::parse(record));
    EXPECT_TRUE(items(1).empty());
    ASSERT_EQ(items().size(), 2U);
    EXPECT_EQ(items()[1].service, v2);
    EXPECT_EQ(items()[1].label, "Pellimar sign-in (After Effects)");
    EXPECT_EQ(items()[1].data, record);
}

// A refusal is final, and the item dropped, only when the keychain that holds it was unlocked
// both before and after the data read; every other state keeps the item.
TEST(MacKeychain, ARefusalDropsTheItemOnlyFromAKeychainUnlockedBeforeAndAfterTheRead) {
    struct Row {
        const char* what;
        const std::string& service;
        int holder; // 0, the default keychain, or 1, another, the default being unlocked
        bool locked;
        OSStatus untrusted;
        bool kept;
        std::optional<Moment> flips = {}; // the holder's lock state, around this call of the read
        bool after = false;               // after the call, else before it
    };
    const auto denied = errSecAuthFailed; // this program is not on the access list
    const auto notAllowed = errSecInteractionNotAllowed;
    const auto lookup = Moment::referenceLookup;
    const auto dataRead = Moment::dataRead;
    const auto status = Moment::statusRead;
    for (const Row& row : {
             Row{"denied, unlocked", v2, 0, false, denied, false},
             Row{"denied (-25308), unlocked", v2, 0, false, notAllowed, false},
             Row{"denied, another keychain", v2, 1, false, denied, false},
             Row{"locked", v2, 0, true, 0, true},
             Row{"locked, another keychain", v2, 1, true, 0, true},
             Row{"locked, denied", v2, 0, true, denied, true},
             Row{"locks as the data is read", v2, 0, false, 0, true, dataRead},
             Row{"unlocks after the data read", v2, 0, true, 0, true, dataRead, true},
             Row{"denied, unlocks after the lookup", v2, 0, true, denied, false, lookup, true},
             Row{"denied, unlocks after a state read", v2, 1, true, denied, true, status, true},
             Row{"legacy, locked", v1, 0, true, 0, true},
             Row{"legacy, denied, unlocked", v1, 1, false, notAllowed, false},
         }) {
        keychainModel::reset().keychains.push_back({});
        world().keychains[static_cast<std::size_t>(row.holder)].locked = row.locked;
        items(row.holder).push_back({row.service, "AEFT", "x", record, row.untrusted});
        if (row.flips) {
            world().changes.push_back({*row.flips, row.after, row.holder, !row.locked});
        }
        const Json answer = row.kept ? failed(Message::keychainUnavailable) : none;
        EXPECT_EQ(read("AEFT"), answer) << row.what;
        EXPECT_EQ(items(row.holder).size(), row.kept ? 1U : 0U) << row.what;
    }
}

// States of the system that say nothing of the item: nothing is dropped, nothing is saved.
TEST(MacKeychain, ASystemThatCannotAnswerKeepsEveryItem) {
    items().push_back({v2, "AEFT", "x", record, errSecAuthFailed});
    world().keychains[0].lost = true;
    EXPECT_EQ(read("AEFT"), failed(Message::keychainUnavailable)) << "its keychain cannot be had";
    world().keychains[0].lost = false;
    world().serviceAvailable = false;
    EXPECT_EQ(read("AEFT"), failed(Message::keychainUnavailable)) << "the service is not there";
    EXPECT_EQ(items().size(), 1U);

    keychainModel::reset().defaultKeychain = -1;
    EXPECT_EQ(write("PPRO", nullptr, {{"token", "t"}}), failed(Message::saveFailed));
    keychainModel::reset().keychains[0].locked = true;
    EXPECT_EQ(write("PPRO", nullptr, {{"token", "t"}}), failed(Message::saveFailed));
    EXPECT_TRUE(items().empty());
}

// The file-based keychain can answer -25299 after it has replaced an item: the read-back
// decides.
TEST(MacKeychain, AReplaceAnsweredAsADuplicateIsCheckedByReadingBack) {
    items().push_back({v2, "AEFT", "Kept label", record});
    world().duplicateAfterReplace = true;
    const Json written = write("AEFT", "0F8FAD5B-D9CB-469F-A165-70867728950E", {{"n", 2}});
    ASSERT_EQ(written.value("ok", false), true) << written;
    EXPECT_EQ(Json::parse(items()[0].data), written.at("record"));
    EXPECT_EQ(items()[0].label, "Kept label");
}

TEST(MacKeychain, RevisionsCompareByCanonicalEquivalence) {
    EXPECT_TRUE(canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
    EXPECT_FALSE(canonicallyEqual("cafe", "caf\xC3\xA9"));
    EXPECT_FALSE(canonicallyEqual("\xFF\xFE", "\xEF\xBF\xBD"));
    EXPECT_TRUE(canonicallyEqual("\xFF", "\xFF")); // identical bytes need no decoding
    // A NUL is a character: what follows it counts.
    EXPECT_TRUE(
        canonicallyEqual(std::string("\0caf\xC3\xA9", 6), std::string("\0cafe\xCC\x81", 7)));
    EXPECT_FALSE(canonicallyEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

} // namespace

// In-process, the world is this process's own.
keychainModel::InWorld::InWorld() = default;
keychainModel::InWorld::~InWorld() = default;
