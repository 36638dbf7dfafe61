#pragma once

namespace platform {

// From here on a library loaded by name comes from the system directory only, never from the
// executable's folder (a player's Downloads) or the working directory, where anyone can drop a
// file; then the program's delay-loaded system libraries are loaded, from there. Called first
// thing in main, before any library is loaded by name. Nothing on Linux, where the loader
// does not search the executable's folder.
void RestrictLibrarySearch();

}  // namespace platform
