// A model of the CoreFoundation and Security calls the macOS sources make, answering by Apple's
// documented rules from state, never from a script: keychains in a search list, each locked or
// not, holding generic passwords; the default keychain; whether the program is trusted for an
// item; whether interaction is allowed, and each prompt it would have shown; and CoreFoundation
// objects with reference counts, where an over-release or a use after the last release aborts.
#pragma once

#include <Security/Security.h>
#include <string>
#include <vector>

namespace keychainModel {

struct Item {
    std::string service;
    std::string account;
    std::string label;
    std::string data;
    // What reading the data answers with interaction off when this program is not on the item's
    // access list (errSecInteractionNotAllowed or errSecAuthFailed); 0 when it is.
    OSStatus untrusted = 0;
};

struct Keychain {
    bool locked = false;
    bool lost = false; // its file has gone: SecKeychainItemCopyKeychain cannot give it
    std::vector<Item> items;
};

// The calls around which a keychain's lock state can change.
enum class Moment { referenceLookup, dataRead, statusRead };

// Before or after the next call at `moment`, the keychain locks or unlocks; once.
struct Change {
    Moment moment;
    bool after;
    int keychain;
    bool locked;
};

struct World {
    std::vector<Keychain> keychains{Keychain{}}; // the search list; the first is "login"
    int defaultKeychain = 0;                     // -1: none
    bool serviceAvailable = true;                // securityd answers
    bool duplicateAfterReplace = false;          // the file-based keychain's -25299 after a replace
    std::vector<Change> changes;
    int prompts = 0; // those interaction would have shown
};

// The world of the next calls, fresh: one unlocked default keychain, empty. Frees every object
// the last test released.
World& reset();
World& world();

// Whether this process allows interaction (SecKeychainSetUserInteractionAllowed); allowed at
// first.
bool interactionAllowed();

// Every Security call runs inside one: in a test the world is this process's own; in the built
// tool it is loaded from a file in the home folder and saved back, under a lock, as securityd
// serves all processes one set of keychains.
struct InWorld {
    InWorld();
    ~InWorld();
    InWorld(const InWorld&) = delete;
    InWorld& operator=(const InWorld&) = delete;
};

// Objects created or copied and not yet released.
long liveObjects();

} // namespace keychainModel
