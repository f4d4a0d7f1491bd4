// The scripts of an upgrade folder and the order they run in. A script is a
// regular file directly in the folder whose name ends in ".sql"; its name is
// its id. Links, sub-folders and other entries are passed over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tenvo::migrate {

// Run order of two script names: names that begin with digits by the number
// the digits form (of any length), before names without leading digits;
// equal numbers, and names without a number, by name.
bool ScriptBefore(const std::string& a, const std::string& b);

// Whether the runner takes a file of this name for a script (it ends in ".sql").
bool IsScriptName(std::string_view name);

// The script names in the folder (UTF-8), in run order.
Result<std::vector<std::string>> ListScripts(const std::string& dir);

// The text of script `name` in the folder. Refuses anything that is not a
// regular file directly in the folder at the moment it is opened (a link put
// in its place meanwhile included).
Result<std::string> ReadScript(const std::string& dir, const std::string& name);

}  // namespace tenvo::migrate
