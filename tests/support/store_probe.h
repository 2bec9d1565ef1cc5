// A look inside the store a tool keeps its items in, made without the tool: one per store
// (secret-tool and the Secret Service on Linux, the item files on Windows, the model's file for
// the macOS tool), linked into the whole-job tests of that tool.
#pragma once

#include <optional>
#include <string>

namespace storeProbe {

struct Item {
    std::string label;
    std::string data;
};

// Removes the item of this service and account, if there is one.
void remove(const std::string& service, const std::string& account);
std::optional<Item> item(const std::string& service, const std::string& account);
// Stores an item as an earlier release of the tool, or another program, stored it.
void put(const std::string& service, const std::string& account, const Item& item);
// Locks or unlocks the store; false where the store has no such state.
bool lock(bool locked);
// Takes this program off the item's access list; false where the store has no such state.
bool distrust(const std::string& service, const std::string& account);

} // namespace storeProbe
