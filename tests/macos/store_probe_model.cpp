// The macOS tool's store: the model's keychains, in their file.
#include "model_world_file.h"
#include "store_probe.h"

namespace storeProbe {

namespace {

keychainModel::Item* find(keychainModel::World& world, const std::string& service,
                          const std::string& account) {
    for (auto& keychain : world.keychains) {
        for (auto& item : keychain.items) {
            if (item.service == service && item.account == account) {
                return &item;
            }
        }
    }
    return nullptr;
}

} // namespace

void remove(const std::string& service, const std::string& account) {
    keychainModel::WorldFile file;
    for (auto& keychain : file.world.keychains) {
        std::erase_if(keychain.items, [&](const keychainModel::Item& item) {
            return item.service == service && item.account == account;
        });
    }
    file.save();
}

std::optional<Item> item(const std::string& service, const std::string& account) {
    keychainModel::WorldFile file;
    const keychainModel::Item* found = find(file.world, service, account);
    return found != nullptr ? std::optional<Item>(Item{found->label, found->data}) : std::nullopt;
}

void put(const std::string& service, const std::string& account, const Item& item) {
    remove(service, account);
    keychainModel::WorldFile file;
    file.world.keychains.front().items.push_back({service, account, item.label, item.data, 0});
    file.save();
}

bool lock(bool locked) {
    keychainModel::WorldFile file;
    file.world.keychains.front().locked = locked;
    file.save();
    return true;
}

bool distrust(const std::string& service, const std::string& account) {
    keychainModel::WorldFile file;
    if (keychainModel::Item* found = find(file.world, service, account)) {
        found->untrusted = errSecAuthFailed;
    }
    file.save();
    return true;
}

} // namespace storeProbe
