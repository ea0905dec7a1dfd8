// Where the program and its files are.
#pragma once

#include <string>

#include "go/error.h"

namespace engine::utils {

// true when the path can be examined; false without error when it does not exist; false with
// the error on any other failure.
go::Error PathExists(const std::string& path, bool* exists);

// The folder of the running program's file, links resolved. Error "cannot find executable path"
// when the program's path cannot be learnt.
go::Error GetCurrentAbsPathByExecutable(std::string* dir);

// GetCurrentAbsPathByExecutable, except for a program inside the temporary folder ($TMPDIR or
// /tmp, links resolved), which is how "go run"-style launches look: then the source folder
// recorded at build time.
go::Error GetCurrentAbsPath(std::string* dir);

// The last element of the program's path up to its first ".": "brel" for the engine.
std::string GetExecName();

}  // namespace engine::utils
