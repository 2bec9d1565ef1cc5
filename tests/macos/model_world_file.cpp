// The model's world in the built tool: kept in "Library/Keychains/sandrel-model.json" in the home
// folder, read and written back around each call while the file is locked, so that concurrent
// processes see one set of keychains, as securityd's clients do.
#include "model_world_file.h"

#include "platform/files.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace keychainModel {

// The data as its bytes' values: it need not be UTF-8.
void to_json(nlohmann::json& json, const Item& item) {
    json = {{"service", item.service},
            {"account", item.account},
            {"label", item.label},
            {"data", std::vector<unsigned char>(item.data.begin(), item.data.end())},
            {"untrusted", item.untrusted}};
}

void from_json(const nlohmann::json& json, Item& item) {
    const auto data = json.at("data").get<std::vector<unsigned char>>();
    item = {json.at("service"), json.at("account"), json.at("label"),
            std::string(data.begin(), data.end()), json.at("untrusted")};
}

NLOHMANN_JSON_SERIALIZE_ENUM(Moment, {{Moment::referenceLookup, "referenceLookup"},
                                      {Moment::dataRead, "dataRead"},
                                      {Moment::statusRead, "statusRead"}})
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Change, moment, after, keychain, locked)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Keychain, locked, lost, items)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(World, keychains, defaultKeychain, serviceAvailable,
                                   duplicateAfterReplace, changes, prompts)

namespace {

std::string worldFile() {
    return homeFolder() + "/Library/Keychains/sandrel-model.json";
}

std::unique_ptr<WorldFile> current; // the file of the call under way

} // namespace

WorldFile::WorldFile() {
    std::filesystem::create_directories(std::filesystem::path(worldFile()).parent_path());
    descriptor = open(worldFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0 || flock(descriptor, LOCK_EX) != 0) {
        throw std::runtime_error("the model's keychains cannot be had");
    }
    std::string text;
    char buffer[4096];
    for (ssize_t got = 0; (got = read(descriptor, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    world = text.empty() ? World{} : nlohmann::json::parse(text).get<World>();
}

void WorldFile::save() const {
    const std::string text = nlohmann::json(world).dump(1);
    if (ftruncate(descriptor, 0) != 0 ||
        pwrite(descriptor, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        std::abort(); // a keychain half written is no state the model has
    }
}

WorldFile::~WorldFile() {
    close(descriptor); // and with it the lock
}

InWorld::InWorld() {
    current = std::make_unique<WorldFile>();
    world() = current->world;
}

InWorld::~InWorld() {
    current->world = world();
    current->save();
    current.reset();
}

} // namespace keychainModel
