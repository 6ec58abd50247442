// Machine settings of the layer: <machine>/machine.conf, "key=value" lines
// ('#' starts a comment line; blanks around key and value are dropped; the
// last line for a key wins). Keys are documented in docs/machine.md.
// Layer-internal.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// The value of `key` in machine.conf, or `fallback` when the file or the key
// is missing. The file is re-read when its modification time or size changes,
// so tests may edit it while a process runs.
std::string machineSetting(std::string_view key, std::string_view fallback = {});
// The same, read as a decimal number; `fallback` when missing or not a number.
long long machineSettingInt(std::string_view key, long long fallback);
// machineSettingInt(key, fallback ? 1 : 0) != 0; also accepts "true"/"false", "yes"/"no", "on"/"off".
bool machineSettingBool(std::string_view key, bool fallback);

// machineSettingBool("debugprint", false), cheap enough for every trace: the
// answer is kept until machine.conf or $TW_MACHINE changes. A change made by
// another thread or process is seen within moments (a watcher thread hears
// of it), not necessarily by the very next call.
bool debugOutputOn();

}  // namespace tw
