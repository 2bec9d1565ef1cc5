// The model's keychains as the built macOS tool keeps them, in a file of the home folder; the
// whole-job tests look inside the same way.
#pragma once

#include "keychain_model.h"

#include <string>

namespace keychainModel {

// The file, opened and locked (for as long as this lives) and read.
struct WorldFile {
    WorldFile();
    ~WorldFile();
    WorldFile(const WorldFile&) = delete;
    WorldFile& operator=(const WorldFile&) = delete;
    void save() const; // aborts when it cannot
    World world;

  private:
    int descriptor = -1;
};

} // namespace keychainModel
